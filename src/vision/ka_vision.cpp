#include "vision/ka_vision.h"

#include <array>
#include <exception>
#include <sstream>
#include <thread>

#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <fmt/format.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/locale.h"
#include "core/message_box.h"
#include "core/shared_function.h"
#include "core/utils.h"
#include "motion/ka_sleep.h"
#include "vision/ka_camera.h"
#include "vision/ka_vp.h"

boost::signals2::signal<void(CKaVision::SCENARIO)> vision_scenario_sig;
boost::signals2::signal<void(const cv::Mat&, const cv::Mat&, const cv::Point2d&)> vision_frame_sig;
boost::signals2::signal<void()> vision_frame_end_sig;

namespace {

constexpr std::array<const char*, 11> kNames = {"none",        "ng_corner",  "rally_point", "identity",
                                                "footprint",   "socket_cell", "input_cell",  "output_cell",
                                                "ref_point",   "bare_nozzle", "cpk_mark"};

// The template registry's entry of each scenario; "none" has none.
constexpr std::array<std::shared_ptr<visiton_t> (*)(), 11> kTemplates = {
    nullptr,           visiton_ng_corner,  visiton_rally_point, visiton_identity,  visiton_footprint,
    visiton_socket_cell, visiton_input_cell, visiton_output_cell, visiton_ref_point, visiton_bare_nozzle,
    visiton_cpk_mark};

constexpr auto kTick = std::chrono::microseconds(66000);

constexpr std::chrono::seconds kActivationBound(5);

bool valid(int scenario) { return scenario >= 0 && scenario < static_cast<int>(kNames.size()); }

// A scenario's name for the log, its number when it has none.
std::string activation_name(int scenario) {
  return valid(scenario) ? kNames[scenario] : "number " + std::to_string(scenario);
}

[[noreturn]] void no_such_scenario() { BOTEX_THROW(BE_GENERIC, botex_info_json("no such scenario")); }

std::mutex& links_mutex() {
  static std::mutex m;
  return m;
}
vision_links& links() {
  static vision_links l;
  return l;
}

std::shared_ptr<CKaCamera> camera_for(int scenario) {
  std::function<std::shared_ptr<CKaCamera>()> get;
  {
    std::lock_guard<std::mutex> lock(links_mutex());
    get = (scenario == CKaVision::footprint || scenario == CKaVision::bare_nozzle) ? links().fixed_camera
                                                                                  : links().carried_camera;
  }
  return get ? get() : nullptr;
}

// A Boost binary archive with the default flags, the fields in the given order.
template <typename... T>
std::string archive(const T&... fields) {
  std::ostringstream os(std::ios::out | std::ios::binary);
  {
    boost::archive::binary_oarchive ar(os);
    (ar << ... << fields);
  }
  return os.str();
}

cv::Mat placeholder(int size) { return cv::Mat(size, size, CV_8UC3, cv::Scalar(128, 0, 0)); }

std::shared_ptr<CProcQueue> procqueue() {
  std::function<std::shared_ptr<CProcQueue>()> get;
  {
    std::lock_guard<std::mutex> lock(links_mutex());
    get = links().procqueue;
  }
  return get ? get() : nullptr;
}

// A job of the capture handed over as it is (the caller keeps no other hold of its pixels) and a
// deep copy of the template, pushed onto the vision queue.
std::shared_ptr<vision_job> queue_job(cv::Mat capture, const cv::Mat& templ_image, const visiton_pair& scale,
                                      const std::string& module, const std::string& name, int64_t id) {
  std::shared_ptr<CProcQueue> queue = procqueue();
  // Without the queue the job would never be processed, and its caller would wait in vain.
  if (!queue) BOTEX_THROW(BE_VISION, botex_info_json("the vision queue is not running."));
  auto job = std::make_shared<vision_job>();
  job->id = id;
  job->scale = scale;
  job->name = name;
  job->module = module;
  job->templ = templ_image.clone();
  job->capture = std::move(capture);
  queue->push(job);
  return job;
}

constexpr std::chrono::milliseconds kWaitLimit(10000);
std::atomic<int64_t> g_wait_limit_ms{kWaitLimit.count()};

// Set by a test while activations run.
shared_function<void(int)> activation_hook;

void run_activation_hook(int scenario) {
  if (const auto hook = activation_hook.get()) (*hook)(scenario);
}

std::string result_payload(const vision_job& job) {
  return archive(job.x, job.y, job.angle, job.result, job.quality);
}

}  // namespace

