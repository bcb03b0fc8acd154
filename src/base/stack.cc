#include "base/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

// The frame walk reads saved frame pointers and return addresses of frames
// that the sanitizers consider out of bounds for this function.
#define BASE_STACK_NO_SANITIZE __attribute__((no_sanitize("address", "thread")))

namespace base {

namespace {

// ---------------------------------------------------------------------------
// Capture.

struct StackBounds {
  uintptr_t lo;
  uintptr_t hi;
};

thread_local bool tls_bounds_known = false;
thread_local StackBounds tls_bounds = {0, 0};

StackBounds ThreadStackBounds() {
  if (!tls_bounds_known) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    tls_bounds = {reinterpret_cast<uintptr_t>(addr), reinterpret_cast<uintptr_t>(addr) + size};
    tls_bounds_known = true;
  }
  return tls_bounds;
}

// The executable code of the module that holds this file. Our code keeps
// frame pointers; return addresses outside it lead into code that may not,
// past which the frame chain is not to be trusted.
struct CodeRange {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
};

CodeRange FindOwnCode() {
  CodeRange range;
  auto probe = reinterpret_cast<uintptr_t>(&FindOwnCode);
  struct Search {
    uintptr_t probe;
    CodeRange* out;
  } search{probe, &range};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          uintptr_t hi = lo + ph.p_memsz;
          if (s->probe >= lo && s->probe < hi) {
            *s->out = {lo, hi};
            return 1;
          }
        }
        return 0;
      },
      &search);
  return range;
}

const CodeRange& OwnCode() {
  static const CodeRange range = FindOwnCode();
  return range;
}

// ---------------------------------------------------------------------------
// Symbolization.

// Removes the parameter list, trailing qualifiers and clone suffixes of a
// demangled name, and the return type that template functions carry:
// "void ns::F<int>(int) const [clone .cold]" becomes "ns::F<int>".
std::string ShortName(std::string name) {
  // ABI tags ("[abi:cxx11]") only distinguish symbols.
  for (size_t tag = name.find("[abi:"); tag != std::string::npos; tag = name.find("[abi:", tag)) {
    size_t end = name.find(']', tag);
    if (end == std::string::npos) break;
    name.erase(tag, end + 1 - tag);
  }
  for (;;) {
    size_t clone = name.rfind(" [clone ");
    if (clone == std::string::npos || name.back() != ']') break;
    name.resize(clone);
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (name.size() > q.size() && name.ends_with(q)) {
        name.resize(name.size() - q.size());
        again = true;
      }
    }
  }
  if (!name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') {
        ++depth;
      } else if (name[i] == '(' && --depth == 0) {
        // "(anonymous namespace)" alone is not a parameter list.
        if (i > 0) name.resize(i);
        break;
      }
    }
  }
  // A top-level blank before the name proper ends the return type. Blanks in
  // an operator's name ("operator new", "operator bool") are not searched.
  size_t end = name.size();
  for (size_t pos = name.find("operator"); pos != std::string::npos;
       pos = name.find("operator", pos + 1)) {
    if (pos == 0 || name[pos - 1] == ':' || name[pos - 1] == ' ') {
      end = pos;
      break;
    }
  }
  int depth = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < end; ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == '>' || c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      cut = i;
    }
  }
  if (cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

std::string Demangle(std::string symbol) {
  // Symbol versions ("f@@VERS_1.2") are not part of the name.
  size_t at = symbol.find('@');
  if (at != std::string::npos && at > 0) symbol.resize(at);
  int status = 0;
  char* out = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    // A C name: compiler clones ("f.part.0", "f.cold") are the function f.
    size_t dot = symbol.find('.');
    if (dot != std::string::npos && dot > 0) symbol.resize(dot);
    return symbol;
  }
  std::string name = ShortName(out);
  std::free(out);
  return name;
}

// Resolves code addresses with the debug information of the running process.
// Created once, never destroyed.
class Symbolizer {
 public:
  Frame Resolve(uintptr_t pc) EXCLUDES(cache_mu_, dwfl_mu_) {
    {
      ReaderLock lock(cache_mu_);
      auto it = cache_.find(pc);
      if (it != cache_.end()) return it->second;
    }
    Frame f = Lookup(pc);
    WriterLock lock(cache_mu_);
    // Code addresses are finite; the cap only guards against a flood of
    // bogus ones from a damaged stack.
    if (cache_.size() < kMaxCached) cache_.emplace(pc, f);
    return f;
  }

