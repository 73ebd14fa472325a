#include "boot/boot.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "api/am.h"
#include "api/am_reload.h"
#include "boot/brellund.h"
#include "boot/lua_registrations.h"
#include "boot/tick.h"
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
#include "engine/bnw_links.h"
#include "engine/lighthouse.h"
#include "run/bnw_automatic.h"
#include "vision/camera_back_end.h"
#include "vision/webcam_capture/webcam_capture.h"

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

// The configuration file's errors name the file, in the box and in the log: the operator
// must know which file to mend.
void conf_init_naming_file() {
  const std::string file = conf_file_path().string();
  try {
    conf_init();
  } catch (const botex& e) {
    const botex named = botex_about_file(e, file);
    BOT_LOG(error) << botex_text(named);
    throw named;
  } catch (const std::exception& e) {
    const std::runtime_error named(file + ": " + e.what());
    BOT_LOG(error) << named.what();
    throw named;
  }
}

}  // namespace

void brellund_boot() {
  lua_registrations_install();
  paths_setup();
  log_init();
  conf_init_naming_file();
  log_set_filter(conf_logger_severity());
  BOT_LOG(debug) << banner_text();
  BOT_LOG(debug) << paths_text();
  BOT_LOG(debug) << json_to_string(conf_to_json());
  BOT_LOG(debug) << limits_text();
  locale_set_std_locale();
  locale_log();
  machine_start();
  // The links of the layers below the engine to the parts above them.
  bnw_boot_links_install();
  // The variant's socket corrections take the head from the production run through its token.
  handover_link_install();
  io_service_start();
  blocking_service_start();
  // The option writes and the machine actions rebuild the machine through it, from the first
  // request on.
  am_reload_hook_set(brellund_reload);
  if (conf_am_enable()) {
    BOT_LOG(trace) << "AM is being started.";
    am_start_http_server_at(conf_api_serving_address());
    BOT_LOG(trace) << "AM is started.";
    am_register_signals();
    BOT_LOG(trace) << "AM APIs are registered.";
    lighthouse_start();
    BOT_LOG(trace) << "AM Lighthouse is started.";
  }
  camera_back_end_choose();
  webcam_capture_install();
  // Last: the tick's grid counts from here.
  boot_tick_timer_make();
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
