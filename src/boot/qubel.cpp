#include "boot/qubel.h"

#include <stdexcept>

// Placeholder bodies until the sequences are written.
namespace {
[[noreturn]] void not_yet() { throw std::logic_error("machine sequences not built yet"); }
}  // namespace

void qubel_init() { not_yet(); }
void qubel_probe_home() { not_yet(); }
void _probe_home_() { not_yet(); }
void qubel_prepare_uninit() { not_yet(); }
void qubel_uninit() { not_yet(); }
void qubel_uninit_pair() { not_yet(); }
void qubel_direct_home() { not_yet(); }
boost::filesystem::path start_script_path() { not_yet(); }
boost::filesystem::path machine_script_path() { not_yet(); }

boost::signals2::signal<void()>& qubel_init_begin_signal() {
  static boost::signals2::signal<void()> s;
  return s;
}
boost::signals2::signal<void()>& qubel_init_end_signal() {
  static boost::signals2::signal<void()> s;
  return s;
}