void ka_vision_set_wait_limit(std::chrono::milliseconds limit) {
  g_wait_limit_ms = limit.count() > 0 ? limit.count() : kWaitLimit.count();
}

void ka_vision_set_activation_hook(std::function<void(int)> hook) { activation_hook = std::move(hook); }

void vision_links_install(vision_links l) {
  std::lock_guard<std::mutex> lock(links_mutex());
  links() = std::move(l);
}

std::string scenario_name(int scenario) { return valid(scenario) ? kNames[scenario] : ""; }

CKaVision::CKaVision() = default;

CKaVision::~CKaVision() {
  // A pending wait completes on the I/O service; it finds this object gone and touches none of it.
  std::shared_ptr<steady_timer> timer = light_timer.exchange(nullptr);
  if (timer) timer->cancel();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(background->mutex);
    background->closed = true;
    background->queued.clear();
    worker = std::move(background->thread);
  }
  if (!worker.joinable()) return;
  // The background thread holds this object only while it activates: it is past its last
  // activation and only leaves its loop. When it let go of the object last, this runs on it.
  if (worker.get_id() == std::this_thread::get_id())
    worker.detach();
  else
    worker.join();
}

CKaVision::bindings CKaVision::Bindings() {
  std::lock_guard<std::mutex> lock(bind_mutex);
  return bindings{camera, visiton, scenario_text};
}

// ---- scenarios ----

int CKaVision::Activate(int s) {
  std::lock_guard<std::mutex> lock(op_mutex);
  ActivateHeld(s);
  return 0;
}

void CKaVision::ActivateHeld(int s) {
  Reset();
  UseScenario(s);
  SelectCamera(s);
  StartLightTimer();
  LightOn();
  Notify();
}

void CKaVision::ActivateAsync(int s) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(background->mutex);
    if (background->closed) {
      BOT_LOG(warning) << "the vision is closed: scenario " << activation_name(s) << " is not activated.";
      return;
    }
    background->queued.push_back(s);
    if (background->running) return;  // the thread takes it after the ones before
    background->running = true;
    // A thread from before has left its loop: it ends at once.
    finished = std::move(background->thread);
    background->thread = std::thread(&CKaVision::RunActivations, weak_from_this(), background);
  }
  if (finished.joinable()) finished.join();
}

void CKaVision::RunActivations(const std::weak_ptr<CKaVision>& weak, const std::shared_ptr<activations>& state) {
  for (;;) {
    int s = none;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->closed || state->queued.empty()) {
        state->running = false;
        state->current.reset();
        state->ended.notify_all();
        return;
      }
      s = state->queued.front();
      state->queued.pop_front();
      state->current = s;
    }
    // Nobody waits for the answer: a failure is logged and the next one runs.
    try {
      run_activation_hook(s);
      // A vision let go of meanwhile is closed: the loop ends at its next look.
      if (std::shared_ptr<CKaVision> self = weak.lock()) self->ActivateUnlessClosed(s);
    } catch (const botex& e) {
      BOT_LOG(error) << "activating scenario " << s << " failed: " << botex_text(e);
    } catch (const std::exception& e) {
      BOT_LOG(error) << "activating scenario " << s << " failed: " << e.what();
    } catch (...) {
      BOT_LOG(error) << "activating scenario " << s << " failed: unknown exception";
    }
  }
}

