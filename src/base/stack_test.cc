#include "base/stack.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "base/child_testutil.h"
#include "base/listener_testutil.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace stacktest {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Captures on behalf of its caller, as an error constructor would.
[[gnu::noinline]] PCs Capture(int skip, int max) { return CaptureStack(skip, max); }

[[gnu::noinline]] Frame Caller(int skip) { return CallerFrame(skip); }

[[gnu::noinline]] PCs Middle(int skip, int max) {
  PCs pcs = Capture(skip, max);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return pcs;
}

[[gnu::noinline]] PCs Outer(int skip) {
  PCs pcs = Middle(skip, 10);
  asm volatile("" ::: "memory");
  return pcs;
}

// The path of this test program, as the symbolizer names the object that
// holds its code.
std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(CaptureStackTest, SkipCountsFromTheCallersCaller) {
  PCs pcs = Outer(0);
  ASSERT_GE(pcs.size(), 3u);
  Frame first = ResolvePC(pcs[0]);
  EXPECT_EQ(first.function, "base::stacktest::Middle");
  // Symbol tables only: the object's path, no source line.
  EXPECT_EQ(first.file, SelfPath());
  EXPECT_EQ(first.line, 0);
  EXPECT_EQ(ResolvePC(pcs[1]).function, "base::stacktest::Outer");

  PCs skipped = Outer(1);
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(ResolvePC(skipped[0]).function, "base::stacktest::Outer");

  // A negative skip is 0.
  PCs negative = Outer(-5);
  ASSERT_FALSE(negative.empty());
  EXPECT_EQ(ResolvePC(negative[0]).function, "base::stacktest::Middle");
}

TEST(CaptureStackTest, MaxBoundsTheCount) {
  EXPECT_TRUE(Capture(0, 0).empty());
  EXPECT_TRUE(Capture(0, -1).empty());
  EXPECT_EQ(Capture(0, 1).size(), 1u);
  EXPECT_EQ(Capture(0, 2).size(), 2u);
  // The whole stack, from a test body, is a handful of frames and ends.
  PCs all = Capture(0, 1000);
  EXPECT_GT(all.size(), 3u);
  EXPECT_LT(all.size(), 1000u);
  // A skip beyond the stack gives nothing, not garbage.
  EXPECT_TRUE(Capture(100000, 10).empty());
  // Whatever depth a caller asks for, counting frames does not overflow.
  EXPECT_TRUE(Capture(std::numeric_limits<int>::max(), 10).empty());
  EXPECT_EQ(CallerFrame(std::numeric_limits<int>::max()).line, 0);
}

