#pragma once
// The machine-level sequences the user interface runs as background tasks: bring the machine up,
// probe home, dock and tear down; the two start scripts and the notifications of an
// initialisation.
#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>

void qubel_init();
void qubel_probe_home();
void _probe_home_();
void qubel_prepare_uninit();
void qubel_uninit();
// The pair qubel_prepare_uninit then qubel_uninit as one machine operation (the interface's
// uninitialisation task and the main program's shutdown call it inside the shutdown mutex).
void qubel_uninit_pair();
// The interface's "Homing": the camera over the head's zero position, when a head exists.
void qubel_direct_home();

boost::filesystem::path start_script_path();
boost::filesystem::path machine_script_path();

boost::signals2::signal<void()>& qubel_init_begin_signal();
boost::signals2::signal<void()>& qubel_init_end_signal();