void CKaVision::ActivateUnlessClosed(int s) {
  std::lock_guard<std::mutex> lock(op_mutex);
  // Looked at under op_mutex, which Close takes after closing: once Close has reset the vision,
  // no activation taken from the queue before can bind and light a camera again.
  {
    std::lock_guard<std::mutex> closed(background->mutex);
    if (background->closed) {
      BOT_LOG(info) << "the vision closed before scenario " << activation_name(s) << " was activated.";
      return;
    }
  }
  ActivateHeld(s);
}

void CKaVision::EndActivations() {
  std::thread finished;
  {
    std::unique_lock<std::mutex> lock(background->mutex);
    background->closed = true;
    background->queued.clear();
    if (background->running) {
      const std::string what = background->current ? "the activation of " + activation_name(*background->current)
                                                   : std::string("the activation thread");
      BOT_LOG(debug) << "waiting for " << what << ".";
      if (!background->ended.wait_for(lock, kActivationBound, [this] { return !background->running; }))
        BOT_LOG(warning) << what << " is still running after " << kActivationBound.count()
                         << " s; the close goes on without it.";
    }
    if (!background->running) finished = std::move(background->thread);
  }
  // It has left its loop and set nothing since: the join is at once.
  if (finished.joinable()) finished.join();
}

void CKaVision::Open() {
  std::lock_guard<std::mutex> lock(background->mutex);
  background->closed = false;
}

void CKaVision::Use(int s) {
  std::lock_guard<std::mutex> lock(op_mutex);
  UseScenario(s);
  SelectCamera(s);
  Notify();
}

int CKaVision::Mute() {
  std::lock_guard<std::mutex> lock(op_mutex);
  UseScenario(none);
  Reset();
  Notify();
  return 0;
}

void CKaVision::Close() {
  EndActivations();
  {
    std::lock_guard<std::mutex> lock(op_mutex);
    UseScenario(none);
    Reset();
    Notify();
  }
  // The dropped timer's completion still runs (cancelled) and a tick may be grabbing: both hold
  // the object until they return; an I/O service that does not run never runs them.
  if (!io_service_running()) return;
  std::unique_lock<std::mutex> lock(ticks->mutex);
  if (!ticks->ended.wait_for(lock, std::chrono::seconds(5), [this] { return ticks->count == 0; }))
    BOT_LOG(warning) << "the live view's last tick has not ended.";
}

void CKaVision::Light(bool on) {
  std::lock_guard<std::mutex> lock(light_mutex);
  if (on)
    LightOn();
  else
    LightOff();
}

bool CKaVision::IsLit() {
  std::lock_guard<std::mutex> lock(light_mutex);
  std::shared_ptr<CKaCamera> cam = Bindings().camera.lock();
  return cam ? cam->IsLightOn() : false;
}

std::optional<CKaVision::SCENARIO> CKaVision::CurrentScenario() {
  std::lock_guard<std::mutex> lock(op_mutex);
  return scenario;
}

std::string CKaVision::scenario_text_now() { return Bindings().scenario_text; }

void CKaVision::UseScenario(int s) {
  if (!valid(s)) no_such_scenario();
  std::shared_ptr<visiton_t> v = kTemplates[s] ? kTemplates[s]() : nullptr;
  {
    std::lock_guard<std::mutex> lock(bind_mutex);
    scenario_text = kNames[s];
    visiton = v;
  }
  {
    std::lock_guard<std::mutex> lock(templ_mutex);
    if (v)
      templ = v->templ().clone();
    else
      templ.reset();
    templ_width = templ ? templ->cols : 0;
    templ_height = templ ? templ->rows : 0;
  }
  vision_scenario_sig(static_cast<SCENARIO>(s));
}

