#pragma once
// The machine's one vision object: it binds what the machine is looking at (a scenario, such
// as the underside of a chip on a nozzle) to the camera and template that serve it, runs the
// live view while a scenario is active, and measures, trains and shows. The machine instance
// makes it (always through make_shared) and publishes it through ka_vision(); the run, the
// pick validation, the calibration and service modes, the HTTP actions and the user interface
// use it. Its results and state go out on its own event signal and on the three global vision
// signals.
//
// Lock order, never reversed: op_mutex, light_mutex, capture_mutex, templ_mutex, then the
// bindings' own small lock, which is held across no call. A grab runs under capture_mutex (the
// live view's under light_mutex too): the HV and GX drivers bound it, so that a camera that goes
// silent fails the grab instead of holding the other calls and the I/O worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "core/back_end.h"
#include "core/shared_slot.h"
#include "vision/visiton_t.h"

class CKaCamera;
class CProcQueue;
struct vision_job;

// The codes of the vision object's own event signal.
enum VISION_SIG {
  // The capture and template images were replaced by those of a job; empty payload.
  VS_IMAGES = 0,
  // A calculation's result: x, y, angle (doubles), result (bool), quality (double).
  VS_RESULT = 1,
  // After Activate, Use, Mute and Close: bound (bool), template name, camera name (texts),
  // templ_width, templ_height (32-bit), scale x, scale y (doubles).
  VS_STATE = 2,
};

// Where the vision finds the machine's cameras and its work queue: the part registry lives
// above the vision, so the machine hands its getters down at start-up (tests install their own).
struct vision_links {
  std::function<std::shared_ptr<CKaCamera>()> carried_camera;
  std::function<std::shared_ptr<CKaCamera>()> fixed_camera;
  std::function<std::shared_ptr<CProcQueue>()> procqueue;
};
void vision_links_install(vision_links links);

// Test hook: the longest wait for any completion of the queue (10 s by default; zero or less
// restores it).
void ka_vision_set_wait_limit(std::chrono::milliseconds limit);

// Test hook: called with the scenario on the activation's thread as that activation starts,
// before anything else; none by default (an empty function removes it).
void ka_vision_set_activation_hook(std::function<void(int)> hook);

