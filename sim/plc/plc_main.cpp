// Runs the clamp PLC stand-in until stdin closes or a signal arrives. The first line of
// output is the path of the slave side: hand it to the program as fp0r_port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "plc_sim.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: kestrane-plc-sim [--relay] [--echo] [--delay MS] [--silent] [--short]\n"
               "                        [--chunked MS] [--error CODE]\n"
               "  --relay      one-byte relay codes instead of text commands\n"
               "  --echo       relay mode: send every received code back\n"
               "  --delay MS   answer MS milliseconds late\n"
               "  --silent     never answer\n"
               "  --short      answer 8 characters only\n"
               "  --chunked MS answer in two pieces (5 and 4 characters) MS apart\n"
               "  --error CODE answer every command with the error CODE (two digits)\n"
               "The faults plc-silent, plc-deaf and plc-stray switch on while their file exists in the\n"
               "folder that KESTRANE_SIM_FAULTS names.\n");
}

}  // namespace

int main(int argc, char** argv) {
  plcsim::mode m = plcsim::mode::text;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--relay") == 0) m = plcsim::mode::relay;

  plcsim::plc_stand_in plc(m);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--relay") {
    } else if (a == "--echo") {
      plc.set_echo(true);
    } else if (a == "--delay") {
      plc.set_delay(std::chrono::milliseconds(std::atoi(value().c_str())));
    } else if (a == "--silent") {
      plc.set_silent(true);
    } else if (a == "--short") {
      plc.set_short_answer(true);
    } else if (a == "--chunked") {
      plc.set_chunked(true, std::chrono::milliseconds(std::atoi(value().c_str())));
    } else if (a == "--error") {
      plc.set_error_answer(value());
    } else {
      usage();
      return 2;
    }
  }

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("%s\n", plc.slave_path().c_str());
  std::fflush(stdout);

  // Stay up while stdin is open, so a parent that dies takes the stand-in with it.
  while (!stop_requested) {
    pollfd in{0, POLLIN, 0};
    int r = ::poll(&in, 1, 200);
    if (r > 0) {
      char buf[64];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  return 0;
}