void CKaVision::SelectCamera(int s) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (!valid(s)) no_such_scenario();
  std::shared_ptr<CKaCamera> cam = s == none ? nullptr : camera_for(s);
  {
    std::lock_guard<std::mutex> bind(bind_mutex);
    camera = cam;
  }
  if (cam) cam->Configure(kNames[s]);
}

void CKaVision::Reset() {
  {
    std::lock_guard<std::mutex> lock(light_mutex);
    DropLightTimer();
  }
  LightOff();
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    {
      std::lock_guard<std::mutex> bind(bind_mutex);
      camera.reset();
    }
    capture.reset();
  }
  std::lock_guard<std::mutex> bind(bind_mutex);
  scenario_text = "N/A";
  visiton.reset();
}

// ---- light and live view ----

void CKaVision::LightOn() {
  if (std::shared_ptr<CKaCamera> cam = Bindings().camera.lock()) cam->Light(true);
}

void CKaVision::LightOff() {
  if (std::shared_ptr<CKaCamera> cam = Bindings().camera.lock()) cam->Light(false);
}

void CKaVision::StartLightTimer() {
  std::lock_guard<std::mutex> lock(light_mutex);
  if (!light_timer.get()) ArmLightTimer();
}

void CKaVision::ArmLightTimer() {
  auto timer = std::make_shared<steady_timer>(io_service(), kTick);
  light_timer.set(timer);
  {
    std::lock_guard<std::mutex> lock(ticks->mutex);
    ++ticks->count;
  }
  // The completion holds the object weakly: a vision object released meanwhile is not touched,
  // and the end of its live view is still announced.
  timer->async_wait([weak = weak_from_this(), timer, pending = ticks](const boost::system::error_code& status) {
    // Counted down only once `self` below has let go of the object.
    struct tick_end {
      std::shared_ptr<pending_ticks> p;
      ~tick_end() {
        {
          std::lock_guard<std::mutex> lock(p->mutex);
          --p->count;
        }
        p->ended.notify_all();
      }
    } end{pending};
    if (std::shared_ptr<CKaVision> self = weak.lock()) {
      self->OnLightTimer(status, timer);
      return;
    }
    if (status)
      BOT_LOG(debug) << "this timer is cancelled.";
    else
      BOT_LOG(debug) << "the vision object is gone.";
    try {
      vision_frame_end_sig();
    } catch (...) {
      BOT_LOG(error) << "a listener of the live view's end failed.";
    }
  });
}

void CKaVision::DropLightTimer() {
  std::shared_ptr<steady_timer> timer = light_timer.exchange(nullptr);
  if (timer) timer->cancel();
}

void CKaVision::OnLightTimer(const boost::system::error_code& status, const std::shared_ptr<steady_timer>& timer) {
  // Runs on an I/O worker: nothing thrown may leave it.
  try {
    std::lock_guard<std::mutex> lock(light_mutex);
    if (status) {
      BOT_LOG(debug) << "this timer is cancelled.";
      vision_frame_end_sig();
      return;
    }
    // A wait that had expired before its timer was dropped (or replaced by a later live view's)
    // ends here, so that only one chain of ticks runs.
    if (light_timer.get() != timer) {
      BOT_LOG(debug) << "someone resets the timer.";
      vision_frame_end_sig();
      return;
    }
    std::shared_ptr<CKaCamera> cam = Bindings().camera.lock();
    IAdvCam* device = cam ? cam->GetDevice() : nullptr;
    if (!device) {
      BOT_LOG(debug) << "no camera registered.";
      // The expired timer goes too: the live view has ended.
      light_timer.set(nullptr);
      vision_frame_end_sig();
      return;
    }

    // Armed before the grab, so a grab shorter than a tick keeps the rate.
    ArmLightTimer();

    auto fail = [&](const std::string& text, const std::string& caption) {
      BOT_LOG(error) << cam->Name() << ", " << log_quote(text);
      message_box_error(utf8_to_ansi(translate_text(caption)), utf8_to_ansi(text));
      DropLightTimer();
    };
    {
      std::lock_guard<std::mutex> grab_lock(capture_mutex);
      try {
        capture = device->grab();
      } catch (const botex& e) {
        fail(botex_text(e), "Kestrane/tq camera");
      } catch (const std::exception& e) {
        fail(e.what(), "Kestrane/tq camera failure.");
      } catch (...) {
        fail("unknown exception", "Kestrane/tq camera failure.");
      }
    }

    cv::Point2d scale(1.0, 1.0);
    if (std::shared_ptr<visiton_t> v = Bindings().visiton.lock()) {
      const visiton_pair pair = v->scale();
      scale = cv::Point2d(pair.first, pair.second);
    }
    {
      std::lock_guard<std::mutex> templ_lock(templ_mutex);
      if (!templ) templ = placeholder(512);
    }
    std::lock_guard<std::mutex> capture_lock(capture_mutex);
    std::lock_guard<std::mutex> templ_lock(templ_mutex);
    if (capture) vision_frame_sig(*capture, *templ, scale);
  } catch (const botex& e) {
    BOT_LOG(error) << "live view: " << botex_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(error) << "live view: " << e.what();
  } catch (...) {
    BOT_LOG(error) << "live view: unknown exception";
  }
}

