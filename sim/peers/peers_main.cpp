// Runs the peers' stand-in until stdin closes or a signal arrives. Its first line of output is
// one JSON object naming the control port and each peer's port; scripts read the ports there.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <poll.h>
#include <unistd.h>

#include "peer_sim.h"

namespace {

// Builds one server from the command line, reports its ports and then idles until told to end.
// Scripts are applied in the order given, and the control listener opens after them, before the
// ready line is printed. The signal handler only sets the flag below, which the waiting loop
// tests. A bad option ends the program with 2, an exception from the server or a script with 1.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: kestrane-peer-sim [--script FILE]... [--control-port N] [--feeder-port N]\n"
               "  --script FILE     peers and scripts: {\"peers\": {name: {\"kind\", \"port\", \"routes\", \"settings\"}}};\n"
               "                    several are applied in order\n"
               "  --control-port N  the control listener's port (default: a free one)\n"
               "  --feeder-port N   without a script: the feeder controller's port (default: a free one)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> script_files;
  uint16_t control_port = 0;
  uint16_t feeder_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on, so the loop does not read an option's value as the next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--script")
      script_files.push_back(value());
    else if (a == "--control-port")
      control_port = static_cast<uint16_t>(std::atoi(value().c_str()));
    else if (a == "--feeder-port")
      feeder_port = static_cast<uint16_t>(std::atoi(value().c_str()));
    else {
      usage();
      return 2;
    }
  }

  try {
    peersim::server server;
    for (const auto& script_file : script_files) {
      std::ifstream in(script_file);
      if (!in) throw std::runtime_error("cannot read " + script_file);
      Json::Value script;
      Json::CharReaderBuilder builder;
      std::string errors;
      if (!Json::parseFromStream(builder, in, &script, &errors))
        throw std::runtime_error("bad script " + script_file + ": " + errors);
      // Adds the file's name to the message, as several scripts may be given.
      try {
        server.apply_json(script);
      } catch (const std::exception& e) {
        throw std::runtime_error(script_file + ": " + e.what());
      }
    }
    // Only this case uses feeder_port; with a script the option has no effect.
    if (script_files.empty()) {
      server.add_peer("feeder", "feeder", feeder_port);
    }
    server.start_control(control_port);

    // endl flushes, without which a reader on a pipe could wait for a line still held in the
    // buffer.
    std::cout << peersim::compact_json(server.ready_json()) << std::endl;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    char buffer[256];
    while (!stop_requested) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      // The timeout bounds the wait when a signal lands between the flag's test and poll; one
      // during poll makes it return -1, and the flag is tested again.
      if (poll(&p, 1, 200) > 0) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
      }
    }
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrane-peer-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
