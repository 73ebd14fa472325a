#include "head/ka_nozzle.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>
#include <exception>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "options/options.h"

std::mutex ka_nozzle_mutex;

namespace {

// Whether the model serialises its nozzles' one shared rotation axis under one process-wide lock.
bool shared_rotation_axis() {
  const model_row* row = model_row_of(machine_code());
  return row != nullptr && row->nozzle_lock;
}

constexpr auto kAutoDelayAfter = std::chrono::milliseconds(60000);
constexpr auto kAutoDelay = std::chrono::milliseconds(500);

struct channel_keys {
  const char* name;
  conf_long_t (*suck)();
  conf_long_t (*puff)();
  conf_long_t (*cylinder)();
  conf_long_t (*cylinder_sensor)();
  conf_long_t (*air_sensor)();
};

constexpr channel_keys kNozzleKeys[] = {
    {"Nozzle1", conf_nozzle1_suck_o, conf_nozzle1_puff_o, conf_nozzle1_cylinder_o, conf_nozzle1_cylinder_sensor_i,
     conf_nozzle1_air_sensor_i},
    {"Nozzle2", conf_nozzle2_suck_o, conf_nozzle2_puff_o, conf_nozzle2_cylinder_o, conf_nozzle2_cylinder_sensor_i,
     conf_nozzle2_air_sensor_i},
    {"Nozzle3", conf_nozzle3_suck_o, conf_nozzle3_puff_o, conf_nozzle3_cylinder_o, conf_nozzle3_cylinder_sensor_i,
     conf_nozzle3_air_sensor_i},
    {"Nozzle4", conf_nozzle4_suck_o, conf_nozzle4_puff_o, conf_nozzle4_cylinder_o, conf_nozzle4_cylinder_sensor_i,
     conf_nozzle4_air_sensor_i},
};

int nozzle_index(const std::string& name) {
  for (int i = 0; i < 4; ++i)
    if (name == kNozzleKeys[i].name) return i;
  return -1;
}

// A fresh generator seeded from the clock: a draw from 0 to max (taken as unsigned, so -1 is
// the whole 32-bit range).
uint32_t fake_draw(conf_long_t max) {
  std::mt19937 generator(static_cast<uint32_t>(head_ticks_100ns()));
  std::uniform_int_distribution<uint32_t> draw(0, static_cast<uint32_t>(max));
  return draw(generator);
}

int32_t read_input(int32_t channel) {
  int32_t value = 0;
  _cmmDiGetOne(channel, &value);
  return value;
}

int32_t read_output(int32_t channel) {
  int32_t value = 0;
  _cmmDoGetOne(channel, &value);
  return value;
}

}  // namespace

// ---- rotation axis ----------------------------------------------------------------------------

// The axis's queue: a strand keeps its jobs in order and one at a time; the count covers the
// jobs posted and not yet finished.
struct CRotateAxis::jobs_t {
  explicit jobs_t(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)), timer(strand) {}

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer timer;  // strand only: the next look at a moving axis
  std::chrono::steady_clock::time_point give_up;  // strand only: the head job's bound
  bool waiting = false;                           // strand only: the head job waits for rest

  std::mutex mutex;
  std::condition_variable idle;
  std::deque<double> queue;  // pulses of the turns not yet started
  bool pumping = false;      // a pump is posted or waits on the timer
  int pending = 0;
  uint64_t ended = 0;  // jobs finished so far
};

CRotateAxis::CRotateAxis(int axis, int ppt)
    : axis_(axis), ppt_(ppt), jobs_(std::make_shared<jobs_t>(io_service())) {}

CRotateAxis::~CRotateAxis() = default;

std::string CRotateAxis::name() const { return "rotation axis " + std::to_string(axis_); }

int CRotateAxis::move_to(double angle) {
  if (std::fabs(angle) > 180) BOT_LOG(warning) << "rotate degree is over 180 degree: " << angle;
  const double pulses = ppt_ * angle / 360.0;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(jobs_->mutex);
    jobs_->queue.push_back(pulses);
    ++jobs_->pending;
    start = !jobs_->pumping;
    jobs_->pumping = true;
  }
  if (start) boost::asio::post(jobs_->strand, [self = shared_from_this()] { self->pump(); });
  return 0;
}

