/*
 * Serves a process's command line, named profiles, CPU recordings and symbol names over RPC: the
 * service methods check requests and convert errors while a Profiler does the work. A named
 * profile is built as one string and handed to a sink that sends it on the call's stream. A CPU
 * recording goes through a temporary file: starting creates it, the call then waits for its time
 * or for the caller to leave, and stopping reads the file back and streams it in pieces. One lock
 * guards the recording's state, since services share one process-wide profiler by default.
 */
#include "x/ref/services/internal/perfscopelib/perfscope.h"

#include <dirent.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/fmt.h"
#include "base/mutex.h"
#include "base/stack.h"
#include "base/time.h"
#include "x/ref/lib/flags/flags.h"
#include "x/ref/lib/stats/sysstats/heap.h"
#include "y42/context/context.h"
#include "y42/rpc/reflect.h"

namespace x::ref::services::internal::perfscopelib {

namespace context = y42::context;
namespace perfscope = y42::services::perfscope;
namespace rpc = y42::rpc;
namespace sysstats = ::x::ref::lib::stats::sysstats;
namespace yerror = y42::yerror;

namespace {
constexpr yerror::Package kPkg{"yx/x/ref/services/internal/perfscopelib"};
constexpr int32_t kMaxSeconds = 3600;
constexpr size_t kPiece = 64 * 1024;
}  // namespace

const yerror::ErrorDef<std::string> errNoProfile{kPkg, "errNoProfile", yerror::NoRetry,
                                                 "{1:}{2:} profile does not exist{:_}"};
const yerror::ErrorDef<int32_t> errInvalidSeconds{kPkg, "errInvalidSeconds", yerror::NoRetry,
                                                  "{1:}{2:} invalid number of seconds{:_}"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    yerror::RegisterAll({&errNoProfile, &errInvalidSeconds});
    perfscope::Init();
  });
}

namespace {

// Reads to the end of input instead of asking for a size, which matters because files under /proc
// report a size of 0. A file that cannot be opened gives "".
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

namespace {

class processProfiler final : public Profiler {
 public:
  std::vector<std::string> Profiles() const override { return {"heap", "threads"}; }

  // The result has two levels: nullopt means the name is unknown, while a present but empty error
  // means the profile was written.
  std::optional<base::Error> WriteProfile(const std::string& name, int32_t debug,
                                          const ByteSink& sink) const override {
    if (name == "heap") return sink(heapProfile(debug));
    if (name == "threads") return sink(threadsProfile(debug));
    return std::nullopt;
  }

  base::Error StartCPUProfile(ByteSink sink) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    ProfilerState st{};
    ProfilerGetCurrentState(&st);
    // running_ covers a recording made through this object; st.enabled also catches one started
    // elsewhere in the process, which must not be disturbed.
    if (running_ || st.enabled) return base::NewError("cpu profiling already in use");
    std::string dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    std::string path = dir + "/cpuprofile-XXXXXX";
    // mkstemp replaces the X's in place, so path holds the real name afterwards. The descriptor is
    // closed at once because the profiler is given the file by name.
    int fd = mkstemp(path.data());
    if (fd < 0) return base::NewError("cpu profile: cannot make a temporary file");
    close(fd);
    if (ProfilerStart(path.c_str()) == 0) {
      unlink(path.c_str());
      return base::NewError("cpu profile: the profiler did not start");
    }
    running_ = true;
    path_ = std::move(path);
    sink_ = std::move(sink);
    return base::Error();
  }

  void StopCPUProfile() override EXCLUDES(mu_) {
    // The lock stays held while the pieces are sent, so a start made meanwhile waits for delivery
    // to finish instead of replacing path_ and sink_ under the loop.
    base::MutexLock l(&mu_);
    if (!running_) return;
    ProfilerStop();  // flushes the samples to the file
    std::string data = readFile(path_);
    // Removed before sending, so a loop that ends early leaves no file behind. For 150000 bytes
    // the loop sends pieces of 65536, 65536 and 18928.
    unlink(path_.c_str());
    // Send failures are not reported: the caller may have gone away.
    for (size_t off = 0; off < data.size(); off += kPiece) {
      if (sink_(std::string_view(data).substr(off, kPiece))) break;
    }
    running_ = false;
    // The sink may refer to the stream of the call being finished, so it must not be kept beyond
    // it.
    sink_ = nullptr;
    path_.clear();
  }

  std::optional<std::string> FunctionName(uint64_t pc) const override {
    if (pc == 0) return std::nullopt;
    // ResolvePC looks one byte back, as for a return address.
    base::Frame f = base::ResolvePC(static_cast<uintptr_t>(pc) + 1);
    if (f.function.empty() || f.function == "?") return std::nullopt;
    return f.function;
  }

