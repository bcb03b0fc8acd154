#include "base/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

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

// How a caller's registers follow from its callee's, at one return address
// into the caller: the canonical frame address (CFA, the callee's stack
// pointer before the call) is the stack or the frame pointer plus an offset;
// the return address into the caller's caller is saved at an offset from it,
// and the caller's frame pointer too, unless the function left it as it was.
// known is false for anything else (an expression, a signal frame, no call
// frame information): the general unwinder then answers.
// Eight bytes, so that a thread's cache of them stays small.
struct UnwindRule {
  bool known : 1 = false;
  bool outermost : 1 = false;    // no caller: the return address is undefined
  bool cfa_from_fp : 1 = false;  // CFA = frame pointer + cfa_offset, else stack pointer + it
  bool fp_saved : 1 = false;     // the caller's frame pointer is at CFA + fp_offset
  int8_t ra_offset = 0;
  int16_t fp_offset = 0;
  int32_t cfa_offset = 0;
};
static_assert(sizeof(UnwindRule) == 8);

#if defined(__x86_64__)
constexpr int kDwarfFP = 6;  // rbp
constexpr int kDwarfSP = 7;  // rsp

template <typename T>
bool Fits(int64_t v) {
  return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

// Where the CFI says register regno of the caller is: *saved with *offset
// from the CFA, or not saved (unchanged). False for other rules; *undefined
// when the register cannot be recovered.
bool RegisterRule(Dwarf_Frame* frame, int regno, bool* saved, int64_t* offset, bool* undefined) {
  Dwarf_Op mem[3];
  Dwarf_Op* ops = nullptr;
  size_t nops = 0;
  *saved = false;
  *undefined = false;
  if (dwarf_frame_register(frame, regno, mem, &ops, &nops) != 0) return false;
  if (nops == 0) {
    *undefined = ops != nullptr;
    return true;
  }
  if (ops[0].atom != DW_OP_call_frame_cfa || nops > 2) return false;
  int64_t off = 0;
  if (nops == 2) {
    if (ops[1].atom != DW_OP_plus_uconst) return false;
    off = static_cast<int64_t>(ops[1].number);  // negative offsets wrap
  }
  *saved = true;
  *offset = off;
  return true;
}

bool RuleOfFrame(Dwarf_Frame* frame, UnwindRule* r) {
  bool signal = false;
  const int ra = dwarf_frame_info(frame, nullptr, nullptr, &signal);
  if (ra < 0 || signal) return false;
  bool saved = false;
  bool undefined = false;
  int64_t off = 0;
  if (!RegisterRule(frame, ra, &saved, &off, &undefined)) return false;
  if (undefined) {
    r->known = r->outermost = true;
    return true;
  }
  if (!saved || !Fits<int8_t>(off)) return false;
  r->ra_offset = static_cast<int8_t>(off);
  Dwarf_Op* ops = nullptr;
  size_t nops = 0;
  if (dwarf_frame_cfa(frame, &ops, &nops) != 0 || nops != 1) return false;
  int64_t reg = -1;
  int64_t cfa_off = 0;
  if (ops[0].atom == DW_OP_bregx) {
    reg = static_cast<int64_t>(ops[0].number);
    cfa_off = static_cast<int64_t>(ops[0].number2);
  } else if (ops[0].atom >= DW_OP_breg0 && ops[0].atom <= DW_OP_breg31) {
    reg = ops[0].atom - DW_OP_breg0;
    cfa_off = static_cast<int64_t>(ops[0].number);
  }
  if ((reg != kDwarfFP && reg != kDwarfSP) || !Fits<int32_t>(cfa_off)) return false;
  r->cfa_from_fp = reg == kDwarfFP;
  r->cfa_offset = static_cast<int32_t>(cfa_off);
  if (!RegisterRule(frame, kDwarfFP, &saved, &off, &undefined) || undefined) return false;
  if (saved && !Fits<int16_t>(off)) return false;
  r->fp_saved = saved;
  r->fp_offset = static_cast<int16_t>(off);
  r->known = true;
  return true;
}
#else
bool RuleOfFrame(Dwarf_Frame*, UnwindRule*) { return false; }
#endif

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

  // How to step from the frame of a return address to its caller's, from
  // the call frame information; computed once per address. False when
  // another thread holds the debug information: a capture does not wait
  // (a lookup may take long, and a child forked while the lock was held
  // would wait for ever).
  bool TryRuleFor(uintptr_t ret, UnwindRule* rule) EXCLUDES(dwfl_mu_) {
    if (!dwfl_mu_.TryLock()) return false;
    auto it = rules_.find(ret);
    if (it != rules_.end()) {
      *rule = it->second;
    } else {
      *rule = ComputeRule(ret);
      if (rules_.size() < kMaxCached) rules_.emplace(ret, *rule);
    }
    dwfl_mu_.Unlock();
    return true;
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
    Dwfl_Module* mod = ModuleOf(addr);
    if (mod == nullptr) return f;
    GElf_Off offset;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(mod, addr, &offset, &sym, nullptr, nullptr, nullptr);
    if (name != nullptr && *name != '\0') f.function = Demangle(name);
    // Symbol tables carry no source positions, and the line tables of the
    // debug information cost seconds and hundreds of megabytes to read in a
    // large library: the object's path names where the code lives.
    const char* file =
        dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (file != nullptr && *file != '\0') f.file = file;
    return f;
  }

  // Separate debug files are looked up by build id among the files of this
  // machine only. The standard search would ask the debug information
  // servers that DEBUGINFOD_URLS names, over the network and for minutes,
  // whenever a stack is shown.
  static int FindLocalDebugInfo(Dwfl_Module* mod, void** userdata, const char* modname,
                                Dwarf_Addr base, const char* file_name, const char* debuglink_file,
                                GElf_Word debuglink_crc, char** debuginfo_file_name) {
    return dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file_name, debuglink_file,
                                        debuglink_crc, debuginfo_file_name);
  }

  bool Open() REQUIRES(dwfl_mu_) {
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = FindLocalDebugInfo,
        .section_address = nullptr,
        .debuginfo_path = &debuginfo_path,
    };
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return false;
    Report();
    return true;
  }

  void Report() REQUIRES(dwfl_mu_) {
    dwfl_report_begin(dwfl_);
    dwfl_linux_proc_report(dwfl_, getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  // The module that holds addr, or nullptr.
  Dwfl_Module* ModuleOf(Dwarf_Addr addr) REQUIRES(dwfl_mu_) {
    if (dwfl_ == nullptr && !Open()) return nullptr;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, addr);
    if (mod == nullptr && refreshes_ < kMaxRefreshes) {
      // A library loaded since the last report.
      ++refreshes_;
      Report();
      mod = dwfl_addrmodule(dwfl_, addr);
    }
    return mod;
  }

  UnwindRule ComputeRule(uintptr_t ret) REQUIRES(dwfl_mu_) {
    UnwindRule r;
    if (ret == 0) return r;
    // The call instruction lies before the return address.
    const Dwarf_Addr addr = ret - 1;
    Dwfl_Module* mod = ModuleOf(addr);
    if (mod == nullptr) return r;
    for (bool eh : {true, false}) {
      Dwarf_Addr bias = 0;
      Dwarf_CFI* cfi = eh ? dwfl_module_eh_cfi(mod, &bias) : dwfl_module_dwarf_cfi(mod, &bias);
      if (cfi == nullptr) continue;
      Dwarf_Frame* frame = nullptr;
      if (dwarf_cfi_addrframe(cfi, addr - bias, &frame) != 0) continue;
      const bool ok = RuleOfFrame(frame, &r);
      std::free(frame);
      if (ok) return r;
      r = UnwindRule();
    }
    return r;
  }

  // Lock order: dwfl_mu_ and cache_mu_ are never held together.
  SharedMutex cache_mu_;
  std::unordered_map<uintptr_t, Frame> cache_ GUARDED_BY(cache_mu_);

  // libdw is not thread-safe: one lookup at a time.
  Mutex dwfl_mu_;
  Dwfl* dwfl_ GUARDED_BY(dwfl_mu_) = nullptr;  // never ended
  int refreshes_ GUARDED_BY(dwfl_mu_) = 0;
  // Addresses of code stay what they are while the process runs (a module
  // unloaded and another loaded in its place is not supported).
  std::unordered_map<uintptr_t, UnwindRule> rules_ GUARDED_BY(dwfl_mu_);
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

// The rules of the return addresses this thread met last, in front of the
// symbolizer's table (which takes a lock): a capture looks up every frame.
// Two ways per set, the newer first, so that two frames of one stack that
// fall into one set do not evict each other on every capture.
struct CachedRule {
  uintptr_t ret = 0;
  UnwindRule rule;
};
constexpr size_t kRuleSets = 128;
constinit thread_local CachedRule tls_rules[kRuleSets][2];

bool LookupRule(uintptr_t ret, UnwindRule* rule) {
  CachedRule* set = tls_rules[(ret * 0x9E3779B97F4A7C15u) >> 57];
  static_assert(kRuleSets == 1 << (64 - 57));
  if (ret != 0 && set[0].ret == ret) {
    *rule = set[0].rule;
  } else if (ret != 0 && set[1].ret == ret) {
    *rule = set[1].rule;
    std::swap(set[0], set[1]);
  } else {
    // Not answered now: the capture asks the unwinder, and a later one asks
    // again.
    if (!TheSymbolizer().TryRuleFor(ret, rule)) return false;
    set[1] = set[0];
    set[0] = CachedRule{ret, *rule};
  }
  return rule->known;
}

std::atomic<bool> g_unwinder_only{false};
thread_local bool tls_last_walked = false;

// Reads a word of the thread's stack, when `at` lies within it.
BASE_STACK_NO_SANITIZE inline bool ReadStack(const StackBounds& b, uintptr_t at, uintptr_t* out) {
  if (at < b.lo || at > b.hi - sizeof(uintptr_t) || at % sizeof(uintptr_t) != 0) return false;
  *out = *reinterpret_cast<const uintptr_t*>(at);
  return true;
}

// The fast path of CaptureStack: from the frame fp of a function that keeps
// a frame pointer, steps from caller to caller by the rules of the call
// frame information, cached per return address, and appends the return
// addresses after the first to_skip. True when it filled max entries or
// reached the outermost frame; false when it met a frame it cannot step
// over (pcs then holds what it found).
BASE_STACK_NO_SANITIZE bool WalkFrames(uintptr_t fp, int to_skip, size_t max, PCs* pcs) {
#if defined(__x86_64__)
  const StackBounds b = ThreadStackBounds();
  if (b.hi == 0) return false;
  uintptr_t ret = 0;
  uintptr_t frame_fp = 0;
  if (!ReadStack(b, fp, &frame_fp) || !ReadStack(b, fp + sizeof(uintptr_t), &ret)) return false;
  // The registers of the caller as they are when control returns to it.
  uintptr_t sp = fp + 2 * sizeof(uintptr_t);
  for (;;) {
    if (ret == 0) return true;
    if (to_skip > 0) {
      --to_skip;
    } else {
      pcs->push_back(ret);
      if (pcs->size() == max) return true;
    }
    UnwindRule rule;
    if (!LookupRule(ret, &rule)) return false;
    if (rule.outermost) return true;
    const uintptr_t cfa =
        (rule.cfa_from_fp ? frame_fp : sp) + static_cast<intptr_t>(rule.cfa_offset);
    // Outer frames lie higher: this also ends a walk over a damaged stack.
    if (cfa <= sp || cfa > b.hi) return false;
    if (!ReadStack(b, cfa + static_cast<intptr_t>(rule.ra_offset), &ret)) return false;
    if (rule.fp_saved && !ReadStack(b, cfa + static_cast<intptr_t>(rule.fp_offset), &frame_fp)) {
      return false;
    }
    sp = cfa;
  }
#else
  (void)fp;
  (void)to_skip;
  (void)max;
  (void)pcs;
  return false;
#endif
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
  // Fast path: the walk of WalkFrames, from this function's frame. The first
  // return address leads into our caller, which is never reported.
  tls_last_walked = !g_unwinder_only.load(std::memory_order_relaxed) &&
                    WalkFrames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), skip + 1,
                               static_cast<size_t>(max), &pcs);
  if (tls_last_walked) return pcs;
  // Slow path: the unwinder, from the call frame information of every
  // module. Its first entries are in the unwinding code and CaptureStack
  // (how many depends on the build), then comes our caller: find the return
  // address into it and skip from there. Should the unwinder fail, the
  // walk's partial answer stands.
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

std::string FunctionName(std::string_view signature) {
  std::string name(signature);
  size_t with = name.find(" [with ");
  if (with != std::string::npos && name.back() == ']') name.resize(with);
  if (name.empty()) return name;
  return ShortName(std::move(name));
}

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
void SetCaptureUsesUnwinderOnly(bool only) { g_unwinder_only.store(only); }
bool LastCaptureWalked() { return tls_last_walked; }
}  // namespace internal

}  // namespace base
