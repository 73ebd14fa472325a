#include "vision/ka_vp.h"

#include <cmath>

#include <boost/algorithm/string/predicate.hpp>
#include <json/value.h>
#include <opencv2/core.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "options/options.h"
#include "records/db_cv.h"
#include "vision/jpeg/image_jpeg.h"

namespace {

// What the service said about one job, before it is copied in under the completion mutex.
struct outcome {
  double x = 0;
  double y = 0;
  double angle = 0;
  bool result = false;
  double quality = 0;
  int error = VJ_ERROR;
  std::string error_string;
};

// Throws cv::Exception when the library cannot encode the image (an empty one among others).
std::vector<unsigned char> jpeg_of(const cv::Mat& image) {
  return jpeg_encode(image);
}

// The reply of a request that succeeded. A text that is no JSON, or members of other types
// than the service's, is a failure: reading it as zeros would report "no match" for a chip
// that may be good.
outcome read_reply(const std::string& text) {
  outcome o;
  bool parsed = false;
  std::string errors;
  const Json::Value v = json_parse_or_null(text, parsed, errors);
  if (!parsed) {
    o.error_string = "bad json: " + log_quote_text(text);
    return o;
  }
  try {
    if (!v.isNull() && !v.isObject()) throw Json::LogicError("the reply is no object");
    const Json::Value none;
    auto member = [&](const Json::Value& in, const char* name) -> const Json::Value& {
      return in.isNull() ? none : in[name];
    };
    o.angle = member(v, "angle").asDouble();
    o.result = member(v, "result").asBool();
    const Json::Value& offset = member(v, "offset");
    if (!offset.isNull() && !offset.isObject()) throw Json::LogicError("\"offset\" is no object");
    o.x = member(offset, "x").asDouble();
    o.y = member(offset, "y").asDouble();
    o.quality = member(v, "quality").asDouble();
    o.error = VJ_OK;
  } catch (const Json::Exception& e) {
    BOT_LOG(error) << "bad json: " << log_quote(text) << " [ " << e.what() << " ]";
    o = outcome{};
    o.error_string = "bad json: " + log_quote_text(text);
  }
  return o;
}

bool of_interest(const vision_job& j) {
  return !j.result || std::fabs(j.x) > 20 || std::fabs(j.y) > 20 || std::fabs(j.angle) > 3 || j.quality > 0.1;
}

// The vision record, as cv_save (read anew for every job) asks. A failed insert is logged:
// the job keeps its result.
void save_record(const vision_job& j) {
  const std::string policy = conf_cv_save();
  const bool chosen = boost::starts_with(policy, "all") || (boost::starts_with(policy, "interest") && of_interest(j));
  if (!chosen) return;
  try {
    const std::string tag = options_get_machine_io_label();
    const std::string scale = db_cv_scale_text(j.scale.first, j.scale.second);
    if (boost::ends_with(policy, "stripped")) {
      db_cv_insert_raw(j.id, j.name, j.module, tag, j.error, j.error_string, j.x, j.y, j.angle, j.quality, j.result,
                       scale);
      return;
    }
    std::vector<unsigned char> img;
    std::vector<unsigned char> templ;
    try {
      img = jpeg_of(j.capture);
    } catch (const cv::Exception&) {
    }
    try {
      templ = jpeg_of(j.templ);
    } catch (const cv::Exception&) {
    }
    db_cv_insert_raw_images(j.id, j.name, j.module, tag, img, templ, j.error, j.error_string, j.x, j.y, j.angle,
                            j.quality, j.result, scale);
  } catch (const botex& e) {
    BOT_LOG(error) << "vision record of job " << j.id << " not written: " << botex_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(error) << "vision record of job " << j.id << " not written: " << e.what();
  }
}

}  // namespace

CProcQueue::CProcQueue(uint64_t workers, uint64_t capacity) : KBaseWorkQueue(workers, capacity) {}

// The worker may still be inside the client's query: it ends before the client goes.
CProcQueue::~CProcQueue() { halt(); }

bool CProcQueue::on_full(std::shared_ptr<vision_job> job) {
  (void)job;
  return false;
}

void CProcQueue::on_cancel(std::shared_ptr<vision_job> job) {
  if (!job) return;
  BOT_LOG(debug) << "vision job " << job->id << " cancelled: the vision queue has stopped.";
  {
    std::lock_guard<std::mutex> lock(cv_completion_mutex);
    job->error = VJ_ERROR;
    job->error_string = "cancelled: the vision queue has stopped.";
    job->processed = true;
  }
  cv_completion.notify_all();
}

void CProcQueue::process(std::shared_ptr<vision_job> job) {
  if (!job) return;
  BOT_LOG(debug) << "processing: "
                 << "--- JOB ---\n"
                 << "id: " << job->id << "\n"
                 << "name: " << job->name << "\n"
                 << "module: " << job->module << "\n";
  const cv::Mat templ = job->templ;
  const cv::Mat capture = job->capture;
  const std::string module = job->module;
  const std::string unique = std::to_string(job->id);

  std::pair<std::string, bool> reply{"", false};
  try {
    const std::vector<unsigned char> templ_jpeg = jpeg_of(templ);
    const std::vector<unsigned char> capture_jpeg = jpeg_of(capture);
    reply = client_.query(capture_jpeg, templ_jpeg, module, unique);
  } catch (const cv::Exception& e) {
    reply = {e.what(), false};
    BOT_LOG(error) << "vision job " << job->id << " not sent: " << e.what();
  } catch (const std::exception& e) {
    reply = {e.what(), false};
    BOT_LOG(error) << "vision job " << job->id << " failed: " << e.what();
  }

  std::lock_guard<std::mutex> lock(cv_completion_mutex);
  BOT_LOG(debug) << "ngcv (" << (reply.second ? "true" : "false") << "), " << log_quote(reply.first);
  outcome o;
  if (reply.second)
    o = read_reply(reply.first);
  else
    o.error_string = reply.first;
  job->x = o.x;
  job->y = o.y;
  job->angle = o.angle;
  job->result = o.result;
  job->quality = o.quality;
  job->error = o.error;
  job->error_string = o.error_string;
  save_record(*job);
  job->processed = true;
  cv_completion.notify_all();
}
