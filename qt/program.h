#pragma once
// The whole life of the machine program on the GUI thread: one instance, the boot, the Qt log,
// the user interface, the event loop and the ordered shutdown. Returns the exit code.
int program_run(int argc, char** argv);