 private:
  static constexpr size_t kMaxCached = 1 << 17;
  static constexpr int kMaxRefreshes = 64;

  Frame Lookup(uintptr_t pc) EXCLUDES(dwfl_mu_) {
    Frame f{"?", "?", 0};
    if (pc == 0) return f;
    // A return address follows the call; the call is one byte earlier.
    Dwarf_Addr addr = pc - 1;
    MutexLock lock(dwfl_mu_);
    if (dwfl_ == nullptr && !Open()) return f;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, addr);
    if (mod == nullptr && refreshes_ < kMaxRefreshes) {
      // A library loaded since the last report.
      ++refreshes_;
      Report();
      mod = dwfl_addrmodule(dwfl_, addr);
    }
    if (mod == nullptr) return f;
    GElf_Off offset;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, addr, &offset, &sym, nullptr, nullptr, nullptr);
    if (name != nullptr && *name != '\0') f.function = Demangle(name);
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, addr)) {
      int lineno = 0;
      const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
      if (file != nullptr) {
        f.file = file;
        f.line = lineno;
      }
    } else {
      LineFromUnitRanges(mod, addr, &f);
    }
    return f;
  }

  struct UnitRange {
    Dwarf_Addr lo;
    Dwarf_Addr hi;
    Dwarf_Off unit;  // offset of the compilation unit's DIE
  };

  // The address lookup of libdw needs .debug_aranges, which some compilers
  // leave out; this finds the unit from the units' own address ranges.
  void LineFromUnitRanges(Dwfl_Module* mod, Dwarf_Addr addr, Frame* f) REQUIRES(dwfl_mu_) {
    Dwarf_Addr bias = 0;
    Dwarf* dw = dwfl_module_getdwarf(mod, &bias);
    if (dw == nullptr) return;
    auto [it, fresh] = unit_ranges_.try_emplace(mod);
    std::vector<UnitRange>& ranges = it->second;
    if (fresh) {
      Dwarf_CU* cu = nullptr;
      Dwarf_CU* next = nullptr;
      Dwarf_Half version;
      uint8_t unit_type;
      Dwarf_Die cudie;
      while (dwarf_get_units(dw, cu, &next, &version, &unit_type, &cudie, nullptr) == 0) {
        cu = next;
        if (unit_type != DW_UT_compile && unit_type != DW_UT_partial) continue;
        Dwarf_Addr base, start, end;
        for (ptrdiff_t off = 0; (off = dwarf_ranges(&cudie, off, &base, &start, &end)) > 0;) {
          if (start < end) ranges.push_back({start, end, dwarf_dieoffset(&cudie)});
        }
      }
      std::sort(ranges.begin(), ranges.end(),
                [](const UnitRange& a, const UnitRange& b) { return a.lo < b.lo; });
    }
    Dwarf_Addr a = addr - bias;
    auto after = std::upper_bound(ranges.begin(), ranges.end(), a,
                                  [](Dwarf_Addr x, const UnitRange& r) { return x < r.lo; });
    if (after == ranges.begin()) return;
    const UnitRange& r = *(after - 1);
    if (a >= r.hi) return;
    Dwarf_Die cudie;
    if (dwarf_offdie(dw, r.unit, &cudie) == nullptr) return;
    Dwarf_Line* line = dwarf_getsrc_die(&cudie, a);
    if (line == nullptr) return;
    const char* file = dwarf_linesrc(line, nullptr, nullptr);
    int lineno = 0;
    if (file == nullptr || dwarf_lineno(line, &lineno) != 0) return;
    f->file = file;
    f->line = lineno;
  }

  bool Open() REQUIRES(dwfl_mu_) {
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = &debuginfo_path,
    };
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return false;
    Report();
    return true;
  }

  void Report() REQUIRES(dwfl_mu_) {
    // Modules may go away in a new report.
    unit_ranges_.clear();
    dwfl_report_begin(dwfl_);
    dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  // Lock order: dwfl_mu_ and cache_mu_ are never held together.
  SharedMutex cache_mu_;
  std::unordered_map<uintptr_t, Frame> cache_ GUARDED_BY(cache_mu_);

  // libdw is not thread-safe: one lookup at a time.
  Mutex dwfl_mu_;
  Dwfl* dwfl_ GUARDED_BY(dwfl_mu_) = nullptr;  // never ended
  int refreshes_ GUARDED_BY(dwfl_mu_) = 0;
  std::unordered_map<Dwfl_Module*, std::vector<UnitRange>> unit_ranges_ GUARDED_BY(dwfl_mu_);
};

