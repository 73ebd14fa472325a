#pragma once
// The web cameras' video capture: the image library's video input lives in a module of its own
// (libkestrane-webcam.so, in the build's lib folder), loaded when the first web camera opens, so
// that a program without a web camera never loads the video input's libraries. The boot installs
// the loader; a test program that opens web cameras installs it itself.
#include <memory>
#include <string>

class IVideoCapture;

// The module's file name and its one entry point, `IVideoCapture* ()`: a new capture the caller
// owns.
inline constexpr const char* webcam_module_file = "libkestrane-webcam.so";
inline constexpr const char* webcam_module_entry = "kestrane_webcam_capture_new";

// Installs the loader as the web cameras' video capture (webcam_capture_link_install).
void webcam_capture_install();

// Loads the module once for the life of the process, by its plain name through the program's
// rpath (then LD_LIBRARY_PATH and the system folders), else from the lib folder beside the
// program's folder, and makes one capture. Null, with the loader's reason logged once as an
// error, when the module cannot be loaded.
std::unique_ptr<IVideoCapture> webcam_capture_make();
