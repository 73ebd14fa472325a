/*
 * Carries a signal from its handler to the GUI thread through a pipe, where a notifier's slot logs
 * it and quits the application.
 */
#include "quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "core/debug.h"

namespace {

int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int number) {
  // write may change errno, which the interrupted code may still have to read.
  const int saved = errno;
  const char byte = static_cast<char>(number);
  [[maybe_unused]] const auto written = ::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void quit_signals_install(QCoreApplication& app) {
  if (quit_pipe[0] >= 0) return;
  // Without a pipe the signals keep their present actions.
  if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char byte = 0;
    // The read end does not block, so an empty pipe ends the loop.
    while (::read(quit_pipe[0], &byte, 1) == 1) {
      BOT_LOG(info) << "signal " << static_cast<int>(byte) << ": quitting.";
    }
    app.quit();
  });
  // Installed last, so the handler finds the pipe open.
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}
