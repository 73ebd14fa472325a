#pragma once
// Held around the machine's uninitialisation pair, by the main program's shutdown on the GUI
// thread and by the user interface's uninitialisation task on a pool thread, so the two never
// run the pair at once; whichever comes second finds everything released already.
class QMutex;

QMutex& shutdown_mutex();