void CKaVision::Notify() {
  const bindings b = Bindings();
  std::shared_ptr<CKaCamera> cam = b.camera.lock();
  std::shared_ptr<visiton_t> v = b.visiton.lock();
  const bool bound = cam && v;
  std::string templ_name = "N/A";
  std::string camera_name = "N/A";
  visiton_pair scale(0.0, 0.0);
  if (bound) {
    templ_name = v->name();
    camera_name = cam->Name();
    scale = v->scale();
  }
  const int32_t width = templ_width;
  const int32_t height = templ_height;
  sig_raise(*this, VS_STATE, 0, archive(bound, templ_name, camera_name, width, height, scale.first, scale.second));
}

void CKaVision::EmitResult(const std::string& payload) { sig_raise(*this, VS_RESULT, 0, payload); }

// ---- scale and sizes ----

namespace {

// The fatal records of the scale operations; the caller decides what a missing template means.
std::shared_ptr<visiton_t> checked_visiton(const std::weak_ptr<CKaCamera>& camera,
                                           const std::weak_ptr<visiton_t>& visiton) {
  if (!camera.lock()) BOT_LOG(fatal) << "check pCamera failed. ";
  std::shared_ptr<visiton_t> v = visiton.lock();
  if (!v) {
    BOT_LOG(fatal) << "check pVisiton failed. ";
    // Without a template there is no scale to use or to set.
    BOTEX_THROW(BE_VISION, botex_info_json("check pVisiton failed. "));
  }
  return v;
}

}  // namespace

int CKaVision::UseRatio(const visiton_pair& ratio) {
  const bindings b = Bindings();
  checked_visiton(b.camera, b.visiton)->set_scale(ratio.first, ratio.second);
  return 0;
}

int CKaVision::GetRatio(visiton_pair* out) {
  const bindings b = Bindings();
  std::shared_ptr<visiton_t> v = checked_visiton(b.camera, b.visiton);
  if (!out) {
    BOT_LOG(fatal) << "check po failed. ";
    return -1;
  }
  *out = v->scale();
  return 0;
}

int CKaVision::ToMm(const visiton_pair& offset, visiton_pair* out) {
  const bindings b = Bindings();
  std::shared_ptr<visiton_t> v = checked_visiton(b.camera, b.visiton);
  if (!out) {
    BOT_LOG(fatal) << "check po failed. ";
    return -1;
  }
  *out = v->to_mm(offset);
  return 0;
}

void CKaVision::UseSize(int32_t width, int32_t height) {
  view_width = width;
  view_height = height;
}

void CKaVision::SetSize(int32_t width, int32_t height) {
  templ_width = width;
  templ_height = height;
}

