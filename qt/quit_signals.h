#pragma once
// SIGINT and SIGTERM quit the event loop, as closing the window does: the handler writes the
// signal into a pipe that the GUI thread watches. The first restores the default action, so a
// second one ends the process at once. Installed once the application object exists; a signal
// that arrives before the loop runs is served as soon as it runs.
class QCoreApplication;

void quit_signals_install(QCoreApplication& app);
