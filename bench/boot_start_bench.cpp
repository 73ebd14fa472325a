// The real program's start and footprint, headless, against stand-ins that are already up: run
// under the launcher, which starts them and sets the program's environment,
//
//   tools/launch BUILD BUILD/bin/boot_bench --benchmark_filter=ProgramStart
//
// Three starts of BUILD/bin/$MODEL (default tq05a), each in a fresh work folder, each ended with
// SIGTERM; the API listens on `api_serving_address` when set, else on a free port of 127.0.0.1.
// Prints the median of each as lines:
//   start_to_api_ms=  from the process start until "/hello" answers
//   idle_rss_mb=      the resident memory once it has settled (the page loaded, the start's
//                     work done: under a quarter megabyte of change in three seconds)
//   loaded_rss_mb=    the resident memory after a burst of queries and bad requests (an
//                     hour's worth of a host's polling), settled again
// Use a Release or RelWithDebInfo build without sanitizers for figures worth comparing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/dll/runtime_symbol_info.hpp>
#include <boost/filesystem/operations.hpp>

extern char** environ;

// Its own namespace: the area's benchmark files are compiled as one source.
namespace boot_start_bench {

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

// The API's port: that of `api_serving_address` ("<host>:<port>") when set; else a port of
// 127.0.0.1 that nothing holds, handed to the program the same way, so that a program already
// serving the default port does not stop the benchmark.
uint16_t api_port() {
  static const uint16_t port = [] {
    const char* address = std::getenv("api_serving_address");
    const char* colon = address ? std::strrchr(address, ':') : nullptr;
    if (colon) return static_cast<uint16_t>(std::atoi(colon + 1));
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t free_port = 8081;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      free_port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
    ::setenv("api_serving_address", ("127.0.0.1:" + std::to_string(free_port)).c_str(), 1);
    return free_port;
  }();
  return port;
}

// One request on a connection of its own; the status line's code, or nothing when no answer came.
std::optional<int> http_status(uint16_t port, const std::string& request) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<int> status;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
    if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() > 12) status = std::atoi(answer.c_str() + 9);
  }
  ::close(s);
  return status;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The resident memory once it changed by under a quarter megabyte in three seconds (at most a
// minute's wait).
double settled_rss_mb(pid_t pid) {
  std::vector<double> samples;
  const auto deadline = clock_type::now() + std::chrono::seconds(60);
  while (alive(pid) && clock_type::now() < deadline) {
    samples.push_back(rss_mb(pid));
    if (samples.size() > 12) {
      const auto last = samples.end() - 13;
      const auto [low, high] = std::minmax_element(last, samples.end());
      if (*high - *low < 0.25) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return samples.empty() ? 0 : samples.back();
}

struct start_figures {
  bool busy = false;  // the API's port was taken before the start
  double start_to_api_ms = -1;
  double idle_rss_mb = 0;
  double loaded_rss_mb = 0;
};

start_figures start_once(const fs::path& program) {
  const fs::path work = fs::temp_directory_path() / fs::unique_path("boot-start-bench-%%%%-%%%%");
  fs::create_directories(work / "tmp");
  fs::create_directories(work / "data");
  const uint16_t port = api_port();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("TMPDIR=", 0) != 0 && v.rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(v);
  }
  env.push_back("TMPDIR=" + (work / "tmp").string());
  env.push_back("XDG_DATA_HOME=" + (work / "data").string());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (work / "program.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  start_figures f;
  // Another program's answers would be taken for this one's.
  if (http_status(port, get("/hello"))) {
    f.busy = true;
    return f;
  }
  pid_t pid = -1;
  const auto started = clock_type::now();
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return f;
  const auto deadline = started + std::chrono::seconds(60);
  while (alive(pid) && clock_type::now() < deadline) {
    if (http_status(port, get("/hello")) == 200) {
      f.start_to_api_ms = std::chrono::duration<double, std::milli>(clock_type::now() - started).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (f.start_to_api_ms >= 0) {
    f.idle_rss_mb = settled_rss_mb(pid);
    // A host's polling and its mistakes: known queries, an unknown query and route, bad
    // parameters, a request that is no HTTP.
    const std::string requests[] = {
        get("/hello"),
        get("/api/v3/json/query/machine_busyp"),
        get("/api/v3/json/query/machine_last_error"),
        get("/api/v3/json/query/no_such_query"),
        get("/no/such/route"),
        get("/api/v3/json/query/statistics_days?start=yesterday&stop=x"),
        "NOT HTTP AT ALL\r\n\r\n",
    };
    for (int i = 0; i < 3000 && alive(pid); ++i)
      for (const auto& r : requests) http_status(port, r);
    f.loaded_rss_mb = settled_rss_mb(pid);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(work);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ProgramStart(benchmark::State& state) {
  if (!std::getenv("ksng_uri")) {
    state.SkipWithError("run under tools/launch BUILD: the stand-ins are not up");
    for (auto _ : state) {
    }
    return;
  }
  const char* model = std::getenv("MODEL");
  const fs::path program = boost::dll::program_location().parent_path() / (model ? model : "tq05a");
  std::vector<double> api_ms, idle_mb, loaded_mb;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      const auto f = start_once(program);
      if (f.busy) {
        state.SkipWithError(("something already answers on the API's port " + std::to_string(api_port())).c_str());
        return;
      }
      if (f.start_to_api_ms < 0) {
        state.SkipWithError(("the program did not answer /hello: " + program.string()).c_str());
        return;
      }
      api_ms.push_back(f.start_to_api_ms);
      idle_mb.push_back(f.idle_rss_mb);
      loaded_mb.push_back(f.loaded_rss_mb);
      std::printf("start %d: start_to_api_ms=%.1f idle_rss_mb=%.1f loaded_rss_mb=%.1f\n", run + 1,
                  f.start_to_api_ms, f.idle_rss_mb, f.loaded_rss_mb);
    }
  }
  std::printf("start_to_api_ms=%.1f\n", median(api_ms));
  std::printf("idle_rss_mb=%.1f\n", median(idle_mb));
  std::printf("loaded_rss_mb=%.1f\n", median(loaded_mb));
}
BENCHMARK(BM_ProgramStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace boot_start_bench