class CKaVision : public CBackEnd<VISION_SIG>,
                  public std::enable_shared_from_this<CKaVision>,
                  private boost::noncopyable {
 public:
  enum SCENARIO {
    none = 0,
    ng_corner = 1,
    rally_point = 2,
    identity = 3,
    footprint = 4,
    socket_cell = 5,
    input_cell = 6,
    output_cell = 7,
    ref_point = 8,
    bare_nozzle = 9,
    cpk_mark = 10,
  };

  // One calculation's answer.
  struct Ack {
    double x = 0;
    double y = 0;
    double angle = 0;
    double quality = 0;
    bool result = false;
  };
  // Makes and queues one job for a job id; none when no job could be made.
  using job_maker = std::function<std::shared_ptr<vision_job>(int64_t)>;
  using image_transform = std::function<cv::Mat(const cv::Mat&)>;

  CKaVision();
  virtual ~CKaVision();

  // ---- scenarios and light ----
  // Resets, binds the scenario's template and camera, starts the live view and switches the
  // light on; returns 0. BE_GENERIC "no such scenario" for a value outside the table, after
  // the reset.
  int Activate(int scenario);
  // Activate in the background: the activations asked for run in order, one at a time, on a
  // thread the vision starts and Close ends; a failure there is logged. After a Close (and
  // until Open) it activates nothing and says so in the log.
  void ActivateAsync(int scenario);
  // Binds the scenario without touching the light or the live view.
  void Use(int scenario);
  // Binds "none", then resets; returns 0.
  int Mute();
  // Ends the background activations first (waiting a bounded time for one in flight), so that
  // none touches a camera the machine closes next; then as Mute.
  void Close();
  // Lets background activations run again after a Close.
  void Open();
  void Light(bool on);
  bool IsLit();
  std::optional<SCENARIO> CurrentScenario();

  // The name of the scenario bound last, "N/A" after a reset.
  std::string scenario_text_now();

  // ---- calculations ----
  // Grabs a frame of the bound camera and queues it as a grey job with the bound template;
  // none without a camera, a template or a camera driver.
  std::shared_ptr<vision_job> Snap(int64_t id);
  // The same with the grey frame transformed first.
  std::shared_ptr<vision_job> SnapWith(int64_t id, const image_transform& transform);
  // A job of deep copies of the images, pushed onto the vision queue.
  static std::shared_ptr<vision_job> NewJob(const cv::Mat& capture, const cv::Mat& templ, const visiton_pair& scale,
                                            const std::string& module, const std::string& name, int64_t id);
  // The queued job, for callers that wait for it themselves.
  std::shared_ptr<vision_job> MakeJob(int64_t id);
  // Makes the job, waits, emits VS_RESULT and answers; BE_VISION "vj==0" when no job was
  // made, "vj->error != VJ_OK, <text>" when the matching failed.
  Ack Submit(const job_maker& maker, int64_t id);
  // Waits until the job is processed; BE_VISION "Vision job <id> not ready." after the limit
  // without any completion of the queue.
  std::shared_ptr<vision_job> WaitProcessed(const std::shared_ptr<vision_job>& job);
  // The one wait for a queued job, shared by every waiter: under the queue's completion lock,
  // until the job is processed, each wake-up bounded by the wait limit and every completion
  // of the queue starting the limit anew. The debug lines name `log_id`. An empty job has
  // nothing to wait for and counts as processed.
  enum class wait_outcome { processed, timed_out, no_queue };
  static wait_outcome AwaitProcessed(const std::shared_ptr<vision_job>& job, int64_t log_id);
  Ack CalcAck(int64_t id);
  int Calc(visiton_pair& offset, double& angle, bool& result, double& quality, int64_t id = -1);
  // The frame as grabbed, then a new frame turned by 180 degrees; both jobs carry `id`.
  std::pair<Ack, Ack> Calc_180(int64_t id);
  // Activates, lets the camera settle a second (not on the simulated card) and calculates.
  int ActivateAndCalc(int scenario, double& x, double& y, double& angle, double& quality, bool& result,
                      int64_t id = -1);
  // Puts a job's images and result on the display; only a warning while the live view runs.
  // VS_IMAGES is raised with no lock held, so its listeners may read the images.
  void ShowJob(const std::shared_ptr<vision_job>& job);

  // ---- template scale and sizes ----
  int UseRatio(const visiton_pair& ratio);
  // -1 (writing nothing) for a null output.
  int GetRatio(visiton_pair* out);
  // Pixels to millimetres with the bound template's scale; -1 for a null output.
  int ToMm(const visiton_pair& offset, visiton_pair* out);
  void UseSize(int32_t width, int32_t height);
  // The crop size of the next training.
  void SetSize(int32_t width, int32_t height);
  void GetSize(int32_t& width, int32_t& height);
  // The working size UseSize stored (512 by 512 at first); nothing else reads it.
  void GetViewSize(int32_t& width, int32_t& height);
  std::weak_ptr<visiton_t> GetVisiton();

  // Replaces the bound template with the centre of a fresh frame: 0 done, -1 failed (the
  // operator is told in a box).
  int Train();

  // ---- images ----
  // The stored images, sharing their pixels.
  std::optional<cv::Mat> GetLastCapture();
  std::optional<cv::Mat> GetTemplate();
  // Deep copies; a fresh placeholder each call while none is stored.
  cv::Mat CaptureImage();
  cv::Mat TemplateImage();

 private:
  using steady_timer = boost::asio::steady_timer;

  struct bindings {
    std::weak_ptr<CKaCamera> camera;
    std::weak_ptr<visiton_t> visiton;
    std::string scenario_text;
  };
  bindings Bindings();

  // Activate's work; op_mutex held.
  void ActivateHeld(int scenario);
  // One background activation: nothing once the vision is closed.
  void ActivateUnlessClosed(int scenario);
  // The background thread's loop; `weak` is this object, held only while it activates.
  struct activations;
  static void RunActivations(const std::weak_ptr<CKaVision>& weak, const std::shared_ptr<activations>& state);
  // Refuses new background activations and ends the thread (bounded).
  void EndActivations();
  void UseScenario(int scenario);
  void SelectCamera(int scenario);
  void Reset();
  void StartLightTimer();
  // Arms a new tick 66 ms from now in light_timer; light_mutex held.
  void ArmLightTimer();
  // The completion of one tick's wait: `timer` is the timer that waited.
  void OnLightTimer(const boost::system::error_code& status, const std::shared_ptr<steady_timer>& timer);
  // Cancels and drops the live view's timer; light_mutex held.
  void DropLightTimer();
  void LightOn();
  void LightOff();
  void Notify();
  void EmitResult(const std::string& payload);

  std::atomic<int32_t> templ_width{128};
  std::atomic<int32_t> templ_height{128};
  std::atomic<int32_t> view_width{512};
  std::atomic<int32_t> view_height{512};
  std::weak_ptr<CKaCamera> camera;
  std::weak_ptr<visiton_t> visiton;
  std::string scenario_text;
  std::optional<cv::Mat> capture;
  std::optional<cv::Mat> templ;
  std::optional<SCENARIO> scenario;
  std::mutex capture_mutex;
  std::mutex templ_mutex;
  std::mutex op_mutex;
  std::mutex light_mutex;
  // Written under light_mutex; its own leaf lock lets ShowJob look without light_mutex.
  // (The library's atomic shared pointer locks too, with a spin bit the thread sanitizer
  // cannot see.)
  shared_slot<steady_timer> light_timer;
  // The live view's armed ticks whose completion has not yet returned. A completion holds the
  // object while it runs, so Close waits for them: the machine's release then finds no other
  // holder. Shared with the completions, which may outlive the object.
  struct pending_ticks {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
  };
  std::shared_ptr<pending_ticks> ticks = std::make_shared<pending_ticks>();
  // The background activations, shared with their thread, which may be the one that lets go
  // of this object last. All fields under `mutex`; `ended` is raised when the thread leaves
  // its loop.
  struct activations {
    std::mutex mutex;
    std::condition_variable ended;
    std::deque<int> queued;
    std::optional<int> current;  // taken from the queue, not yet done
    bool closed = false;
    bool running = false;  // the thread is in its loop
    std::thread thread;
  };
  std::shared_ptr<activations> background = std::make_shared<activations>();
  // Guards camera, visiton and scenario_text: copied and assigned under it, no call inside.
  std::mutex bind_mutex;
};

// The scenario's name; an empty text for a value outside the table.
std::string scenario_name(int scenario);

// Raised with the scenario every time one is bound.
extern boost::signals2::signal<void(CKaVision::SCENARIO)> vision_scenario_sig;
// The live view's two signals are raised on an I/O worker while the vision object holds its
// live-view lock (light_mutex), vision_frame_sig its image locks (capture_mutex, templ_mutex)
// as well. A slot takes what it needs from its arguments (copying an image it keeps) and
// returns. It must not call, nor wait for a thread that calls, any of these, which wait for a
// lock the raising thread holds or would take one out of order:
// - from either signal: Activate, Use, Mute, Close, Light, IsLit, CurrentScenario;
// - from vision_frame_sig also: GetLastCapture, GetTemplate, CaptureImage, TemplateImage, Snap,
//   SnapWith, MakeJob, Submit, CalcAck, Calc, Calc_180, ActivateAndCalc, Train, ShowJob.
//
// Every live-view tick that has a capture: the capture, the template and the scale (x, y).
extern boost::signals2::signal<void(const cv::Mat&, const cv::Mat&, const cv::Point2d&)> vision_frame_sig;
// The live view has ended.
extern boost::signals2::signal<void()> vision_frame_end_sig;
