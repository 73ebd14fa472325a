/*
 * Makes video captures through a shared library that is loaded at run time, on the first request.
 * webcam_capture_install registers webcam_capture_make, whose calls all pass one once flag:
 * concurrent first calls wait for a single load, and a load that fails is logged and not tried
 * again. The library stays mapped until the process ends, so the code of a capture outlives the
 * capture.
 */
#include "vision/webcam_capture/webcam_capture.h"

#include <mutex>

#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/dll/shared_library.hpp>

#include "core/debug.h"
#include "vision/adv_cam.h"

namespace {

using capture_new = IVideoCapture*();

// Loaded once and never freed: the image library's back ends keep thread-local storage and
// threads of their own until the process ends.
struct webcam_module {
  std::once_flag once;
  boost::dll::shared_library library;
  capture_new* make = nullptr;
};

webcam_module& module() {
  static auto* m = new webcam_module;  // never destroyed, as the library it holds
  return *m;
}

void module_load(webcam_module& m) {
  boost::dll::fs::error_code by_name, beside;
  m.library.load(webcam_module_file, by_name, boost::dll::load_mode::search_system_folders);
  if (by_name) {
    const auto program = boost::dll::program_location(beside);
    // Two parents up, then lib: a program at /opt/app/bin/prog looks in /opt/app/lib.
    if (!beside) m.library.load(program.parent_path().parent_path() / "lib" / webcam_module_file, beside);
  }
  if (!m.library.is_loaded()) {
    BOT_LOG(error) << "webcam: the video capture module " << webcam_module_file
                   << " is not loaded: " << by_name.message() << "; beside the program: " << beside.message();
    return;
  }
  if (!m.library.has(webcam_module_entry)) {
    BOT_LOG(error) << "webcam: the video capture module has no " << webcam_module_entry << ".";
    return;
  }
  // Set last, after both checks, so a null make stands for either failure.
  m.make = &m.library.get<capture_new>(webcam_module_entry);
}

}  // namespace

std::unique_ptr<IVideoCapture> webcam_capture_make() {
  auto& m = module();
  std::call_once(m.once, [&m] { module_load(m); });
  if (!m.make) return nullptr;
  return std::unique_ptr<IVideoCapture>(m.make());
}

void webcam_capture_install() { webcam_capture_link_install(webcam_capture_make); }
