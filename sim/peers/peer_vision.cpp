// The remote matching service. Routes are the scenario names of ".../scenarios/<name>" for
// POST; every other method or path has the empty route and gets 404 unless scripted, but for
// POST "/sim/vision" (route "/sim/vision"), which takes the module's settings and is not part
// of the service's interface.
#include "peer_vision.h"

#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <json/reader.h>

#include <json/value.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_jpeg.h"
#include "peer_sim.h"

namespace peersim {

namespace {

// Answers a multipart POST by comparing the dark shapes in two JPEG pictures, and can be told to
// alter those answers for a test. A request goes through route to default_answer, which splits the
// body with parse_form, measures both pictures with match_images and then lays the settings over
// the result. Settings come in as a POST to the path below, the way vision_configure sends them,
// or as a JSON value from a script, and both ways end in apply_settings. They outlive the request
// and are shared between threads under lock_.
const std::string kVisionConfigPath = "/sim/vision";

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of parameter `name` in a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> parameter(const std::string& value, const std::string& name) {
  std::size_t at = value.find(';');
  while (at != std::string::npos) {
    const std::size_t next = value.find(';', at + 1);
    const std::string item = trim(value.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    const auto eq = item.find('=');
    // Only the header's side is lowered, so callers must pass `name` in lower case.
    if (eq != std::string::npos && lower(trim(item.substr(0, eq))) == name) {
      std::string v = trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    at = next;
  }
  return std::nullopt;
}

cv::Mat decode(const std::string& bytes, jpeg_channels channels) {
  return jpeg_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), channels);
}

// The minimum-area rectangle of the largest dark (below 128) region of a grey image.
std::optional<cv::RotatedRect> largest_dark(const cv::Mat& grey) {
  cv::Mat dark;
  cv::threshold(grey, dark, 127, 255, cv::THRESH_BINARY_INV);
  std::vector<std::vector<cv::Point>> contours;
  // Outer outlines only: a light hole inside a dark shape does not become a region of its own.
  cv::findContours(dark, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const std::vector<cv::Point>* best = nullptr;
  double best_area = 0;
  for (const auto& c : contours) {
    const double area = cv::contourArea(c);
    // The null test lets the first outline win even with area 0, as a single pixel or thin line
    // has; after that only a larger one replaces it, so a tie keeps the earlier.
    if (best == nullptr || area > best_area) {
      best = &c;
      best_area = area;
    }
  }
  if (best == nullptr) return std::nullopt;
  return cv::minAreaRect(*best);
}

// A rectangle's turn folded into (-45, 45]: a square turned by a and by a + 90 look the same.
double folded_angle(double a) {
  while (a > 45) a -= 90;
  while (a <= -45) a += 90;
  // 80 comes out as -10 and -45 as 45, so the two ends of the range never stand for the same look.
  return a;
}

// The pointer leads into `parts` and is good only while that vector lives unchanged. Of several
// parts with one name the first is taken.
const form_part* find_part(const std::vector<form_part>& parts, const std::string& name) {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

bool scenario_path(const request& r, std::string& name) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const auto last = path.rfind('/');
  if (last == std::string::npos || last == 0) return false;
  const auto before = path.rfind('/', last - 1);
  // For /v1/scenarios/footprint?x=1 the query is already gone, the parent is scenarios and the
  // name footprint; without an earlier slash the parent starts at 0.
  const std::string parent = path.substr(before == std::string::npos ? 0 : before + 1, last - (before == std::string::npos ? 0 : before + 1));
  name = path.substr(last + 1);
  return parent == "scenarios" && !name.empty();
}

// The camera a scenario's pictures come from: the fixed camera looks up at the nozzles for the
// footprint and the bare nozzle, the carried camera down at everything else.
enum class camera { carried = 0, fixed = 1 };

camera camera_of(const std::string& scenario) {
  return scenario == "footprint" || scenario == "bare_nozzle" ? camera::fixed : camera::carried;
}

// The sense "angle" gives camera c: a text for both cameras, or {"carried", "fixed"} each; none
// when it names none for c. Throws std::invalid_argument on anything else.
std::optional<bool> sense_of(const Json::Value& angle, camera c) {
  const auto sense = [](const Json::Value& v) {
    // JSON values are compared, not converted, so a number or a list is simply unequal to both
    // texts and is refused.
    if (v != "clockwise" && v != "counterclockwise")
      throw std::invalid_argument("\"angle\" is \"clockwise\" or \"counterclockwise\", or one per camera");
    return v == "counterclockwise";
  };
  if (angle.isNull()) return std::nullopt;
  if (!angle.isObject()) return sense(angle);
  for (const auto& name : angle.getMemberNames())
    if (name != "carried" && name != "fixed") throw std::invalid_argument("no camera \"" + name + "\" in \"angle\"");
  // On a const value a missing member reads as null, so leaving a camera out and giving it null
  // both mean no change.
  const Json::Value& own = angle[c == camera::fixed ? "fixed" : "carried"];
  if (own.isNull()) return std::nullopt;
  return sense(own);
}

class vision_module : public peer_module {
 public:
  std::string kind() const override { return "vision"; }

  // Every request but the settings route, which stays the test's.
  std::string silent_fault(const request& r) const override {
    return route(r) == kVisionConfigPath ? "" : "vision-silent";
  }

  std::string route(const request& r) const override {
    std::string name;
    // This path needs its own test because its parent is sim, which scenario_path turns down. A
    // scenario name holds no slash, so it can never equal this path.
    if (r.method == "POST" && r.target.substr(0, r.target.find('?')) == kVisionConfigPath) return kVisionConfigPath;
    if (r.method != "POST" || !scenario_path(r, name)) return "";
    return name;
  }

  answer default_answer(const request& r) const override {
    const std::string scenario = route(r);
    if (scenario.empty()) return text_answer(404, "not found");
    if (scenario == kVisionConfigPath) {
      try {
        configure(r.body);
      } catch (const std::exception& e) {
        return text_answer(400, e.what());
      }
      Json::Value ok(Json::objectValue);
      ok["ok"] = true;
      return json_answer(200, ok);
    }
    const auto parts = parse_form(r.header("Content-Type"), r.body);
    if (!parts) return text_answer(400, "the body is no multipart form");
    const form_part* templ = find_part(*parts, "template");
    const form_part* capture = find_part(*parts, "capture");
    if (templ == nullptr || capture == nullptr) return text_answer(400, "the parts template and capture are expected");
    // Empty only when a picture does not decode; pictures without a dark region still get an
    // answer, with result false.
    auto m = match_images(templ->data, capture->data);
    if (!m) return text_answer(400, "a part is no image");
    // A fixed quality bypasses the 0.1 limit: 5.0 still gives result true if both pictures had a
    // dark region, and false if not. Place and turn stay as measured.
    if (const auto fixed = fixed_quality(scenario)) {
      m->result = m->found;
      m->quality = *fixed;
    }
    Json::Value v(Json::objectValue);
    // match_images measures clockwise, so the other sense flips the sign: 30 becomes -30. Zero is
    // set apart because negating it would give -0.0.
    v["angle"] = counterclockwise(camera_of(scenario)) ? (m->angle == 0 ? 0.0 : -m->angle) : m->angle;
    v["result"] = m->result;
    v["offset"]["x"] = m->x;
    v["offset"]["y"] = m->y;
    v["quality"] = m->quality;
    return json_answer(200, v);
  }

  // {"quality": {scenario: number or null}, "angle": ...}; what is not named keeps its setting.
  void configure(const std::string& text) const {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    if (!Json::parseFromStream(builder, in, &v, &errors) || !v.isObject())
      throw std::invalid_argument("a JSON object expected: " + errors);
    apply_settings(v);
  }

  // The same settings from a script's "settings" member.
  void configure(const Json::Value& v) override { apply_settings(v); }

  void apply_settings(const Json::Value& v) const {
    if (!v.isObject()) throw std::invalid_argument("a JSON object expected");
    // Checked whole before anything changes: a refused request leaves every setting as it was.
    const std::optional<bool> senses[2] = {sense_of(v["angle"], camera::carried), sense_of(v["angle"], camera::fixed)};
    const Json::Value& quality = v["quality"];
    if (!quality.isNull() && !quality.isObject()) throw std::invalid_argument("\"quality\" is an object");
    const std::vector<std::string> names = quality.isObject() ? quality.getMemberNames() : std::vector<std::string>{};
    for (const auto& name : names)
      if (!quality[name].isNull() && !quality[name].isNumeric())
        throw std::invalid_argument("the quality of \"" + name + "\" is no number");
    // Nothing below refuses a setting, so the lock is taken only now and covers senses and
    // qualities in one go.
    std::lock_guard<std::mutex> hold(lock_);
    for (int c = 0; c < 2; ++c)
      if (senses[c]) counterclockwise_[c] = *senses[c];
    for (const auto& name : names) {
      if (quality[name].isNull())
        quality_.erase(name);
      else
        quality_[name] = quality[name].asDouble();
    }
  }

  bool counterclockwise(camera c) const {
    std::lock_guard<std::mutex> hold(lock_);
    return counterclockwise_[static_cast<int>(c)];
  }

  std::optional<double> fixed_quality(const std::string& scenario) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = quality_.find(scenario);
    if (it == quality_.end()) return std::nullopt;
    return it->second;
  }

  // {"parts": [{"name", "filename", "content_type", "size"}], "unique",
  //  "images": [{"part", "width", "height", "channels"}]}, or {"error"}.
  Json::Value describe(const request& r) const override {
    const std::string scenario = route(r);
    if (scenario.empty() || scenario == kVisionConfigPath) return Json::Value();
    Json::Value d(Json::objectValue);
    const auto parts = parse_form(r.header("Content-Type"), r.body);
    if (!parts) {
      d["error"] = "no multipart form";
      return d;
    }
    d["parts"] = Json::Value(Json::arrayValue);
    d["images"] = Json::Value(Json::arrayValue);
    for (const auto& p : *parts) {
      Json::Value part(Json::objectValue);
      part["name"] = p.name;
      part["filename"] = p.filename;
      part["content_type"] = p.content_type;
      part["size"] = static_cast<Json::UInt64>(p.data.size());
      d["parts"].append(part);
      if (p.name == "unique") d["unique"] = p.data;
      if (p.name == "template" || p.name == "capture") {
        // Decoded as stored, not to grey as for matching, so the channel count is that of the
        // picture sent.
        const cv::Mat image = decode(p.data, jpeg_channels::as_stored);
        if (image.empty()) continue;
        Json::Value i(Json::objectValue);
        i["part"] = p.name;
        i["width"] = image.cols;
        i["height"] = image.rows;
        i["channels"] = image.channels();
        d["images"].append(i);
      }
    }
    return d;
  }

 private:
  // The core asks for answers from several connections' threads.
  mutable std::mutex lock_;
  // Mutable, because settings sent as a request arrive through default_answer, which is const.
  mutable std::map<std::string, double> quality_;
  mutable bool counterclockwise_[2] = {false, false};  // by camera
};

}  // namespace

std::optional<std::vector<form_part>> parse_form(const std::string& content_type, const std::string& body) {
  // The type is compared without regard to case, but the boundary below keeps its case, as it must
  // match the body byte for byte.
  if (lower(trim(content_type.substr(0, content_type.find(';')))) != "multipart/form-data") return std::nullopt;
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  std::size_t at = body.find(delimiter);
  if (at == std::string::npos) return std::nullopt;
  std::vector<form_part> parts;
  for (;;) {
    // Each round starts with `at` on a delimiter's first dash; with boundary b the step is 3. The
    // delimiter was found whole, so `at` is at most the body's size and compare cannot throw. A
    // body that stops here fails both tests below and is refused.
    at += delimiter.size();
    if (body.compare(at, 2, "--") == 0) return parts;  // the closing delimiter
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
    const std::size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    form_part part;
    std::size_t line = at;
    while (line < head_end) {
      std::size_t eol = body.find("\r\n", line);
      if (eol == std::string::npos || eol > head_end) eol = head_end;
      const std::string h = body.substr(line, eol - line);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        const std::string name = lower(trim(h.substr(0, colon)));
        const std::string value = trim(h.substr(colon + 1));
        if (name == "content-disposition") {
          part.name = parameter(value, "name").value_or("");
          part.filename = parameter(value, "filename").value_or("");
        } else if (name == "content-type") {
          part.content_type = value;
        }
      }
      line = eol + 2;
    }
    const std::size_t data_at = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data,
    // while line breaks within a picture's bytes stay.
    const std::size_t next = body.find("\r\n" + delimiter, data_at);
    if (next == std::string::npos) return std::nullopt;
    part.data = body.substr(data_at, next - data_at);
    parts.push_back(std::move(part));
    // Skips the line break, to put `at` on the dashes that the top of the loop expects.
    at = next + 2;
  }
}

