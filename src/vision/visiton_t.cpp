/*
 * Gives each vision scenario a template image and a pixel scale, read from the settings on first
 * use and written back when set. The methods that touch either value take the object's mutex and
 * then call the _locked loaders, which expect it held: std::mutex is not recursive, so a loader
 * that locked again would hang. A process-wide map owns the objects under a mutex of its own,
 * which is not held while settings are read. bnw_visiton_init has to run before the accessors
 * return anything but null, and after visiton_release they return null again.
 */
#include "vision/visiton_t.h"

#include <map>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "config/settings.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "options/options.h"
#include "vision/adv_cam.h"
#include "vision/base64.h"
#include "vision/jpeg/image_jpeg.h"

namespace {

std::string encode_image(const cv::Mat& image) {
  // JPEG is lossy, so a template read back from the settings may differ slightly from the pixels
  // set_templ keeps in memory.
  return base64_encode(jpeg_encode(image));
}

// The stored bytes as an image with their own channel count; empty when they are no image.
cv::Mat decode_image(const std::vector<uint8_t>& bytes) {
  cv::Mat image = jpeg_decode(bytes);
  // Empty bytes give an empty image without this warning; it is meant for bytes that are there but
  // do not decode.
  if (image.empty() && !bytes.empty()) BOT_LOG(warning) << "stored template is no image";
  return image;
}

const std::string& default_templ_text() {
  // Encoded once, on the first load; the reference stays valid for the life of the process.
  static const std::string text = encode_image(visiton_default_image());
  return text;
}

// The model's default scale; empty for a code that no model has.
std::string default_scale_text(int machine_code) {
  const model_row* row = model_row_of(machine_code);
  // An empty text makes load_scale_locked throw unless the settings hold a scale of their own.
  return row != nullptr ? row->template_scale : std::string();
}

}  // namespace

cv::Mat visiton_default_image() {
  cv::Mat img(180, 180, CV_8UC3, cv::Scalar(255, 255, 255));
  draw_dark_square(img, 80, 80, 128, 128, 0);
  return img;
}

visiton_t::visiton_t(std::string name) : name_(std::move(name)) {}

std::string visiton_t::key() const { return options_dot_key({"visiton", name_}); }

void visiton_t::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  load_locked();
}

void visiton_t::load_locked() {
  const std::string text = options_io_get_text(key(), default_templ_text());
  // Assigned after the base64 decoding, so a throw leaves the old template. Bytes that do not
  // decode still fill the optional with an empty image, and templ() then returns that without
  // reading the settings again.
  templ_ = decode_image(base64_decode(text));
  // The log below dereferences scale_, so it must be filled by now; a throw here leaves the new
  // template in place.
  if (!scale_) load_scale_locked();
  const cv::Mat& t = *templ_;
  BOT_LOG(debug) << "node: " << key() << "\n"
                 << "scale: " << scale_->first << ", " << scale_->second << "\n"
                 << "channels(): " << t.channels() << "\n"
                 << "step: " << t.step[0] << "\n"
                 << "depth(): " << t.depth() << "\n"
                 << "dims: " << t.dims << "\n"
                 << "rows: " << t.rows << "\n"
                 << "cols: " << t.cols;
}

void visiton_t::load_scale() {
  std::lock_guard<std::mutex> lock(mutex_);
  load_scale_locked();
}

void visiton_t::load_scale_locked() {
  const std::string text = settings_get_text(name_ + ".scale", default_scale_text(machine_code()));
  std::vector<std::string> parts;
  // Runs of blanks count as one: "0.02  0.03" gives "0.02" and "0.03". A leading blank gives an
  // empty first part, which lexical_cast refuses.
  boost::split(parts, text, boost::is_any_of(" \t"), boost::token_compress_on);
  // A missing second number fails as an empty one does.
  parts.resize(std::max<std::size_t>(parts.size(), 2));
  const double x = boost::lexical_cast<double>(parts[0]);
  const double y = boost::lexical_cast<double>(parts[1]);
  // Set after both numbers have parsed, so a bad text never leaves half a scale.
  scale_ = visiton_pair(x, y);
}