// On an I/O worker, where an escaping exception would end the program. A moving axis is looked
// at again on the timer, so no worker waits on the card.
void CRotateAxis::pump() {
  double pulses = 0;
  {
    std::lock_guard<std::mutex> lock(jobs_->mutex);
    if (jobs_->queue.empty()) {
      jobs_->pumping = false;
      return;
    }
    pulses = jobs_->queue.front();
  }
  if (!jobs_->waiting) jobs_->give_up = std::chrono::steady_clock::now() + rest_bound;
  bool started = true;
  try {
    started = _move_to_(axis_, pulses);
  } catch (const botex& e) {
    BOT_LOG(error) << "rotation of axis " << axis_ << " failed: " << botex_to_json_text(e);
  } catch (const std::exception& e) {
    BOT_LOG(error) << "rotation of axis " << axis_ << " failed: " << e.what();
  } catch (...) {
    BOT_LOG(error) << "rotation of axis " << axis_ << " failed.";
  }
  if (!started && std::chrono::steady_clock::now() < jobs_->give_up) {
    if (!jobs_->waiting) BOT_LOG(warning) << "waiting for " << name() << " to come to rest";
    jobs_->waiting = true;
    jobs_->timer.expires_after(std::chrono::milliseconds(2));
    jobs_->timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->pump(); });
    return;
  }
  if (!started)
    BOT_LOG(error) << name() << " did not come to rest within " << rest_bound.count() << " ms; turn to " << pulses
                   << " pulses dropped";
  else if (jobs_->waiting)
    BOT_LOG(warning) << name() << " at rest";
  jobs_->waiting = false;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(jobs_->mutex);
    jobs_->queue.pop_front();
    --jobs_->pending;
    ++jobs_->ended;
    more = !jobs_->queue.empty();
    if (!more) jobs_->pumping = false;
  }
  jobs_->idle.notify_all();
  if (more) boost::asio::post(jobs_->strand, [self = shared_from_this()] { self->pump(); });
}

double CRotateAxis::angle() {
  double position = 0.0;
  motion_check_rc(_cmmStGetPosition(axis_, 0, &position));
  return position * 360.0 / ppt_;
}

void CRotateAxis::wait() {
  const auto give_up = std::chrono::steady_clock::now() + rest_bound;
  for (;;) {
    int32_t done = 0;
    {
      std::unique_lock<std::mutex> shared_axis(ka_nozzle_mutex, std::defer_lock);
      if (shared_rotation_axis()) shared_axis.lock();
      motion_check_rc(_cmmSxIsDone(axis_, &done));
    }
    if (done != 0) return;
    if (std::chrono::steady_clock::now() >= give_up)
      BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} did not come to rest within {} ms.", name(),
                                                          rest_bound.count())));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void CRotateAxis::wait_jobs() {
  // The context is reached through the strand: io_service() is not to be called here, since
  // the shutdown holds its mutex while it joins the workers.
  boost::asio::io_context& io = jobs_->strand.get_inner_executor().context();
  std::unique_lock<std::mutex> lock(jobs_->mutex);
  // Each job ends within the rest bound once it is at the head of the queue.
  const auto bound = rest_bound + std::chrono::seconds(1);
  auto give_up = std::chrono::steady_clock::now() + bound;
  uint64_t ended = jobs_->ended;
  while (jobs_->pending > 0 && !io.stopped()) {
    if (jobs_->ended != ended) {
      ended = jobs_->ended;
      give_up = std::chrono::steady_clock::now() + bound;
    } else if (std::chrono::steady_clock::now() >= give_up) {
      BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("the turns of {} did not end within {} ms.", name(),
                                                          std::chrono::milliseconds(bound).count())));
    }
    jobs_->idle.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool _move_to_(int axis, double pulses) {
  scope_tracer tracer("_move_to_");
  BOT_LOG(debug) << "axis: " << axis << " pulse: " << pulses;
  std::unique_lock<std::mutex> shared_axis(ka_nozzle_mutex, std::defer_lock);
  if (shared_rotation_axis()) shared_axis.lock();
  int32_t done = 0;
  if (_cmmSxIsDone(axis, &done) != 0) {
    BOT_LOG(error) << "_cmmSxIsDone failed.";
    return false;
  }
  if (done == 0) return false;
  if (_cmmSxMoveToStart(axis, pulses) != 0) BOT_LOG(error) << "_cmmSxMoveToStart failed.";
  return true;
}

// ---- nozzle -----------------------------------------------------------------------------------

CKaNozzle::CKaNozzle(const std::string& name, std::shared_ptr<CRotateAxis> axis)
    : CSlot_p(nullptr, name),
      axis_(std::move(axis)),
      nozzle_name_(name),
      offset_(nullptr, name + "_offset"),
      // So that the first delayed drive waits.
      last_delayed_drive_(head_utc_now() - kAutoDelayAfter) {}

CKaNozzle::~CKaNozzle() = default;

void CKaNozzle::Load(int64_t id) {
  CHolder::Load(id);
  sig_raise(*this, SS_NONE);
}

int64_t CKaNozzle::Unload() {
  const int64_t id = CHolder::Unload();
  sig_raise(*this, SS_NONE);
  return id;
}

std::string CKaNozzle::node_name() { return nozzle_name_; }

int CKaNozzle::index() const { return nozzle_index(nozzle_name_); }