Symbolizer& TheSymbolizer() {
  static Symbolizer* const s = new Symbolizer();
  return *s;
}

// ---------------------------------------------------------------------------
// Text dumps.

pid_t GetTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void AppendThreadHeader(std::string* out, pid_t tid) {
  *out += "thread ";
  *out += std::to_string(tid);
  *out += " [";
  *out += ThreadName(tid);
  *out += "]:\n";
}

void AppendFrames(std::string* out, const uintptr_t* pcs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Frame f = ResolvePC(pcs[i]);
    *out += f.function;
    *out += "\n\t";
    *out += f.file;
    *out += ':';
    *out += std::to_string(f.line);
    *out += '\n';
  }
}

// All-threads dumps: the dumping thread signals every other thread, whose
// handler records its own stack into a slot of a static table. The table is
// never freed, so a handler that runs late (after the dumper gave up on it)
// writes only into memory that stays valid, and a slot's state word decides
// who owns its data at each moment.
constexpr int kDumpSignalOffset = 3;  // from SIGRTMAX
constexpr int kMaxDumpThreads = 1024;
constexpr int kMaxDumpFrames = 100;

enum SlotState : int { kIdle, kWaiting, kWriting, kDone, kAbandoned };

struct DumpSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<int> state{kIdle};
  // Written by the handler between kWriting and kDone, read by the dumper
  // after it saw kDone.
  int n = 0;
  void* pcs[kMaxDumpFrames];
};

DumpSlot* DumpSlots() {
  static DumpSlot* const slots = new DumpSlot[kMaxDumpThreads];
  return slots;
}

std::atomic<DumpSlot*> g_dump_slots{nullptr};

uintptr_t InterruptedPC(void* ucontext) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.pc);
#else
  (void)ucontext;
  return 0;
#endif
}

// Async-signal-safe apart from the unwinder behind backtrace, which the
// dumper loads before sending any signal.
void DumpSignalHandler(int, siginfo_t* info, void* ucontext) {
  if (info->si_code != SI_TKILL || info->si_pid != getpid()) return;
  DumpSlot* slots = g_dump_slots.load(std::memory_order_acquire);
  if (slots == nullptr) return;
  int saved_errno = errno;
  pid_t me = GetTid();
  for (int i = 0; i < kMaxDumpThreads; ++i) {
    DumpSlot& s = slots[i];
    if (s.tid.load(std::memory_order_acquire) != me) continue;
    int expected = kWaiting;
    if (!s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) continue;
    if (s.tid.load(std::memory_order_acquire) != me) {
      // The slot was handed to another thread under our feet.
      s.state.store(kWaiting, std::memory_order_release);
      continue;
    }
    int n = backtrace(s.pcs, kMaxDumpFrames);
    // Leave out the handler and the signal trampoline: start at the
    // interrupted instruction when the unwinder reports it, else (a handler
    // run later by a sanitizer's runtime) at the handler's caller.
    uintptr_t ip = InterruptedPC(ucontext);
    uintptr_t into_caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    int first = -1;
    for (int k = 0; k < n && first < 0; ++k) {
      if (ip != 0 && reinterpret_cast<uintptr_t>(s.pcs[k]) == ip) {
        first = k;
        // Resolution looks one byte back, for return addresses.
        s.pcs[k] = reinterpret_cast<void*>(ip + 1);
      }
    }
    for (int k = 0; k < n && first < 0; ++k) {
      if (reinterpret_cast<uintptr_t>(s.pcs[k]) == into_caller) first = k;
    }
    if (first < 0) first = 0;
    std::memmove(s.pcs, s.pcs + first, sizeof(void*) * (n - first));
    s.n = n - first;
    s.state.store(kDone, std::memory_order_release);
    break;
  }
  errno = saved_errno;
}

void InstallDumpHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Load the unwinder outside signal context.
    void* warm[4];
    backtrace(warm, 4);
    g_dump_slots.store(DumpSlots(), std::memory_order_release);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = DumpSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // The handler stays installed: a late signal must never meet the
    // default action, which would end the process.
    sigaction(SIGRTMAX - kDumpSignalOffset, &sa, nullptr);
  });
}

