// The machine instance's lifecycle: the build by model and configuration, then configuration
// load, open, close and release, each walking the part registry in its own order.
#include <algorithm>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/cpk_mark.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "machine/ka_avatar_build.h"
#include "media/ka_stations.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelin_ele.h"
#include "media/kio_reelin_rs232.h"
#include "media/kio_reelout.h"
#include "media/kio_reelout_io.h"
#include "media/kio_reelout_rs232.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/fp0r.h"
#include "motion/ka_alarm.h"
#include "motion/ka_clamp.h"
#include "motion/ka_motion.h"
#include "motion/mileage.h"
#include "options/kio_mode.h"
#include "options/options.h"
#include "records/guarded_steps.h"
#include "vision/ka_camera.h"
#include "vision/ka_carried_camera.h"
#include "vision/ka_fixed_camera.h"
#include "vision/ka_vision.h"

namespace {

// The boot fills every part a step needs; a step never reaches through an empty entry.
template <class T>
T& must_have(const std::shared_ptr<T>& part, const char* getter) {
  if (!part) BOTEX_THROW(BE_GENERIC, botex_missing_part_json(getter));
  return *part;
}

// The model's row when the base build makes this code's nozzles, clamps and devices.
const model_row* base_built_model() {
  const model_row* model = model_row_of(machine_code());
  return model && !model->variant_build ? model : nullptr;
}

void make_nozzles(const model_row& model) {
  auto nozzles = ka_nozzles();
  std::shared_ptr<CRotateAxis> axis;
  for (int i = 0; i < model.nozzles && i < static_cast<int>(model.nozzle_axes.size()); ++i) {
    const int number = model.nozzle_axes[i];
    // Nozzles turned by one card axis share its axis object, so their turns queue on it.
    if (number < 0)
      axis = nullptr;
    else if (!axis || axis->axis() != number)
      axis = std::make_shared<CRotateAxis>(number, conf_head_axis_r_ppt());
    nozzles.push_back(std::make_shared<CKaNozzle>("Nozzle" + std::to_string(i + 1), axis));
  }
  ka_nozzles_set(std::move(nozzles));
}

}  // namespace

void ka_avatar_make_media(bool second_tape_input, bool ancillary_tray_possible) {
  const uint32_t mode = kio_mode_parse(options_get_machine_io());
  const uint32_t in = mode & 0xFFFFu;
  const uint32_t out = mode & 0xFFFF0000u;

  if (in == KIO_IN_TAPE) {
    const std::string how = conf_reelin_if();
    if (how == "ele" || how == "electricity") {
      ka_reelin1_set(std::make_shared<CTapeIn_ele>("TapeIn1/ele", "TapeIn1"));
      if (second_tape_input) ka_reelin2_set(std::make_shared<CTapeIn_ele>("TapeIn2/ele", "TapeIn2"));
    } else if (how == "remote" || how == "rs232") {
      ka_reelin1_set(std::make_shared<CTapeIn_rs232>("TapeIn1/rs232", "TapeIn1"));
    } else {
      ka_reelin1_set(std::make_shared<CTapeIn_air>("TapeIn1/air", "TapeIn1"));
      if (second_tape_input) ka_reelin2_set(std::make_shared<CTapeIn_air>("TapeIn2/air", "TapeIn2"));
    }
  } else if (in == KIO_IN_TUBE) {
    ka_tubein_set(std::make_shared<CTubeIn>("TubeIn1", "TubeIn1"));
  }

  if (out == KIO_OUT_TAPE) {
    const std::string how = conf_reelout_if();
    if (how == "remote" || how == "rs232")
      ka_reelout_set(std::make_shared<CTapeOut_rs232>("TapeOut1/rs232", "TapeOut1"));
    else
      ka_reelout_set(std::make_shared<CTapeOut_io>("TapeOut1/io", "TapeOut1"));
  } else if (out == KIO_OUT_TUBE) {
    ka_tubeout_set(std::make_shared<CTubeOut>("TubeOut1", "TubeOut1"));
  }

  if (out == KIO_OUT_TRAY || in == KIO_IN_TRAY) {
    if (options_get_tray_inf_io())
      ka_tray_set(std::make_shared<CAutoTray>("AT", "Tray"));
    else
      ka_tray_set(std::make_shared<CManualTray>("MT", "Tray"));
  }
  if (ancillary_tray_possible && out == KIO_OUT_TRAY && in == KIO_IN_TRAY && options_get_use_ancillary_tray())
    ka_ancillary_tray_set(std::make_shared<CAncillaryTray>("AncTray", "AncTray"));
  // Without a tray medium the tray may still serve as the NG place.
  if (!ka_tray() && options_get_tray_as_trash()) ka_tray_set(std::make_shared<CManualTray>("NG", "Tray"));
}

