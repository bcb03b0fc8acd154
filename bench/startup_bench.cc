// Start-up of the library as a host meets it: a fresh process calls
// y42_tidestore_Init and then its first data function, against a fresh
// process that opens a bare leveldb database and reads from it. Each
// iteration starts this program again as a child (start-up happens once per
// process), in a network namespace of its own so that nothing it serves or
// announces leaves it.
//
// Counters per run (averages over the iterations):
//   first_answer_ms  from the start of the child's main to its first answer
//                    (Init and one call; open and one read for the bare one)
//   peak_rss_MB      the child's peak resident memory
// The iteration time is the child's whole life, seen by this process.
//
//   startup_bench [--benchmark_...]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bare_leveldb.h"
#include "benchmark/benchmark.h"
#include "temp_dir.h"
#include "x/ref/services/tidestore/bridge/capi/tidestore_c.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kChildFlag = "--startup-child=";

// The peak resident memory of this process in kilobytes (VmHWM).
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The child's side: leaves the host's network, does the work of `mode`,
// prints "RESULT <microseconds> <peak kB>" and ends without tearing down.
[[noreturn]] void RunChild(std::string_view mode, Clock::time_point start) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::perror("unshare");
    _exit(3);
  }
  if (mode == "bare") {
    BareLeveldb db("startup-bench-bare");
    size_t n = 0;
    char* err = nullptr;
    char* v = leveldb_get(db.db(), db.ro(), "k", 1, &n, &err);
    if (err != nullptr) _exit(4);
    leveldb_free(v);
  } else if (mode == "init") {
    y42_tidestore_Init();
    y42_tidestore_Ids ids{};
    y42_tidestore_YError yerr{};
    y42_tidestore_ServiceListDatabases(&ids, &yerr);
    if (yerr.id.p != nullptr) _exit(4);
    y42_tidestore_FreeIds(&ids);
  } else {
    _exit(2);
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  std::printf("RESULT %lld %ld\n", static_cast<long long>(us), PeakRssKb());
  std::fflush(stdout);
  _exit(0);
}

struct ChildResult {
  bool ok = false;
  double first_answer_ms = 0;
  double peak_rss_mb = 0;
};

// Runs this program as a child in `mode` and reads its result line.
ChildResult Spawn(const char* self, const std::string& mode, const std::string& tmp) {
  ChildResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string flag = std::string(kChildFlag) + mode;
  char* argv[] = {const_cast<char*>(self), flag.data(), nullptr};
  // The library's data directory, nothing of the host's namespace and no
  // NTP server.
  std::vector<std::string> env_storage = {"TMPDIR=" + tmp, "Y42_NAMESPACE=/127.0.0.1:1",
                                          "Y42_TIDESTORE_NTP_HOST="};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0 && std::strncmp(*e, "Y42_", 4) != 0) envp.push_back(*e);
  }
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = out.find("RESULT ");
  long long us = 0;
  long kb = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos &&
      std::sscanf(out.c_str() + at, "RESULT %lld %ld", &us, &kb) == 2) {
    r.ok = true;
    r.first_answer_ms = static_cast<double>(us) / 1000.0;
    r.peak_rss_mb = static_cast<double>(kb) / 1024.0;
  }
  return r;
}

const char* g_self = nullptr;

void BM_StartUp(benchmark::State& state, const std::string& mode) {
  std::string tmp = MakeTempDir("startup-bench");
  double ms = 0;
  double mb = 0;
  for (auto _ : state) {
    ChildResult r = Spawn(g_self, mode, tmp);
    if (!r.ok) {
      state.SkipWithError(("the " + mode + " child failed").c_str());
      break;
    }
    ms += r.first_answer_ms;
    mb += r.peak_rss_mb;
  }
  std::filesystem::remove_all(tmp);
  state.counters["first_answer_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_MB"] = benchmark::Counter(mb, benchmark::Counter::kAvgIterations);
}

// The floor first, then the library, in one run.
BENCHMARK_CAPTURE(BM_StartUp, BareLeveldbOpen, std::string("bare"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_StartUp, TidestoreInit, std::string("init"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  if (argc == 2 && std::string_view(argv[1]).starts_with(kChildFlag)) {
    RunChild(std::string_view(argv[1]).substr(kChildFlag.size()), start);
  }
  g_self = "/proc/self/exe";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
