#include "boot/boot.h"

#include <exception>
#include <string>

#include "config/config.h"
#include "core/blocking_service.h"
#include "core/botex.h"
#include "core/build_info.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "core/logging.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "engine/bnw.h"
#include "engine/reelout_check.h"
#include "machine/ka_validation_links.h"
#include "machine/ka_vision_links.h"
#include "machine/ka_avatar.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelout.h"
#include "media/kio_reelout_io.h"
#include "run/bnw_automatic.h"
#include "vision/camera_back_end.h"

namespace {

const std::string dash_line(45, '-');

std::string banner_text() {
  std::string text;
  text += "MORVIK ELECTRONICS\n";
  text += "Model: " + machine_model() + "\n";
  text += "Built date: " + build_date() + "\n";
  text += "Built time: " + build_time() + "\n";
  text += "Built revision: " + build_revision() + "\n";
  text += "Built git revision: " + build_git_revision() + "\n";
  return text;
}

std::string paths_text() {
  std::string text = "paths setup: \n";
  text += "path_work:" + path_work().string() + "\n";
  text += "path_lib:" + path_lib().string() + "\n";
  text += "path_temp:" + path_temp().string() + "\n";
  text += "path_output:" + path_output().string() + "\n";
  text += "path_bin:" + path_bin().string() + "\n";
  text += "path_system:" + path_system().string() + "\n";
  text += "path_inst:" + path_system().string() + "\n";  // installed in the home folder
  return text;
}

// Shows the limits in force in the form the configuration file takes, so an operator can
// paste them into the file and tune them there.
std::string limits_text() {
  std::string text = dash_line + "\n";
  text += "Please append the following lines to yaml file keeping format intact.\n";
  text += conf_comizoa_limit_yaml();
  text += "\n";
  text += dash_line + "\n";
  return text;
}

}  // namespace

void brellund_boot() {
  paths_setup();
  log_init();
  conf_init();
  log_set_filter(conf_logger_severity());
  BOT_LOG(debug) << banner_text();
  BOT_LOG(debug) << paths_text();
  BOT_LOG(debug) << json_to_string(conf_to_json());
  BOT_LOG(debug) << limits_text();
  locale_set_std_locale();
  locale_log();
  machine_start();
  // The tray's place angle asks the engine whether the tray serves only as the NG sink.
  manual_tray_set_trash_test(&is_tray_as_trash);
  // The ancillary tray derives its corners from the main tray in the part registry.
  ancillary_tray_set_main_tray([] { return ka_tray(); });
  // The pick validation reaches the head and the vision object of the part registry.
  ka_validation_links_install();
  // The vision object finds the registry's cameras and the vision queue.
  ka_vision_links_install();
  // The tape output asks the engine how many nozzles still hold a chip, and has each pocket
  // checked by the engine's reel-out check.
  reelout_set_used_nozzles(&f_count_used_nozzles);
  reelout_io_set_check(&reelout_check_wait, &reelout_check_match);
  // The variant's socket corrections take the head from the production run through its token.
  handover_link_install();
  io_service_start();
  blocking_service_start();
  camera_back_end_choose();
}

std::optional<std::string> run_safely(const std::function<void()>& body) {
  try {
    body();
    return std::nullopt;
  } catch (const botex& e) {
    return "Bot Exception: " + botex_text(e);
  } catch (const std::exception& e) {
    return std::string("Std Exception: ") + e.what();
  } catch (...) {
    return std::string("Exception: Unknown");
  }
}