std::vector<pid_t> OtherThreads() {
  std::vector<pid_t> tids;
  pid_t me = GetTid();
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0 || tid == me) continue;
    tids.push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  return tids;
}

// Whether the thread's signal mask blocks sig, from /proc: such a thread
// cannot answer, so it is not waited for.
bool BlocksSignal(pid_t tid, int sig) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("SigBlk:")) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return sig >= 1 && sig <= 64 && (mask >> (sig - 1)) & 1;
  }
  return false;
}

std::atomic<bool> g_skip_blocked{true};

void SleepBriefly() {
  struct timespec ts = {0, 200 * 1000};
  nanosleep(&ts, nullptr);
}

int64_t MonotonicMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One dump at a time.
Mutex& DumpMutex() {
  static Mutex* const mu = new Mutex();
  return *mu;
}

}  // namespace

[[gnu::noinline]] BASE_STACK_NO_SANITIZE PCs CaptureStack(int skip, int max) {
  PCs pcs;
  if (max <= 0) return pcs;
  if (skip < 0) skip = 0;
  // No stack is deeper than this; the bound keeps the frame counts below
  // from overflowing whatever depth a caller asks for.
  constexpr int kMaxSkip = 1 << 20;
  if (skip > kMaxSkip) skip = kMaxSkip;
  pcs.reserve(static_cast<size_t>(max));
  // Fast path: follow the frame-pointer chain. Each frame holds the caller's
  // frame pointer and then the return address into the caller. The first
  // return address leads into our caller, which is never reported. The chain
  // is exact through our own code, which keeps frame pointers, and is left
  // at the first return into other code (system libraries may use the frame
  // register for anything). The walk answers only when it fills `max`
  // entries, as the short captures of call sites do.
  StackBounds b = ThreadStackBounds();
  const CodeRange& own = OwnCode();
  if (b.hi != 0) {
    int to_skip = skip + 1;
    uintptr_t fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    while (pcs.size() < static_cast<size_t>(max)) {
      if (fp < b.lo || fp % sizeof(uintptr_t) != 0 || fp > b.hi - 2 * sizeof(uintptr_t)) break;
      const uintptr_t* frame = reinterpret_cast<const uintptr_t*>(fp);
      uintptr_t next = frame[0];
      uintptr_t ret = frame[1];
      if (ret == 0) break;
      if (to_skip > 0) {
        --to_skip;
      } else {
        pcs.push_back(ret);
      }
      // The frame of other code cannot be read; outer frames lie higher.
      if (ret < own.lo || ret >= own.hi || next <= fp) break;
      fp = next;
    }
    if (pcs.size() == static_cast<size_t>(max)) return pcs;
  }
  // Slow path: the unwinder, from the call frame information of every
  // module. Its first entries are in the unwinding code and CaptureStack
  // (how many depends on the build), then comes our caller: find the return
  // address into it and skip from there. Should the unwinder fail, the
  // frame-pointer walk's partial answer stands.
  constexpr size_t kLead = 8;
  constexpr int kMaxEntries = 1 << 16;
  if (skip > kMaxEntries || max > kMaxEntries - skip) return pcs;
  const uintptr_t into_caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  std::vector<void*> buf(kLead + static_cast<size_t>(skip) + static_cast<size_t>(max));
  int n = backtrace(buf.data(), static_cast<int>(buf.size()));
  for (int k = 0; k < n && k < static_cast<int>(kLead); ++k) {
    if (reinterpret_cast<uintptr_t>(buf[k]) != into_caller) continue;
    pcs.clear();
    for (int i = k + 1 + skip; i < n && pcs.size() < static_cast<size_t>(max); ++i) {
      pcs.push_back(reinterpret_cast<uintptr_t>(buf[i]));
    }
    break;
  }
  return pcs;
}

Frame ResolvePC(uintptr_t pc) { return TheSymbolizer().Resolve(pc); }

[[gnu::noinline]] Frame CallerFrame(int skip) {
  if (skip < 0) skip = 0;
  if (skip > (1 << 20)) skip = 1 << 20;
  // One more frame: CallerFrame stands between CaptureStack and the function
  // whose caller is wanted.
  PCs pcs = CaptureStack(skip + 1, 1);
  if (pcs.empty()) return Frame{"?", "?", 0};
  return ResolvePC(pcs[0]);
}