namespace {

void make_media(const model_row* model) { ka_avatar_make_media(true, model && model->ancillary_tray); }

void make_devices(const model_row& model) {
  const auto sites = ka_sites();
  const auto clamps = ka_clamps();
  auto devices = ka_devices();
  for (int i = 0; i < model.programmer_devices && i < static_cast<int>(sites.size()); ++i) {
    const std::string site = sites[i];
    if (devices.count(site)) continue;
    std::shared_ptr<CKaClamp> clamp;
    if (auto found = clamps.find(site); found != clamps.end()) clamp = found->second;
    devices.emplace(site, std::make_shared<CKaDevice>(site, clamp));
  }
  ka_devices_set(std::move(devices));
}

template <class T>
void conf_load_if(const std::shared_ptr<T>& part) {
  if (part) part->conf_load();
}

template <class T>
void open_if(const std::shared_ptr<T>& part) {
  if (part) part->Open();
}

void log_at(int level, const std::string& text) {
  if (klog::enabled(level)) klog::record(level, __FILE__, __LINE__).stream() << text;
}

const std::string& part_name(const CKio& medium) { return medium.KioName(); }
const std::string& part_name(const CKaNozzle& nozzle) { return nozzle.name(); }

// Release's check: the part's use count as the registry sees it must be 1 (an empty element
// counts 0); otherwise another holder keeps it. The error names the part and how many others
// hold it, so that the log of a rebuild says which part to look for: "un-released resource
// found. device A1, 1 other holder".
void check_released(long use_count, const char* kind, const std::string& name) {
  if (use_count == 1) return;
  std::string text = translate("un-released resource found.") + " " + kind;
  if (!name.empty()) text += " " + name;
  if (use_count < 1)
    text += ", an empty entry";
  else
    text += ", " + std::to_string(use_count - 1) + (use_count == 2 ? " other holder" : " other holders");
  log_at(klog::error, text);
}

// A single medium: its debug line, the check when it holds a part, then emptied.
template <class T>
void release_medium(const char* line, const char* kind, std::shared_ptr<T> (*get)(),
                    void (*set)(std::shared_ptr<T>)) {
  BOT_LOG(debug) << line;
  {
    auto held = get();  // one reference more than the registry's own
    if (held) check_released(held.use_count() - 1, kind, part_name(*held));
  }
  set(nullptr);
}

// A part the machine cannot be without: checked even when empty, at fatal level.
template <class T>
void release_vital(const char* line, const char* name, std::shared_ptr<T> (*get)(),
                   void (*set)(std::shared_ptr<T>)) {
  BOT_LOG(debug) << line;
  {
    auto held = get();
    // The check's own text names the entry.
    if ((held ? held.use_count() - 1 : 0) != 1)
      log_at(klog::fatal, std::string("check ") + name + "().use_count() == 1 failed. ");
  }
  set(nullptr);
}

// The elements of a container taken out of the registry: each checked (an empty element counts
// 0, and holders the machine itself still keeps, given by `kept`, are not counted) and let go.
template <class Container, class Kept>
void release_elements(Container parts, const char* kind, Kept kept) {
  for (auto& part : parts) {
    check_released(part.use_count() - kept(part), kind, part ? part_name(*part) : std::string());
    part.reset();
  }
}

template <class Container>
void release_elements(Container parts, const char* kind) {
  release_elements(std::move(parts), kind, [](const auto&) { return 0L; });
}

// Empties a container entry of the registry, handing back what it held.
template <class Container>
Container take_all(Container (*get)(), void (*set)(Container)) {
  Container parts = get();
  set(Container{});
  return parts;
}

}  // namespace

CKaAvatar::~CKaAvatar() = default;

int CKaAvatar::Create() {
  const model_row* model = base_built_model();
  ka_alarm_set(std::make_shared<CBotAlarm>());
  if (model) make_nozzles(*model);
  // The head keeps the nozzle list as it is now, so the nozzles come first.
  ka_head_set(std::make_shared<CKaHead>(ka_nozzles()));
  if (conf_fixer_used()) ka_fixer_set(std::make_shared<CKaFixer>());
  if (conf_gateguard_used()) ka_gateguard_set(std::make_shared<CKaGateguard>());
  ka_clamps_set(model ? ka_clamps_make(model->code) : std::map<std::string, std::shared_ptr<CKaClamp>>{});
  auto trays = ka_trashtrays();
  trays.push_back(std::make_shared<CTrashTray>("NG1", "NG1"));
  ka_trashtrays_set(std::move(trays));
  make_media(model);
  // After the clamps: each device takes its site's clamp.
  if (model) make_devices(*model);
  ka_fixed_camera_set(std::make_shared<CKaFixedCamera>());
  ka_carried_camera_set(std::make_shared<CKaCarriedCamera>());
  ka_vision_set(std::make_shared<CKaVision>());
  ka_cpk_mark_set(std::make_shared<CCpkMark>());
  return 0;
}