void CKaVision::GetSize(int32_t& width, int32_t& height) {
  width = templ_width;
  height = templ_height;
}

void CKaVision::GetViewSize(int32_t& width, int32_t& height) {
  width = view_width;
  height = view_height;
}

std::weak_ptr<visiton_t> CKaVision::GetVisiton() { return Bindings().visiton; }

// ---- training ----

int CKaVision::Train() {
  const bindings b = Bindings();
  std::shared_ptr<CKaCamera> cam = b.camera.lock();
  std::shared_ptr<visiton_t> v = b.visiton.lock();
  if (!cam) {
    message_box_error("vision error", "oops, no camera registered.");
    return -1;
  }
  if (!v) {
    message_box_error("vision error", "oops, no visiton registered.");
    return -1;
  }
  const int32_t width = templ_width;
  const int32_t height = templ_height;
  if (cam->Train(v, width, height) != 0) {
    BOT_LOG(error) << translate_text("train failed.");
    BOT_LOG(error) << translate_text("camera: {1}", cam->Name());
    BOT_LOG(error) << translate_text("visionee: {1}", v->name());
    BOT_LOG(error) << translate_text("x: {1}", width);
    BOT_LOG(error) << translate_text("y: {1}", height);
    message_box_error("vision error", "oops, failed to train.");
    return -1;
  }
  cv::Mat image = v->templ().clone();
  std::lock_guard<std::mutex> lock(templ_mutex);
  templ = std::move(image);
  return 0;
}

// ---- images ----

std::optional<cv::Mat> CKaVision::GetLastCapture() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  return capture;
}

std::optional<cv::Mat> CKaVision::GetTemplate() {
  std::lock_guard<std::mutex> lock(templ_mutex);
  return templ;
}

cv::Mat CKaVision::CaptureImage() {
  std::lock_guard<std::mutex> lock(capture_mutex);
  return capture ? capture->clone() : placeholder(512);
}

cv::Mat CKaVision::TemplateImage() {
  std::lock_guard<std::mutex> lock(templ_mutex);
  return templ ? templ->clone() : placeholder(128);
}

// ---- calculations ----

std::shared_ptr<vision_job> CKaVision::Snap(int64_t id) { return SnapWith(id, nullptr); }

std::shared_ptr<vision_job> CKaVision::SnapWith(int64_t id, const image_transform& transform) {
  const bindings b = Bindings();
  std::shared_ptr<CKaCamera> cam = b.camera.lock();
  std::shared_ptr<visiton_t> v = b.visiton.lock();
  if (!cam || !v) return nullptr;
  IAdvCam* device = cam->GetDevice();
  if (!device) return nullptr;
  cv::Mat grey;
  {
    // A driver may hand out its own frame buffer, which the next grab overwrites: the grey
    // copy is made before another grab (the live view's too) can run.
    std::lock_guard<std::mutex> lock(capture_mutex);
    const cv::Mat frame = device->grab();
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  }
  // The grey frame is this call's own: it goes to the job without a copy. A transform's result
  // may share its pixels with anything, so it is copied.
  if (transform) return NewJob(transform(grey), v->templ(), v->scale(), b.scenario_text, v->name(), id);
  return queue_job(std::move(grey), v->templ(), v->scale(), b.scenario_text, v->name(), id);
}

std::shared_ptr<vision_job> CKaVision::NewJob(const cv::Mat& capture_image, const cv::Mat& templ_image,
                                              const visiton_pair& scale, const std::string& module,
                                              const std::string& name, int64_t id) {
  return queue_job(capture_image.clone(), templ_image, scale, module, name, id);
}

std::shared_ptr<vision_job> CKaVision::MakeJob(int64_t id) { return Snap(id); }