// Captured by a comparison function that the C library calls back.
PCs g_from_callback;
int g_callback_max = 0;
[[gnu::noinline]] int CompareAndCapture(const void* a, const void* b) {
  if (g_from_callback.empty()) g_from_callback = CaptureStack(0, g_callback_max);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

[[gnu::noinline]] PCs CaptureUnderSort(int max) {
  int values[] = {3, 1, 2};
  g_from_callback.clear();
  g_callback_max = max;
  qsort(values, 3, sizeof(int), CompareAndCapture);
  return g_from_callback;
}

TEST(CaptureStackTest, ReachesPastCodeWithoutFramePointers) {
  // The C library's frames between the callback and this test keep no frame
  // chain; the capture must still reach this function, losing no frame.
  PCs full = CaptureUnderSort(30);
  std::vector<std::string> names;
  for (uintptr_t pc : full) names.push_back(ResolvePC(pc).function);
  ASSERT_GE(names.size(), 3u);
  EXPECT_THAT(names[0], HasSubstr("sort"));  // the library's, or a sanitizer's wrapper
  EXPECT_THAT(names, ::testing::Contains("base::stacktest::CaptureUnderSort"));
  EXPECT_THAT(names, ::testing::Contains(HasSubstr("ReachesPastCodeWithoutFramePointers")));
  // Short captures are the start of the full one.
  for (size_t max = 1; max <= full.size(); ++max) {
    PCs part = CaptureUnderSort(static_cast<int>(max));
    ASSERT_EQ(part.size(), max);
    for (size_t i = 0; i < max; ++i) {
      EXPECT_EQ(ResolvePC(part[i]).function, names[i]) << "max " << max << " frame " << i;
    }
  }
}

// Recurses depth levels, then captures.
[[gnu::noinline]] PCs Deep(int depth, int skip, int max) {
  if (depth == 0) return Capture(skip, max);
  PCs pcs = Deep(depth - 1, skip, max);
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return pcs;
}

// Captures with the fast path and with the unwinder alone; the first must
// answer by itself and give what the second gives.
struct BothWays {
  PCs walked;
  bool answered = false;
  PCs unwound;
};
template <typename F>
BothWays CaptureBothWays(F capture) {
  BothWays r;
  // One call site for both, so that the stacks are the same.
  for (bool unwinder : {false, true}) {
    internal::SetCaptureUsesUnwinderOnly(unwinder);
    PCs pcs = capture();
    if (unwinder) {
      r.unwound = std::move(pcs);
    } else {
      r.answered = internal::LastCaptureWalked();
      r.walked = std::move(pcs);
    }
  }
  internal::SetCaptureUsesUnwinderOnly(false);
  return r;
}

TEST(CaptureStackTest, TheWalkAnswersAndAgreesWithTheUnwinder) {
  struct Case {
    const char* name;
    std::function<PCs()> capture;
  };
  const Case cases[] = {
      // The whole stack, down to the start of the process.
      {"whole", [] { return Deep(5, 0, 1000); }},
      {"skip", [] { return Deep(5, 3, 1000); }},
      // Stops at max inside the recursion.
      {"deep", [] { return Deep(60, 0, 40); }},
      {"short", [] { return Deep(3, 1, 2); }},
      // Through the C library's frames, which keep no frame chain.
      {"callback", [] { return CaptureUnderSort(1000); }},
      // A skip past the end of the stack.
      {"beyond", [] { return Deep(2, 100000, 10); }},
  };
  for (const Case& c : cases) {
    BothWays main = CaptureBothWays(c.capture);
    EXPECT_TRUE(main.answered) << c.name;
    EXPECT_EQ(main.walked, main.unwound) << c.name;
    // And on a thread of its own, down to the thread's start.
    BothWays other;
    std::thread([&] { other = CaptureBothWays(c.capture); }).join();
    EXPECT_TRUE(other.answered) << c.name;
    EXPECT_EQ(other.walked, other.unwound) << c.name;
  }
  EXPECT_EQ(Deep(60, 0, 40).size(), 40u);
}

TEST(CallerFrameTest, NamesTheCallSite) {
  Frame f = Caller(0);
  EXPECT_THAT(f.function, HasSubstr("CallerFrameTest_NamesTheCallSite_Test::TestBody"));
  EXPECT_EQ(f.file, SelfPath());
}

namespace {
struct Widget {
  template <typename T>
  [[gnu::noinline]] PCs Run(T) const {
    return Capture(0, 1);
  }
};
[[gnu::noinline]] PCs InAnonymousNamespace() {
  // Not inlined, or its frame would be InAnonymousNamespace's.
  auto lambda = []() __attribute__((noinline)) { return Capture(0, 1); };
  return lambda();
}
}  // namespace

TEST(ResolvePCTest, FunctionNamesAreFullAndWithoutParameters) {
  // The frame of interest is the caller of Capture: capture from one level
  // deeper to name the function we are in.
  struct Probe {
    [[gnu::noinline]] static std::string NameOfCaller(PCs (*f)()) {
      PCs pcs = f();
      return pcs.empty() ? "" : ResolvePC(pcs[0]).function;
    }
  };
  EXPECT_EQ(Probe::NameOfCaller([] { return Widget().Run<int>(1); }),
            "base::stacktest::(anonymous namespace)::Widget::Run<int>");
  // Compilers name lambdas differently ("{lambda()#1}", "$_0").
  EXPECT_THAT(Probe::NameOfCaller(InAnonymousNamespace),
              ::testing::MatchesRegex("base::stacktest::\\(anonymous namespace\\)::"
                                      "InAnonymousNamespace\\(\\)::.*::operator\\(\\)"));
}

TEST(FunctionNameTest, FromCompilerSignatures) {
  struct Case {
    const char* signature;
    const char* want;
  };
  const Case cases[] = {
      {"void ns::Widget<T>::Run(T) const [with T = int]", "ns::Widget<T>::Run"},
      {"static std::string ns::(anonymous namespace)::C::F(std::string_view)",
       "ns::(anonymous namespace)::C::F"},
      {"int main(int, char**)", "main"},
      {"bool ns::C::operator==(const ns::C&) const", "ns::C::operator=="},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FunctionName(c.signature), c.want) << c.signature;
  EXPECT_EQ(FunctionName(std::source_location::current().function_name()),
            "base::stacktest::FunctionNameTest_FromCompilerSignatures_Test::TestBody");
}

TEST(ResolvePCTest, UnknownAddressesDoNotCrash) {
  for (uintptr_t pc : {uintptr_t{0}, uintptr_t{1}, uintptr_t{0x10}, ~uintptr_t{0},
                       reinterpret_cast<uintptr_t>(&errno)}) {
    Frame f = ResolvePC(pc);
    EXPECT_EQ(f.function, "?") << pc;
    EXPECT_EQ(f.line, 0) << pc;
  }
}

TEST(ResolvePCTest, ConcurrentResolutionAgrees) {
  PCs pcs = Outer(0);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Fresh captures on this thread as well as shared addresses.
        PCs mine = Outer(0);
        if (ResolvePC(mine[0]).function != "base::stacktest::Middle") ++mismatches;
        if (ResolvePC(pcs[i % 2]).function.empty()) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

TEST(StackTextTest, CurrentStackStartsWithTheCaller) {
  std::string text = CurrentStackText();
  std::string header = "thread " + std::to_string(Tid()) + " [";
  EXPECT_THAT(text, StartsWith(header));
  // The first frame after the header is this test's body, in this program.
  size_t first = text.find('\n') + 1;
  EXPECT_THAT(text.substr(first), StartsWith("base::stacktest::StackTextTest_CurrentStackStarts"));
  EXPECT_THAT(text, HasSubstr("\n\t" + SelfPath() + ":0\n"));
  EXPECT_THAT(text, HasSubstr("\n\t"));
  EXPECT_THAT(text, EndsWith("\n"));
}

// A thread parked in a known function until released.
class ParkedThread {
 public:
  explicit ParkedThread(std::string name, bool block_signals = false) {
    thread_ = std::thread([this, name, block_signals] {
      pthread_setname_np(pthread_self(), name.c_str());
      if (block_signals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      ParkedHere();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return tid_ != 0; });
  }
  ~ParkedThread() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pid_t tid() {
    std::lock_guard lock(mu_);
    return tid_;
  }

 private:
  [[gnu::noinline]] void ParkedHere() {
    std::unique_lock lock(mu_);
    tid_ = Tid();
    cv_.notify_all();
    cv_.wait(lock, [this] { return release_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  pid_t tid_ = 0;         // guarded by mu_
  bool release_ = false;  // guarded by mu_
  std::thread thread_;
};

// The block of one thread in a dump.
std::string BlockOf(const std::string& dump, pid_t tid) {
  std::string header = "thread " + std::to_string(tid) + " [";
  size_t start = dump.find(header);
  if (start == std::string::npos) return "";
  size_t end = dump.find("\n\n", start);
  return dump.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

TEST(StackTextTest, AllStacksShowsEveryThread) {
  ParkedThread a("parked-a");
  ParkedThread b("parked-b");
  for (int round = 0; round < 3; ++round) {  // repeated dumps reuse the slots
    std::string dump = AllStacksText();
    EXPECT_THAT(dump, StartsWith("thread " + std::to_string(Tid()) + " ["));
    std::string block_a = BlockOf(dump, a.tid());
    EXPECT_THAT(block_a, StartsWith("thread " + std::to_string(a.tid()) + " [parked-a]:\n"));
    EXPECT_THAT(block_a, HasSubstr("base::stacktest::ParkedThread::ParkedHere\n\t"));
    EXPECT_THAT(BlockOf(dump, b.tid()), HasSubstr("[parked-b]:\n"));
    EXPECT_THAT(BlockOf(dump, b.tid()), HasSubstr("ParkedHere"));
  }
}

TEST(StackTextTest, AThreadThatCannotAnswerIsSkipped) {
  ParkedThread deaf("deaf", /*block_signals=*/true);
  ParkedThread hearing("hearing");
  // Passed over at once because its mask blocks the signal, and, with that
  // check off, after the wait; the signal then left pending for it does not
  // disturb the next dump.
  for (bool skip_blocked : {true, false, true}) {
    internal::SetDumpSkipsBlockedThreads(skip_blocked);
    std::string dump = AllStacksText();
    EXPECT_EQ(BlockOf(dump, deaf.tid()),
              "thread " + std::to_string(deaf.tid()) + " [deaf]:\n\t(no answer)\n");
    EXPECT_THAT(BlockOf(dump, hearing.tid()), HasSubstr("ParkedHere"));
  }
}

// Run by NeverAsksADebugInfoServer in a child process whose environment
// names a debug information server: resolves code of this program and of the
// C and C++ libraries, whose debug information need not be installed.
TEST(StackChildTest, ResolvesWithADebugInfoServerNamed) {
  if (getenv("TS_STACK_TEST_CHILD") == nullptr) GTEST_SKIP() << "run by its parent test";
  PCs pcs = CaptureUnderSort(30);
  pcs.push_back(reinterpret_cast<uintptr_t>(&getpid) + 1);
  pcs.push_back(reinterpret_cast<uintptr_t>(&abi::__cxa_demangle) + 1);
  std::string text = StackText(pcs);
  EXPECT_THAT(text, HasSubstr("base::stacktest::CaptureUnderSort\n"));
  EXPECT_NE(ResolvePC(pcs.back()).function, "?");
}

TEST(ResolvePCTest, NeverAsksADebugInfoServer) {
  // A server that accepts connections (the kernel completes them) and never
  // answers.
  base::testing::SilentListener silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port());

  char cache_dir[] = "/tmp/stack_test_cache.XXXXXX";
  ASSERT_NE(mkdtemp(cache_dir), nullptr);
  // A fresh cache, so that no answer remembered from an earlier run saves
  // the query.
  base::testing::ChildOptions opts;
  opts.env = {"DEBUGINFOD_URLS=" + url, std::string("DEBUGINFOD_CACHE_PATH=") + cache_dir,
              "TS_STACK_TEST_CHILD=1"};
  opts.in = opts.out = opts.err = base::testing::ChildStream::kInherit;
  base::testing::Child child(
      "/proc/self/exe", {"--gtest_filter=StackChildTest.ResolvesWithADebugInfoServerNamed"}, opts);
  ASSERT_TRUE(child.started());

  // The child ends at once; one that waits for the server is stopped.
  std::optional<int> status = child.Wait(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value())
      << "the child still waited for the debug information server after 30s";
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "child status " << *status;
  }

  EXPECT_FALSE(silent.Connected()) << "the child connected to " << url;
  std::error_code ec;
  std::filesystem::remove_all(cache_dir, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace stacktest
}  // namespace base