void visiton_t::reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  load_locked();
  // load_locked skips a scale that is already present, so it is read again here, under the same
  // lock.
  load_scale_locked();
}

cv::Mat visiton_t::templ() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!templ_) load_locked();
  return *templ_;
}

void visiton_t::set_templ(const cv::Mat& image) {
  // Encoded first: an image the encoder refuses changes nothing.
  const std::string text = encode_image(image);
  // The clone cuts the tie to the caller's pixels and is made before locking, to keep the lock
  // short.
  cv::Mat own = image.clone();
  std::lock_guard<std::mutex> lock(mutex_);
  templ_ = std::move(own);
  // Written under the lock, so that two callers cannot leave one image in memory and the other in
  // the settings.
  options_io_put_text(key(), text);
}

visiton_pair visiton_t::scale() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scale_) load_scale_locked();
  return *scale_;
}

void visiton_t::set_scale(double x, double y) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With x = 0.01234 memory keeps 0.01234 and the setting gets "0.012", which is what a later
  // reload reads.
  scale_ = visiton_pair(x, y);
  // fmt writes a '.' whatever the global locale.
  settings_put_text(name_ + ".scale", fmt::format("{:.3f} {:.3f}", x, y));
}

visiton_pair visiton_t::to_mm(const visiton_pair& pixels) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scale_) load_scale_locked();
  // Each axis has its own factor: 10 and 20 pixels at a scale of 0.02 and 0.03 give 0.2 and 0.6
  // mm.
  return visiton_pair(pixels.first * scale_->first, pixels.second * scale_->second);
}

// ---- registry ----

namespace {

// The accessors at the end look up these same strings; a name missing here would make its accessor
// return null.
const char* const scenario_names[] = {"socket_cell", "input_cell", "output_cell", "identity",    "footprint",
                                      "ng_corner",   "rally_point", "ref_point",  "bare_nozzle", "cpk_mark"};

struct registry_t {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<visiton_t>> entries;
};

registry_t& registry() {
  static registry_t r;
  return r;
}

std::shared_ptr<visiton_t> entry(const std::string& name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // operator[] may insert a null entry, so even a lookup needs the lock.
  return r.entries[name];
}

}  // namespace

void bnw_visiton_init() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A second call replaces the objects; a holder of an old one keeps it, apart from the registry.
  for (const char* name : scenario_names) r.entries[name] = std::make_shared<visiton_t>(name);
}

void bnw_visiton_reload() {
  // Loaded outside the registry's lock: the settings may be slow, and accessors go on.
  std::vector<std::shared_ptr<visiton_t>> all;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, v] : r.entries) all.push_back(v);
  }
  // A lookup of a missing name leaves a null in the map, hence the check. A reload that throws
  // ends the loop, and the later names keep their values.
  for (const auto& v : all)
    if (v) v->reload();
}

void visiton_release() {
  auto& r = registry();
  std::map<std::string, std::shared_ptr<visiton_t>> gone;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Swapped out so that the objects are destroyed after the registry's lock is released.
    gone.swap(r.entries);
  }
}

std::shared_ptr<visiton_t> visiton_socket_cell() { return entry("socket_cell"); }
std::shared_ptr<visiton_t> visiton_input_cell() { return entry("input_cell"); }
std::shared_ptr<visiton_t> visiton_output_cell() { return entry("output_cell"); }
std::shared_ptr<visiton_t> visiton_identity() { return entry("identity"); }
std::shared_ptr<visiton_t> visiton_footprint() { return entry("footprint"); }
std::shared_ptr<visiton_t> visiton_ng_corner() { return entry("ng_corner"); }
std::shared_ptr<visiton_t> visiton_rally_point() { return entry("rally_point"); }
std::shared_ptr<visiton_t> visiton_ref_point() { return entry("ref_point"); }
std::shared_ptr<visiton_t> visiton_bare_nozzle() { return entry("bare_nozzle"); }
std::shared_ptr<visiton_t> visiton_cpk_mark() { return entry("cpk_mark"); }