int CKaAvatar::Conf_Load() {
  must_have(ka_head(), "ka_head").Conf_Load();
  conf_load_if(ka_reelin1());
  conf_load_if(ka_reelin2());
  conf_load_if(ka_tubein());
  conf_load_if(ka_reelout());
  conf_load_if(ka_tubeout());
  conf_load_if(ka_fixer());
  conf_load_if(ka_gateguard());
  for (const auto& [site, device] : ka_devices())
    if (device) device->conf_load();
  if (auto mark = ka_cpk_mark()) mark->Load();
  return 0;
}

int CKaAvatar::Open() {
  if (const model_row* model = model_row_of(machine_code()); model && model->clamps == clamp_kind::plc_relay) {
    // The relay PLC starts listening for clamp codes after a line feed.
    auto& link = must_have(ka_fp0r(), "ka_fp0r");
    BOT_LOG(debug) << "Initializing FP0R";
    const char line_feed = 0x0A;
    link.Write(&line_feed, 1);
  }
  auto& alarm = must_have(ka_alarm(), "ka_alarm");
  auto& head = must_have(ka_head(), "ka_head");
  auto carried = ka_carried_camera();
  must_have(carried, "ka_carried_camera");

  alarm.Off();
  alarm.Set(false, false, false, false);
  head.Open();
  for (const auto& nozzle : ka_nozzles()) {
    if (!nozzle) continue;
    ka_nozzle_open(*nozzle);
    nozzle->cylinder_up(true, false);
    nozzle->shut();
  }

  open_if(ka_tray());
  open_if(ka_ancillary_tray());
  for (const auto& tray : ka_trashtrays()) open_if(tray);
  open_if(ka_reelin1());
  open_if(ka_reelin2());
  open_if(ka_tubein());
  open_if(ka_tubeout());
  open_if(ka_reelout());

  BOT_LOG(debug) << "Initializing Programmers";
  for (const auto& [site, device] : ka_devices()) open_if(device);
  for (const auto& [site, clamp] : ka_clamps())
    if (clamp) clamp->Connect();

  if (auto fixed = ka_fixed_camera()) {
    fixed->Open();
    fixed->Light(false);
  }
  carried->Open();
  carried->Light(false);
  // A vision closed by an earlier close of this machine takes the host's scenario switches again.
  if (auto vision = ka_vision()) vision->Open();

  // No nozzle carries a chip into the first run.
  const auto nozzles = ka_nozzles();
  for (auto it = nozzles.rbegin(); it != nozzles.rend(); ++it)
    if (*it && (*it)->Payload()) (*it)->Unload();
  return 0;
}

namespace {

// The machine's close is one step per part: a failure (a peer that does not answer, a clamp the
// PLC does not switch) is logged with the part's name and the close goes on, so that one silent
// peer never keeps the other parts unreleased; the first failure leaves at the end.
template <class T>
void close_part(guarded_steps& steps, const std::shared_ptr<T>& part) {
  if (part) steps.run(part_name(*part).c_str(), [&] { part->Close(); });
}

}  // namespace

int CKaAvatar::Close() {
  guarded_steps steps("closing the machine");
  // Every site stops first, so that their bounds for a request in flight run together and
  // beside the other parts' closing, not one after another at the end.
  for (const auto& [site, device] : ka_devices())
    if (device) device->Halt();
  if (auto vision = ka_vision()) {
    steps.run("vision", [&] {
      vision->Mute();
      vision->Close();
    });
  }
  for (const auto& camera : {ka_fixed_camera(), ka_carried_camera()}) {
    if (!camera) continue;
    steps.run("camera", [&] {
      camera->Light(false);
      camera->Close();
    });
  }

  close_part(steps, ka_tray());
  close_part(steps, ka_ancillary_tray());
  close_part(steps, ka_reelin1());
  close_part(steps, ka_reelin2());
  close_part(steps, ka_tubein());
  close_part(steps, ka_reelout());
  close_part(steps, ka_tubeout());

  BOT_LOG(debug) << "Uninitializing trash tray";
  for (const auto& tray : ka_trashtrays()) close_part(steps, tray);

  BOT_LOG(debug) << "Uninitializing Clamp";
  for (const auto& [site, clamp] : ka_clamps()) {
    if (!clamp) continue;
    const auto& part = clamp;
    steps.run(("Clamp_" + site).c_str(), [&] { part->Disconnect(); });
  }

  BOT_LOG(debug) << "Shutdown Nozzle";
  const auto nozzles = ka_nozzles();
  for (const auto& nozzle : nozzles) {
    if (!nozzle) continue;
    steps.run(nozzle->name().c_str(), [&] {
      nozzle->cylinder_up(true, false);
      nozzle->shut();
      nozzle->rotate_zero();
    });
  }
  // The turns run on the I/O workers: they end here, so that the release never unloads the card
  // under a turn still calling into it. A failed wait is logged and the release goes on.
  for (const auto& nozzle : nozzles) {
    if (!nozzle) continue;
    try {
      nozzle->rotate_wait();
    } catch (const botex& e) {
      BOT_LOG(error) << "nozzle turn at shutdown: " << botex_text(e);
    } catch (const std::exception& e) {
      BOT_LOG(error) << "nozzle turn at shutdown: " << e.what();
    }
  }

  if (auto alarm = ka_alarm()) {
    steps.run("alarm", [&] {
      alarm->Set(false, false, false, false);
      alarm->Close();
    });
  }

  for (const auto& [site, device] : ka_devices()) close_part(steps, device);
  steps.finish();
  return 0;
}

