#include "run/brave_socket_check.h"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/blocking_service.h"
#include "core/ka_point.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "run/brave_input_pick.h"
#include "run/brave_seams.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"

namespace brave {

socket_job::socket_job(std::shared_ptr<CSocket> s, std::shared_ptr<vision_job> id, std::shared_ptr<vision_job> cell)
    : socket(std::move(s)), identity(std::move(id)), socket_cell(std::move(cell)), finished_(done_.get_future()) {}

void socket_job::finish() noexcept {
  if (!signalled_.exchange(true)) done_.set_value();
}

bool socket_job::finished() const { return wait_finished(std::chrono::milliseconds(0)); }

bool socket_job::wait_finished(std::chrono::milliseconds limit) const {
  return finished_.wait_for(limit) == std::future_status::ready;
}

}  // namespace brave

namespace {

// A copy of the job's findings, taken under the queue's lock so that a job still in the queue's
// hands is never read while its worker writes it. An empty job reads as a failed one.
vision_job findings_of(const std::shared_ptr<vision_job>& job) {
  vision_job seen;
  if (!job) return seen;
  const auto queue = ka_procqueue();
  std::unique_lock<std::mutex> lock;
  if (queue) lock = std::unique_lock<std::mutex>(queue->cv_completion_mutex);
  seen.x = job->x;
  seen.y = job->y;
  seen.angle = job->angle;
  seen.result = job->result;
  seen.quality = job->quality;
  seen.processed = job->processed;
  seen.id = job->id;
  seen.error = job->error;
  seen.error_string = job->error_string;
  return seen;
}

std::string summary_of(const vision_job& j) {
  return fmt::format("{}, {}, {}, {}, {}, {}, {}", j.x, j.y, j.angle, j.quality, j.result, j.error, j.error_string);
}

// Waits for one job of the socket; on a time-out the socket's status says so until the verdict.
void await_socket_job(const std::shared_ptr<vision_job>& job, int64_t log_id, CKaDevice& device,
                      const std::string& socket_name, const char* timed_out_text) {
  if (!job) return;
  if (CKaVision::AwaitProcessed(job, log_id) == CKaVision::wait_outcome::processed) return;
  BOT_LOG(error) << translate_text("vision job {1} not ready.", log_id);
  device.set_vision_readystatus(socket_name, timed_out_text);
}

void evaluate_socket_job(const brave::socket_job& job) {
  const auto& socket = job.socket;
  if (!socket) {
    BOT_LOG(error) << "socket check: a job without a socket";
    return;
  }
  const std::string name = socket->GetSlotName();
  const auto device = std::dynamic_pointer_cast<CKaDevice>(socket->GetKio().lock());
  if (!device) {
    BOT_LOG(error) << "socket check: the device of socket " << name << " is gone";
    return;
  }
  // The debug lines of both waits name the identity job.
  const int64_t log_id = job.identity ? job.identity->id : (job.socket_cell ? job.socket_cell->id : -1);
  await_socket_job(job.identity, log_id, *device, name, "id: timed out;");
  await_socket_job(job.socket_cell, log_id, *device, name, "skt: timed out;");

  const vision_job id = findings_of(job.identity);
  const vision_job cell = findings_of(job.socket_cell);
  const double id_threshold = conf_cv_identity_threshold();
  const double cell_threshold = conf_cv_socket_threshold();
  const auto fail = [&](const char* prefix, const std::string& text, const vision_job& judged) {
    device->set_vision_readystatus(name, prefix + text);
    BOT_LOG(error) << fmt::format("{}{}: {}; {} <> thresholds: {}, {}", prefix, device->KioTag(), name,
                                  summary_of(judged), id_threshold, cell_threshold);
  };
  if (id.error != 0) {
    fail("id: ", id.error_string, id);
  } else if (cell.error != 0) {
    fail("skt: ", cell.error_string, cell);
  } else if (id.quality < id_threshold) {
    fail("id: ", "not satisfied;", id);
  } else if (cell.quality > cell_threshold) {
    fail("skt: ", "not satisfied;", cell);
  } else {
    socket->hunger_set(0);
  }
}

// Only for the evaluation's last resort: a failing log must not take the pool's worker with it.
void log_evaluation_failure(const char* what) noexcept {
  try {
    BOT_LOG(error) << "socket check evaluation failed: " << what;
  } catch (...) {
  }
}

}  // namespace

namespace brave {

void socket_job_evaluate(const std::shared_ptr<socket_job>& job) {
  if (!job) return;
  // An exception out of a handler of the pool would end the program.
  try {
    evaluate_socket_job(*job);
  } catch (const std::exception& e) {
    log_evaluation_failure(e.what());
  } catch (...) {
    log_evaluation_failure("unknown exception");
  }
  job->finish();
}

std::string vision_job_summary(const std::shared_ptr<vision_job>& job) {
  if (!job) return "empty job";
  return summary_of(findings_of(job));
}

}  // namespace brave

std::vector<std::shared_ptr<CSocket>> sockets_to_visual_check(const std::shared_ptr<CKaDevice>& device) {
  std::vector<std::shared_ptr<CSocket>> listed;
  if (!device) return listed;
  const int64_t skip = options_get_skip_ready_check();
  for (const auto& socket : device->sockets()) {
    if (!socket) continue;
    const bool used = socket->IsUsed();
    const bool empty = socket->Payload() == nullptr;
    const int64_t hunger = socket->hunger();
    const bool result = used && empty && hunger >= skip;
    BOT_LOG(debug) << fmt::format("vs:{} :{} used {} inactive {} hunger {} >= skip {} => result {}", device->KioName(),
                                  socket->GetSlotName(), used, empty, hunger, skip, result);
    if (result) listed.push_back(socket);
  }
  return listed;
}

