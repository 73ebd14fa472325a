#pragma once
// The web cameras' video capture: the image library's video input, in a library of its own
// (machine_vision_video) so that only the programs that may open a web camera load it. The boot
// installs it; a test program that opens web cameras installs it itself.
void webcam_capture_install();