 private:
  // The allocator's figures (0 where it keeps none): compact, its name
  // then the bytes allocated, active, taken from the system and resident.
  static std::string heapProfile(int32_t debug) {
    const sysstats::HeapFigures h = sysstats::ReadHeap();
    auto n = [](uint64_t v) { return static_cast<int64_t>(v); };
    if (debug <= 0) {
      return base::Sprintf("heap %s %d %d %d %d\n", std::string(h.allocator), n(h.allocated),
                           n(h.active), n(h.system), n(h.resident));
    }
    return base::Sprintf(
        "# heap of %s\n# allocated (held by the program): %d\n# active: %d\n"
        "# from the system: %d\n# idle: %d\n# released: %d\n# resident: %d\n"
        "# allocator's own: %d\n# from the system in all, its own included: %d\n"
        "# allocations: %d\n# frees: %d\n# arenas: %d\n",
        std::string(h.allocator), n(h.allocated), n(h.active), n(h.system), n(h.idle),
        n(h.released), n(h.resident), n(h.metadata), n(h.obtained), n(h.mallocs), n(h.frees),
        n(h.arenas));
  }

  static std::string threadsProfile(int32_t debug) {
    std::vector<std::pair<int64_t, std::string>> threads;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread may exit between the listing and this read; its name is then empty, but it
        // still counts.
        std::string comm = readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        threads.emplace_back(std::atoll(e->d_name), comm);
      }
      closedir(d);
    }
    std::sort(threads.begin(), threads.end());
    std::string out = base::Sprintf("threads %d\n", static_cast<int64_t>(threads.size()));
    if (debug > 0) {
      for (const auto& [tid, comm] : threads) out += base::Sprintf("# %d %s\n", tid, comm);
    }
    return out;
  }

  base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::string path_ GUARDED_BY(mu_);
  ByteSink sink_ GUARDED_BY(mu_);
};

// A sink that sends each piece as one stream item.
ByteSink streamWriter(rpc::Sender<y42::ydl::Bytes>& s) {
  // Captures the stream by reference, so the sink must not be used after the call that owns the
  // stream.
  return [&s](std::string_view piece) { return s.Send(y42::ydl::Bytes(piece)); };
}

}  // namespace

Profiler& ProcessProfiler() {
  // Allocated and never freed, so it stays usable while other statics are destroyed at exit.
  static auto* p = new processProfiler;
  return *p;
}

base::Result<std::vector<std::string>> perfscopeService::CmdLine(const context::Ptr&,
                                                                 const rpc::ServerCall&) {
  return ::x::ref::lib::flags::HideSecretArgs(::x::ref::lib::flags::ProcessArgs());
}

base::Result<std::vector<std::string>> perfscopeService::Profiles(const context::Ptr&,
                                                                  const rpc::ServerCall&) {
  std::vector<std::string> names = prof_->Profiles();
  std::sort(names.begin(), names.end());
  return names;
}

base::Error perfscopeService::Profile(const context::Ptr& ctx,
                                      perfscope::PerfscopeProfileServerCall& call,
                                      const std::string& name, const int32_t& debug) {
  std::optional<base::Error> err =
      prof_->WriteProfile(name, debug, streamWriter(call.SendStream()));
  if (!err) return yerror::New(errNoProfile, ctx, name);
  if (*err) return yerror::Convert(yerror::ErrUnknown, ctx, *err);
  return base::Error();
}

base::Error perfscopeService::CpuProfile(const context::Ptr& ctx,
                                         perfscope::PerfscopeCpuProfileServerCall& call,
                                         const int32_t& seconds) {
  if (seconds < 1 || seconds > kMaxSeconds) return yerror::New(errInvalidSeconds, ctx, seconds);
  if (base::Error err = prof_->StartCPUProfile(streamWriter(call.SendStream()))) {
    return yerror::Convert(yerror::ErrUnknown, ctx, err);
  }
  // A caller that goes away ends the recording: nobody would read the rest.
  base::Duration d = seconds * base::Second;
  // Without a context there is no caller to watch, so the wait below uses a fresh signal that
  // nothing fires and lasts the full time.
  base::SignalPtr done = ctx != nullptr ? ctx->Done() : nullptr;
  if (done != nullptr) {
    (void)done->WaitFor(d);
  } else {
    base::NewSignal()->WaitFor(d);
  }
  // Reached whether the time ran out or the caller left, so a started recording is stopped and the
  // samples gathered so far are sent. The call reports success even when that sending fails.
  prof_->StopCPUProfile();
  return base::Error();
}

base::Result<std::vector<std::string>> perfscopeService::Symbol(
    const context::Ptr&, const rpc::ServerCall&, const std::vector<uint64_t>& programCounters) {
  std::vector<std::string> names;
  names.reserve(programCounters.size());
  // Keeps one name per counter, in order, with "" for an unknown one, so the caller can match them
  // by index: a counter of 0 in first place gives "" in first place.
  for (uint64_t pc : programCounters) names.push_back(prof_->FunctionName(pc).value_or(""));
  return names;
}

rpc::Object NewPerfscopeService() {
  Init();
  return rpc::ObjectOf(perfscope::PerfscopeServer(std::make_shared<perfscopeService>()));
}

}  // namespace x::ref::services::internal::perfscopelib