CKaVision::wait_outcome CKaVision::AwaitProcessed(const std::shared_ptr<vision_job>& job, int64_t log_id) {
  if (!job) return wait_outcome::processed;
  std::shared_ptr<CProcQueue> queue = procqueue();
  if (!queue) return wait_outcome::no_queue;
  std::unique_lock<std::mutex> lock(queue->cv_completion_mutex);
  while (!job->processed) {
    BOT_LOG(debug) << "wait for processed: " << log_id;
    // Each completion of any job starts a new limit: the bound is on the queue's silence.
    const auto limit = std::chrono::milliseconds(g_wait_limit_ms.load());
    if (queue->cv_completion.wait_for(lock, limit) == std::cv_status::timeout) return wait_outcome::timed_out;
    BOT_LOG(debug) << "there is the processed: " << log_id;
  }
  return wait_outcome::processed;
}

std::shared_ptr<vision_job> CKaVision::WaitProcessed(const std::shared_ptr<vision_job>& job) {
  if (!job) return job;
  switch (AwaitProcessed(job, job->id)) {
    case wait_outcome::processed:
      return job;
    case wait_outcome::no_queue:
      BOTEX_THROW(BE_VISION, botex_info_json("the vision queue is not running."));
    case wait_outcome::timed_out:
      break;
  }
  BOTEX_THROW(BE_VISION, botex_info_json(translate_text("Vision job {1} not ready.", job->id)));
}

CKaVision::Ack CKaVision::Submit(const job_maker& maker, int64_t id) {
  std::shared_ptr<vision_job> job = WaitProcessed(maker(id));
  if (!job) BOTEX_THROW(BE_VISION, botex_info_json("vj==0"));
  // Processed: the worker writes the job no more.
  EmitResult(result_payload(*job));
  if (job->error != VJ_OK) BOTEX_THROW(BE_VISION, botex_info_json("vj->error != VJ_OK, " + job->error_string));
  Ack ack;
  ack.x = job->x;
  ack.y = job->y;
  ack.angle = job->angle;
  ack.quality = job->quality;
  ack.result = job->result;
  return ack;
}

CKaVision::Ack CKaVision::CalcAck(int64_t id) {
  return Submit([this](int64_t job_id) { return Snap(job_id); }, id);
}

int CKaVision::Calc(visiton_pair& offset, double& angle, bool& result, double& quality, int64_t id) {
  const Ack ack = CalcAck(id);
  offset = visiton_pair(ack.x, ack.y);
  angle = ack.angle;
  result = ack.result;
  quality = ack.quality;
  return 0;
}

std::pair<CKaVision::Ack, CKaVision::Ack> CKaVision::Calc_180(int64_t id) {
  const image_transform identity = [](const cv::Mat& image) { return image.clone(); };
  const image_transform rotate = [](const cv::Mat& image) {
    cv::Mat out;
    cv::flip(image, out, -1);
    return out;
  };
  const Ack first = Submit([this, id, identity](int64_t) { return SnapWith(id, identity); }, -1);
  const Ack second = Submit([this, id, rotate](int64_t) { return SnapWith(id, rotate); }, -1);
  return {first, second};
}

int CKaVision::ActivateAndCalc(int s, double& x, double& y, double& angle, double& quality, bool& result,
                               int64_t id) {
  Activate(s);
  ka_sleep_us(1000000);
  const Ack ack = CalcAck(id);
  x = ack.x;
  y = ack.y;
  angle = ack.angle;
  quality = ack.quality;
  result = ack.result;
  return 0;
}

void CKaVision::ShowJob(const std::shared_ptr<vision_job>& job) {
  if (light_timer.get()) {
    BOT_LOG(warning) << "oops, timer is still on.";
    return;
  }
  if (!job) return;
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    capture = job->capture;
  }
  {
    std::lock_guard<std::mutex> lock(templ_mutex);
    templ = job->templ;
  }
  // Raised with no lock held: a listener reads the images through GetLastCapture and
  // GetTemplate, which share the pixels.
  sig_raise(*this, VS_IMAGES);
  EmitResult(result_payload(*job));
}