[[gnu::noinline]] std::string CurrentStackText() {
  // Skip 0 names the call site in the caller of CurrentStackText, which is
  // the first function shown.
  PCs pcs = CaptureStack(0, kMaxDumpFrames);
  std::string out;
  AppendThreadHeader(&out, GetTid());
  AppendFrames(&out, pcs.data(), pcs.size());
  return out;
}

std::string StackText(const PCs& pcs) {
  std::string out;
  AppendFrames(&out, pcs.data(), pcs.size());
  return out;
}

[[gnu::noinline]] std::string AllStacksText() {
  std::string out;
  {
    PCs pcs = CaptureStack(0, kMaxDumpFrames);
    AppendThreadHeader(&out, GetTid());
    AppendFrames(&out, pcs.data(), pcs.size());
  }
  MutexLock lock(DumpMutex());
  InstallDumpHandler();
  DumpSlot* slots = DumpSlots();
  std::vector<pid_t> tids = OtherThreads();

  // Hand out slots. A slot that a late handler is still writing from an
  // earlier dump is passed over.
  std::vector<int> slot_of(tids.size(), -1);
  int next = 0;
  for (size_t t = 0; t < tids.size(); ++t) {
    for (; next < kMaxDumpThreads; ++next) {
      int state = slots[next].state.load(std::memory_order_acquire);
      if (state == kWriting) continue;
      // Retire the slot first so no handler claims it while its tid changes.
      if (!slots[next].state.compare_exchange_strong(state, kIdle, std::memory_order_acq_rel)) {
        continue;
      }
      slots[next].tid.store(tids[t], std::memory_order_release);
      slots[next].state.store(kWaiting, std::memory_order_release);
      slot_of[t] = next++;
      break;
    }
  }
  const int sig = SIGRTMAX - kDumpSignalOffset;
  pid_t pid = getpid();
  const bool skip_blocked = g_skip_blocked.load(std::memory_order_relaxed);
  for (size_t t = 0; t < tids.size(); ++t) {
    if (slot_of[t] < 0) continue;
    if (skip_blocked && BlocksSignal(tids[t], sig)) {
      int expected = kWaiting;
      slots[slot_of[t]].state.compare_exchange_strong(expected, kIdle);
      slot_of[t] = -1;
      continue;
    }
    if (syscall(SYS_tgkill, pid, tids[t], sig) != 0) {
      // The thread has ended.
      int expected = kWaiting;
      slots[slot_of[t]].state.compare_exchange_strong(expected, kIdle);
      slot_of[t] = -2;
    }
  }

  // Wait for the answers, all threads together, within a bounded time.
  constexpr int64_t kWaitMillis = 2000;
  constexpr int64_t kWriteGraceMillis = 200;
  int64_t deadline = MonotonicMillis() + kWaitMillis;
  for (size_t t = 0; t < tids.size(); ++t) {
    if (slot_of[t] == -2) continue;
    out += '\n';
    AppendThreadHeader(&out, tids[t]);
    if (slot_of[t] < 0) {
      out += "\t(no answer)\n";
      continue;
    }
    DumpSlot& s = slots[slot_of[t]];
    bool done = false;
    for (;;) {
      int state = s.state.load(std::memory_order_acquire);
      if (state == kDone) {
        done = true;
        break;
      }
      int64_t now = MonotonicMillis();
      if (state == kWaiting && now >= deadline) {
        if (s.state.compare_exchange_strong(state, kAbandoned, std::memory_order_acq_rel)) break;
        continue;
      }
      if (state == kWriting && now >= deadline + kWriteGraceMillis) break;
      SleepBriefly();
    }
    if (!done) {
      out += "\t(no answer)\n";
      continue;
    }
    std::vector<uintptr_t> pcs(static_cast<size_t>(s.n));
    for (int i = 0; i < s.n; ++i) pcs[i] = reinterpret_cast<uintptr_t>(s.pcs[i]);
    s.state.store(kIdle, std::memory_order_release);
    AppendFrames(&out, pcs.data(), pcs.size());
  }
  return out;
}

namespace internal {
void SetDumpSkipsBlockedThreads(bool skip) { g_skip_blocked.store(skip); }
}  // namespace internal

}  // namespace base