std::vector<std::shared_ptr<brave::socket_job>> socket_visual_check_shots(
    const std::vector<std::shared_ptr<CSocket>>& sockets) {
  std::vector<std::shared_ptr<brave::socket_job>> posted;
  const int64_t skip = options_get_skip_ready_check();
  std::vector<std::shared_ptr<CSocket>> to_shoot;
  for (const auto& socket : sockets)
    if (socket && socket->hunger() > skip) to_shoot.push_back(socket);
  if (to_shoot.empty()) return posted;
  const auto camera = ka_carried_camera();
  if (!camera) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_carried_camera"));
  const auto vision = ka_vision();
  if (!vision) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_vision"));
  // The evaluations wait on the vision queue, so they go to the pool for jobs that wait, through
  // its lane: one per socket, they would otherwise take every worker a feeder's step needs. A
  // pool never started would leave every verdict unwritten.
  if (!blocking_service_running()) BOTEX_THROW(BE_GENERIC, botex_info_json("the blocking pool is not running."));
  const brave_camera_shot_t shot{camera, conf_carried_camera_light_stable_time()};
  for (const auto& socket : to_shoot) {
    brave_camera_shot(ka_point_t(socket->x(), socket->y(), socket->z()), shot, nullptr, [&] {
      const int64_t id = socket->LastPayload();
      vision->Use(CKaVision::identity);
      auto identity = vision->MakeJob(id);
      vision->Use(CKaVision::socket_cell);
      auto cell = vision->MakeJob(id);
      auto job = std::make_shared<brave::socket_job>(socket, std::move(identity), std::move(cell));
      blocking_lane_post([job] { brave::socket_job_evaluate(job); });
      posted.push_back(std::move(job));
    });
  }
  return posted;
}

void f_socket_visual_check(const std::shared_ptr<CKaDevice>& device) {
  socket_visual_check_shots(sockets_to_visual_check(device));
}

namespace {

void raise_empty_check_failure(const std::shared_ptr<CKaDevice>& device, const std::string& detail) {
  Json::Value payload(Json::objectValue);
  payload["device"] = device->KioTag();
  payload["info"] = translate("We failed to do empty socket check: ") + detail;
  BOTEX_THROW(BE_DEVICE, payload);
}

std::vector<std::shared_ptr<CKaDevice>> used_devices(const bnw_devices_t& devices) {
  std::vector<std::shared_ptr<CKaDevice>> used;
  for (const auto& d : devices)
    if (d && d->IsUsed()) used.push_back(d);
  return used;
}

// Until every posted evaluation has ended. Work posted to a stopped pool never runs, so its
// evaluations are not waited for.
void await_evaluations(const std::vector<std::shared_ptr<brave::socket_job>>& jobs) {
  for (const auto& job : jobs)
    while (!job->wait_finished(std::chrono::milliseconds(100)))
      if (blocking_service().stopped()) return;
}

}  // namespace

void brave_device_empty_check() {
  const bnw_devices_t devices = io_devices();
  for (const auto& d : devices)
    if (d) d->ResetHunger();
  const auto used = used_devices(devices);
  // All of them working at once; each is awaited in turn.
  for (const auto& d : used) f_device_ready(d);
  for (const auto& d : used) raise_unless_device_ready(d);
}

void raise_unless_device_ready(const std::shared_ptr<CKaDevice>& device) {
  if (device->IsReady()) return;
  std::string detail;
  for (const auto& [name, passed] : device->GetReadyMap()) detail += name + ":" + (passed ? "[pass]" : "[fail]") + "; ";
  if (detail.empty()) detail = device->GetDeviceDescription();
  raise_empty_check_failure(device, detail);
}

void raise_unless_vision_ready(const std::shared_ptr<CKaDevice>& device) {
  const auto status = device->get_vision_readystatus();
  BOT_LOG(trace) << "get_vision_readystatus";
  bool failed = false;
  for (const auto& [name, text] : status) {
    BOT_LOG(trace) << fmt::format("vision status: {}, {}, ", device->KioTag(), name) << log_quote(text) << "\n";
    if (!text.empty()) failed = true;
  }
  if (!failed) return;
  std::string detail;
  for (const auto& [name, text] : status)
    detail += name + ":" + (text.empty() ? std::string("[pass]") : "[fail: [" + text + "]]; ");
  raise_empty_check_failure(device, detail);
}

void brave_camera_empty_check() {
  const bnw_devices_t devices = io_devices();
  for (const auto& d : devices)
    if (d) d->ResetHunger();
  const auto used = used_devices(devices);
  // The verdicts are read only once every evaluation posted here has written its own: read at
  // once, a socket that still holds a chip would pass.
  std::vector<std::shared_ptr<brave::socket_job>> posted;
  try {
    for (const auto& d : used) {
      auto jobs = socket_visual_check_shots(sockets_to_visual_check(d));
      posted.insert(posted.end(), jobs.begin(), jobs.end());
    }
  } catch (...) {
    await_evaluations(posted);
    throw;
  }
  await_evaluations(posted);
  for (const auto& d : used) raise_unless_vision_ready(d);
}