CKaNozzle::channels_t CKaNozzle::channels() const {
  const int i = index();
  if (i < 0) BOTEX_THROW(BE_GENERIC, botex_info_json("abnormal nozzle name."));
  const channel_keys& k = kNozzleKeys[i];
  return {k.suck(), k.puff(), k.cylinder(), k.cylinder_sensor(), k.air_sensor()};
}

void CKaNozzle::conf_load() {}

int CKaNozzle::clamp_off(bool) { return 0; }

int CKaNozzle::clamp_on(bool) { return 0; }

bool CKaNozzle::clamp_released() { return true; }

int CKaNozzle::cylinder_up(bool up, bool auto_delay) {
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  _cmmDoPutOne(channels().cylinder, up ? 0 : 1);
  if (!auto_delay) return 0;
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(head_utc_now() - last_delayed_drive_);
  if (idle >= kAutoDelayAfter) {
    BOT_LOG(debug) << "auto delay: " << nozzle_name_;
    if (!conf_comizoa_fake()) head_sleep(kAutoDelay);
  }
  last_delayed_drive_ = head_utc_now();
  return 0;
}

int CKaNozzle::cylinder_down(bool down, bool auto_delay) { return cylinder_up(!down, auto_delay); }

bool CKaNozzle::cylinder_output() { return read_output(channels().cylinder) == 1; }

bool CKaNozzle::cylinder_sensor() { return read_input(channels().cylinder_sensor) != 0; }

// The R pattern of the machine speed, scaled by the rotation profile option.
void CKaNozzle::set_rotation_speed() {
  motion_set_speed(axis_->axis(), motion_scale_speed_cfg(motion_speed_cfg_r(), options_get_motion_cfg_axis_r()));
}

void CKaNozzle::rotate_home() {
  if (!axis_) return;
  set_rotation_speed();
  axis_->move_to(0);
}

int CKaNozzle::rotate_by(double delta) {
  if (!axis_) return 0;
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  axis_->move_to(axis_->angle() + delta);
  return 0;
}

void CKaNozzle::turn_to(double angle) {
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  set_rotation_speed();
  axis_->move_to(angle);
}

int CKaNozzle::rotate_to(double angle) {
  if (axis_) turn_to(angle);
  return 0;
}

int CKaNozzle::rotate_zero() {
  if (axis_) turn_to(0);
  return 0;
}

int CKaNozzle::rotate_wait() {
  if (!axis_) return 0;
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  // The queue first; the process-wide mutex of a shared axis is taken for each look only, so
  // a queued job of the other nozzle goes on meanwhile.
  axis_->wait_jobs();
  axis_->wait();
  return 0;
}

double CKaNozzle::angle() { return axis_ ? axis_->angle() : 0.0; }

bool CKaNozzle::vacuum() {
  if (conf_comizoa_fake()) return fake_draw(conf_fake_nozzle_issucked_max()) != 0;
  return read_input(channels().air_sensor) != 0;
}

bool CKaNozzle::is_sucked() { return vacuum(); }

bool CKaNozzle::is_not_sucked() {
  // On a simulated card a draw of its own, independent of is_sucked.
  if (conf_comizoa_fake()) return fake_draw(conf_fake_nozzle_isnotsucked_max()) == 0;
  return !vacuum();
}

bool CKaNozzle::is_suck_on() { return read_output(channels().suck) != 0; }

bool CKaNozzle::is_puff_on() { return read_output(channels().puff) != 0; }

int CKaNozzle::suck() {
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  const channels_t ch = channels();
  _cmmDoPutOne(ch.puff, 0);
  _cmmDoPutOne(ch.suck, 1);
  return 0;
}

int CKaNozzle::puff() {
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  const channels_t ch = channels();
  _cmmDoPutOne(ch.puff, 1);
  _cmmDoPutOne(ch.suck, 0);
  return 0;
}

int CKaNozzle::shut() {
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  const channels_t ch = channels();
  _cmmDoPutOne(ch.puff, 0);
  _cmmDoPutOne(ch.suck, 0);
  return 0;
}

void CKaNozzle::shut_if_empty() {
  if (Payload()) return;
  if (is_suck_on() || is_puff_on()) shut();
}

int ka_nozzle_open(CKaNozzle& nozzle) {
  std::unique_lock<std::mutex> shared_axis(ka_nozzle_mutex, std::defer_lock);
  if (shared_rotation_axis()) shared_axis.lock();
  nozzle.load_from_db();
  nozzle.offset_slot().load_from_db();
  if (const auto& axis = nozzle.rotate_axis()) {
    // The feedback counter only after the command counter took its zero.
    motion_check_rc(_cmmStSetCount(axis->axis(), 0, 0));
    motion_check_rc(_cmmStSetCount(axis->axis(), 1, 0));
    motion_set_speed(axis->axis(), motion_speed_cfg_r());
  }
  return 0;
}