std::optional<match_result> match_images(const std::string& templ, const std::string& capture) {
  const cv::Mat t = decode(templ, jpeg_channels::grey);
  const cv::Mat c = decode(capture, jpeg_channels::grey);
  if (t.empty() || c.empty()) return std::nullopt;
  match_result m;
  const auto tr = largest_dark(t);
  const auto cr = largest_dark(c);
  const double templ_area = tr ? static_cast<double>(tr->size.area()) : 0;
  // Leaves the defaults, found false and quality 1, and keeps an area of 0 out of the division
  // below.
  if (!tr || !cr || templ_area <= 0) return m;
  m.found = true;
  // Measured from the capture's centre: a region centred at 400 in a picture 640 wide gives 80.
  // Dividing by 2.0 keeps the half of an odd width.
  m.x = cr->center.x - c.cols / 2.0;
  m.y = cr->center.y - c.rows / 2.0;
  m.angle = folded_angle(cr->angle);
  // These are the areas of the enclosing rectangles, not of the outlines that largest_dark ranks
  // by. A template of 5000 and a capture of 5400 give 0.08, a match; 5500 gives 0.1, which is not
  // below the limit.
  m.quality = std::fabs(cr->size.area() - templ_area) / templ_area;
  m.result = m.quality < 0.1;
  return m;
}

std::unique_ptr<peer_module> make_vision_module() { return std::make_unique<vision_module>(); }

void vision_configure(uint16_t port, const Json::Value& settings) {
  // On a refusal the body carries the text of the exception that default_answer caught, so the
  // caller reads the module's own reason.
  const auto [status, body] = post_settings(port, kVisionConfigPath, settings);
  if (status != 200) throw std::invalid_argument("vision settings refused: " + body);
}

}  // namespace peersim