int CKaAvatar::Release() {
  ka_cpk_mark_set(nullptr);

  release_medium("d(ka_tray())", "tray", &ka_tray, &ka_tray_set);
  release_medium("d(ka_ancillary_tray())", "ancillary tray", &ka_ancillary_tray, &ka_ancillary_tray_set);
  release_medium("d(pTapeIn)", "tape input", &ka_reelin1, &ka_reelin1_set);
  release_medium("d(pTapeIn)", "tape input", &ka_reelin2, &ka_reelin2_set);
  release_medium("d(pTubeIn)", "tube input", &ka_tubein, &ka_tubein_set);
  release_medium("d(pTubeOut)", "tube output", &ka_tubeout, &ka_tubeout_set);
  release_medium("d(pTapeOut)", "tape output", &ka_reelout, &ka_reelout_set);

  BOT_LOG(debug) << "d(ka_trashtrays())";
  release_elements(take_all(&ka_trashtrays, &ka_trashtrays_set), "NG tray");

  BOT_LOG(debug) << "d(ka_clamps())";
  for (auto& [site, clamp] : take_all(&ka_clamps, &ka_clamps_set)) {
    check_released(clamp.use_count(), "clamp", site);
    clamp.reset();
  }

  BOT_LOG(debug) << "d(ka_devices())";
  for (auto& [site, device] : take_all(&ka_devices, &ka_devices_set)) {
    BOT_LOG(debug) << "d(ka_devices()): - " << site;
    check_released(device.use_count(), "device", site);
    BOT_LOG(debug) << "d(ka_devices()): + " << site;
    device.reset();
    BOT_LOG(debug) << "d(ka_devices()): -> " << site;
  }
  BOT_LOG(debug) << "* d(ka_devices()) *";

  BOT_LOG(debug) << "d(ka_nozzles())";
  {
    // The head, released next, holds its own copy of the nozzle list.
    const auto head = ka_head();
    const ka_nozzle_list none;
    const ka_nozzle_list& in_head = head ? head->nozzles() : none;
    release_elements(take_all(&ka_nozzles, &ka_nozzles_set), "nozzle", [&](const std::shared_ptr<CKaNozzle>& nozzle) {
      return static_cast<long>(std::count(in_head.begin(), in_head.end(), nozzle));
    });
  }

  release_vital("d(m_pHead)", "ka_head", &ka_head, &ka_head_set);
  release_vital("d(ka_alarm())", "ka_alarm", &ka_alarm, &ka_alarm_set);
  release_vital("d(ka_vision())", "ka_vision", &ka_vision, &ka_vision_set);
  release_vital("d(ka_fixed_camera())", "ka_fixed_camera", &ka_fixed_camera, &ka_fixed_camera_set);
  release_vital("d(ka_carried_camera())", "ka_carried_camera", &ka_carried_camera, &ka_carried_camera_set);
  return 0;
}

namespace {

avatar_check_result body_check() {
  if (!machine_air_ensured()) return {-1, translate("Air pressure is not good.")};
  if (!machine_door_ensured()) return {-1, translate("Do keep door closed, while machine is powered on.")};
  if (const int axis = motion_servo_alarm_axis(); axis >= 0) return {-1, translate_text("Servo {1} alarm on!", axis)};
  return {0, "all good."};
}

}  // namespace

avatar_check_result avatar_bodycheck() { return body_check(); }
avatar_check_result avatar_action_guard() { return body_check(); }
