#include "tierlog/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/timer.h"
#include "platform/log_service.h"

namespace tierlog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Entry = platform::RecordingLogService::Entry;

std::string Line(int line) { return "log_test.cc:" + std::to_string(line) + "] "; }

// Logs for its caller: passes the caller's site on.
void LogForCaller(Log* log, std::source_location site = std::source_location::current()) {
  log->PrintDepth(kInfo, 0, base::MakeFmtArgs("d"), site);
}

// A logger with a fixed clock (2006-01-02 15:04:05.123456789), process id
// 12345, its standard error captured and the platform service recording.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : clock_(base::Date(2006, 1, 2, 15, 4, 5, 123456789)) {
    service_ = std::make_shared<platform::RecordingLogService>();
    platform::SetLogServiceForTest(service_);
    log_ = Log::NewLogger("test");
    log_->SetClockForTest(&clock_);
    log_->SetPidForTest(12345);
    log_->SetStderrForTest([this](std::string_view s) {
      base::MutexLock l(&mu_);
      stderr_.append(s);
    });
  }
  ~LogTest() override {
    log_.reset();
    platform::SetLogServiceForTest(nullptr);
  }

  std::string Stderr() {
    base::MutexLock l(&mu_);
    return stderr_;
  }
  void ClearStderr() {
    base::MutexLock l(&mu_);
    stderr_.clear();
  }
  std::vector<Entry> Entries() { return service_->Entries(); }

  // Logs m at s and returns the line of the call.
  int Print(Severity s, std::string_view m) {
    log_->Print(s, base::MakeFmtArgs(m));
    return __LINE__ - 1;
  }

  base::FakeClock clock_;
  std::shared_ptr<platform::RecordingLogService> service_;
  std::unique_ptr<Log> log_;
  base::Mutex mu_;
  std::string stderr_ GUARDED_BY(mu_);
};

TEST_F(LogTest, Header) {
  log_->Print(kInfo, base::MakeFmtArgs("m"));
  int line = __LINE__ - 1;
  EXPECT_THAT(Entries(),
              ElementsAre(Entry{4, "test", "I0102 15:04:05.123456   12345 " + Line(line) + "m"}));
}

TEST_F(LogTest, HeaderFields) {
  struct Case {
    base::Time t;
    int pid;
    std::string want;
  };
  const Case cases[] = {
      {base::Date(2006, 12, 31, 23, 59, 59, 999999999), 12345678, "W1231 23:59:59.999999 2345678 "},
      {base::Date(2006, 3, 4, 5, 6, 7, 0), 42, "W0304 05:06:07.000000      42 "},
      {base::Date(2006, 3, 4, 5, 6, 7, 999), 1234567, "W0304 05:06:07.000000 1234567 "},
      {base::Date(2006, 3, 4, 5, 6, 7, 1000), 7, "W0304 05:06:07.000001       7 "},
  };
  for (const Case& c : cases) {
    service_->Clear();
    clock_.Set(c.t);
    log_->SetPidForTest(c.pid);
    int line = Print(kWarning, "x");
    std::vector<Entry> e = Entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].text, c.want + Line(line) + "x");
  }
}

TEST_F(LogTest, PrintForms) {
  struct Case {
    std::function<void()> log;
    std::string want;  // the record after the header, on standard error
  };
  int n = 7;
  std::string s = "s";
  const Case cases[] = {
      {[&] { log_->Print(kError, base::MakeFmtArgs("a", n, n, s)); }, "a7 7s\n"},
      {[&] { log_->Println(kError, base::MakeFmtArgs("a", n, n, s)); }, "a 7 7 s\n"},
      {[&] { log_->Printf(kError, "%d-%q", base::MakeFmtArgs(n, s)); }, "7-\"s\"\n"},
      {[&] { log_->Print(kError, base::MakeFmtArgs("ends\n")); }, "ends\n"},
      {[&] { log_->Printf(kError, "", {}); }, "\n"},
  };
  for (const Case& c : cases) {
    ClearStderr();
    c.log();
    std::string got = Stderr();
    size_t bracket = got.find("] ");
    ASSERT_NE(bracket, std::string::npos) << got;
    EXPECT_EQ(got.substr(bracket + 2), c.want);
  }
}

TEST_F(LogTest, AHelperNamesItsCallersSite) {
  LogForCaller(log_.get());
  int line = __LINE__ - 1;
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_THAT(Entries()[0].text, HasSubstr(Line(line) + "d"));

  // The compiler names the call only: a site further up, however far, is
  // unknown.
  for (int depth : {1, std::numeric_limits<int>::max()}) {
    service_->Clear();
    log_->PrintDepth(kInfo, depth, base::MakeFmtArgs("far"));
    EXPECT_THAT(Entries()[0].text, HasSubstr(" ???:1] far"));
  }
  service_->Clear();
  log_->PrintDepth(kInfo, -3, base::MakeFmtArgs("here"));
  EXPECT_THAT(Entries()[0].text, HasSubstr(Line(__LINE__ - 1) + "here"));
}

TEST_F(LogTest, RoutingByDefault) {
  // INFO and WARNING reach only the platform writers.
  Print(kInfo, "i");
  Print(kWarning, "w");
  EXPECT_EQ(Stderr(), "");
  std::vector<Entry> e = Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].priority, 4);
  EXPECT_EQ(e[1].priority, 5);
  EXPECT_EQ(e[2].priority, 4);
  EXPECT_EQ(e[1].text, e[2].text);

  // ERROR also reaches standard error, and priorities 6, 5 and 4.
  service_->Clear();
  int line = Print(kError, "e");
  std::string record = "E0102 15:04:05.123456   12345 " + Line(line) + "e";
  EXPECT_EQ(Stderr(), record + "\n");
  EXPECT_THAT(Entries(), ElementsAre(Entry{6, "test", record}, Entry{5, "test", record},
                                     Entry{4, "test", record}));
}

TEST_F(LogTest, FirstErrorCreatesLowerWriters) {
  Print(kError, "e");
  EXPECT_EQ(Entries().size(), 3u);
  service_->Clear();
  Print(kWarning, "w");
  std::vector<Entry> e = Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].priority, 5);
  EXPECT_EQ(e[1].priority, 4);
}

TEST_F(LogTest, StderrSwitchesAndThreshold) {
  struct Case {
    bool to_stderr;
    bool also;
    std::string threshold;
    Severity s;
    bool want_stderr;
    size_t want_entries;
  };
  const Case cases[] = {
      {false, false, "ERROR", kWarning, false, 2}, {false, false, "warning", kWarning, true, 2},
      {false, false, "7", kError, false, 3},       {false, true, "7", kInfo, true, 1},
      {true, false, "ERROR", kError, true, 0},     {true, false, "ERROR", kInfo, true, 0},
  };
  for (const Case& c : cases) {
    ClearStderr();
    service_->Clear();
    Severity threshold;
    ASSERT_TRUE(threshold.Set(c.threshold).ok());
    log_->SetStderrThreshold(threshold);
    log_->SetLogToStderr(c.to_stderr);
    log_->SetAlsoLogToStderr(c.also);
    Print(c.s, "x");
    EXPECT_EQ(!Stderr().empty(), c.want_stderr) << c.threshold << " " << c.s.Get();
    EXPECT_EQ(Entries().size(), c.want_entries) << c.threshold << " " << c.s.Get();
  }
}

TEST_F(LogTest, MultiLineRecordIsOneEntryPerLine) {
  int line = Print(kInfo, "a\nb\n\nc");
  EXPECT_THAT(Entries(),
              ElementsAre(Entry{4, "test", "I0102 15:04:05.123456   12345 " + Line(line) + "a"},
                          Entry{4, "test", "b"}, Entry{4, "test", ""}, Entry{4, "test", "c"}));
}

TEST_F(LogTest, Stats) {
  Print(kInfo, "i");
  Print(kWarning, "ww");
  Print(kError, "eee");
  Print(kError, "e");
  Stats s = log_->GetStats();
  EXPECT_EQ(s.Info.Lines(), 1);
  EXPECT_EQ(s.Warning.Lines(), 1);
  EXPECT_EQ(s.Error.Lines(), 2);
  // Each record is counted once at its own severity, whatever it reached.
  EXPECT_EQ(s.Warning.Bytes() - s.Info.Bytes(), 1);
  EXPECT_EQ(s.Error.Bytes() - 2 * s.Info.Bytes(), 2);
  EXPECT_GT(s.Info.Bytes(), 30);
}

TEST_F(LogTest, TraceLocationAddsStackDump) {
  TraceLocation loc;
  ASSERT_TRUE(loc.Set("log_test.cc:" + std::to_string(__LINE__ + 2)).ok());
  log_->SetTraceLocation(loc);
  log_->Print(kInfo, base::MakeFmtArgs("here"));
  Print(kInfo, "elsewhere");
  std::vector<Entry> e = Entries();
  ASSERT_GT(e.size(), 3u);
  EXPECT_THAT(e[0].text, HasSubstr("] here"));
  EXPECT_THAT(e[1].text, HasSubstr("thread "));
  EXPECT_THAT(e.back().text, HasSubstr("] elsewhere"));
}

TEST_F(LogTest, ConfigurationText) {
  EXPECT_EQ(log_->String(), "name=test logdirs=[" + SystemTempDir() +
                                "] logtostderr=false alsologtostderr=false "
                                "max_stack_buf_size=4194304 v=0 stderrthreshold=2 vmodule= "
                                "vfilepath= log_backtrace_at=:0");
  log_->SetLogDir("");
  log_->SetLogDir("/a");
  log_->SetLogDir("/b");
  log_->SetLogToStderr(true);
  log_->SetV(Level(3));
  log_->SetStderrThreshold(kWarning);
  ModuleSpec m;
  ASSERT_TRUE(m.Set("x=1,y*=2").ok());
  log_->SetVModule(m);
  FilepathSpec p;
  ASSERT_TRUE(p.Set("a/b=3").ok());
  log_->SetVFilepath(p);
  log_->SetTraceLocation(TraceLocation{"f.cc", 9});
  log_->SetMaxStackBufSize(131072);  // ignored
  EXPECT_EQ(log_->MaxStackBufSize(), kDefaultMaxStackBufSize);
  log_->SetMaxStackBufSize(131073);
  EXPECT_EQ(log_->String(), "name=test logdirs=[/b /a " + SystemTempDir() +
                                "] logtostderr=true alsologtostderr=false "
                                "max_stack_buf_size=131073 v=3 stderrthreshold=1 vmodule=x=1,y*=2 "
                                "vfilepath=a/b=3 log_backtrace_at=f.cc:9");
}

TEST(FitStackDumpTest, Sizes) {
  struct Case {
    size_t len;
    int64_t limit;
    size_t want;
  };
  const Case cases[] = {
      {10, 131071, 0},           // limit below the first buffer: empty
      {10, 131072, 10},          // fits the first buffer
      {131072, 131072, 131072},  // fills it: cut at its size
      {131072, 262144, 131072},  // the doubled buffer holds it whole
      {300000, 262144, 262144},  // cut at the largest buffer
      {300000, 4194304, 300000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitStackDump(std::string(c.len, 'x'), c.limit).size(), c.want)
        << c.len << " " << c.limit;
  }
}

TEST_F(LogTest, FlushThreadIsJoined) {
  int64_t before = base::LiveTasks();
  {
    std::unique_ptr<Log> l = Log::NewLogger("other");
    l->Flush();
    EXPECT_EQ(base::LiveTasks(), before + 1);
  }
  EXPECT_EQ(base::LiveTasks(), before);
}

// A writer whose Flush blocks until released.
class blockingWriter : public flushSyncWriter {
 public:
  explicit blockingWriter(base::SignalPtr release) : release_(std::move(release)) {}
  base::Error Flush() override {
    release_->Wait();
    return {};
  }
  base::Error Sync() override { return {}; }
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }

 private:
  base::SignalPtr release_;
};

TEST_F(LogTest, TimedFlushGivesUpAfterTimeout) {
  log_->timedFlush(base::Second);  // no writer yet: returns at once, silently
  EXPECT_EQ(Stderr(), "");

  base::SignalPtr release = base::NewSignal();
  log_->SetWriterForTest(kInfo, std::make_unique<blockingWriter>(release));
  log_->timedFlush(10 * base::Millisecond);
  EXPECT_EQ(Stderr(), "tlog: Flush took longer than 10ms\n");
  release->Close();  // the stuck flush ends; the logger joins it when it goes
}

// The time-out of the fatal flush holds when the FATAL record comes from a
// timer function, and while another timer function blocks the timer thread.
TEST_F(LogTest, TimedFlushTimeOutNeedsNoTimerThread) {
  base::SignalPtr release = base::NewSignal();
  log_->SetWriterForTest(kInfo, std::make_unique<blockingWriter>(release));
  for (bool flush_is_timer_function : {true, false}) {
    SCOPED_TRACE(flush_is_timer_function ? "flush on the timer thread" : "timer thread blocked");
    ClearStderr();
    base::SignalPtr unblock = base::NewSignal();
    base::SignalPtr done = base::NewSignal();
    auto flush = [this, done] {
      log_->timedFlush(10 * base::Millisecond);
      done->Close();
    };
    std::thread flusher;
    if (flush_is_timer_function) {
      base::AfterFunc(base::Duration(), flush);
    } else {
      base::AfterFunc(base::Duration(), [unblock] { unblock->Wait(); });
      flusher = std::thread(flush);
    }
    EXPECT_TRUE(done->WaitFor(20 * base::Second));
    unblock->Close();
    done->Wait();
    if (flusher.joinable()) flusher.join();
    EXPECT_EQ(Stderr(), "tlog: Flush took longer than 10ms\n");
  }
  release->Close();
}

TEST_F(LogTest, FatalEndsProcessWith255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::unique_ptr<Log> l = Log::NewLogger("test");
        l->Print(kInfo, base::MakeFmtArgs("created the INFO writer"));
        l->Print(kFatal, base::MakeFmtArgs("the end"));
      },
      ::testing::ExitedWithCode(255), "F[0-9]{4} [^\n]*log_test.cc:[0-9]+\\] the end\nthread ");
  // With toStderr, standard error gets the FATAL record alone.
  EXPECT_EXIT(
      {
        std::unique_ptr<Log> l = Log::NewLogger("test");
        l->SetLogToStderr(true);
        l->Print(kFatal, base::MakeFmtArgs("alone"));
      },
      ::testing::ExitedWithCode(255), "F[0-9]{4} [^\n]*\\] alone\n$");
}

// Logs two lines to a standard error whose reader has gone, with SIGPIPE
// at its default action (as a host program may leave it), and ends the
// process: 0 when its mask and SIGPIPE's action are as they were and no
// SIGPIPE is left pending to end it later.
void LogToAPipeWithNoReader() {
  signal(SIGPIPE, SIG_DFL);
  int p[2];
  if (pipe(p) != 0 || dup2(p[1], 2) != 2) std::_Exit(2);
  close(p[0]);
  std::unique_ptr<Log> l = Log::NewLogger("test");
  l->SetLogToStderr(true);
  l->Print(kInfo, base::MakeFmtArgs("nobody reads this"));
  l->Print(kInfo, base::MakeFmtArgs("nor this"));
  sigset_t mask;
  sigset_t pending;
  struct sigaction action = {};
  const bool asBefore = pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 &&
                        !sigismember(&mask, SIGPIPE) && sigpending(&pending) == 0 &&
                        !sigismember(&pending, SIGPIPE) &&
                        sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
  std::_Exit(asBefore ? 0 : 3);
}

// The line is lost; the process goes on.
TEST_F(LogTest, AStandardErrorWhoseReaderWentEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LogToAPipeWithNoReader(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogTest, FatalDumpsAllStacksToExistingWriters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports what reached the platform service on standard error.
  class echoService : public platform::LogService {
   public:
    int write(int32_t prio, const char*, const char* text) override {
      if (prio == 4) dprintf(2, "[%d] %s\n", prio, text);
      return 0;
    }
  };
  EXPECT_EXIT(
      {
        platform::SetLogServiceForTest(std::make_shared<echoService>());
        std::unique_ptr<Log> l = Log::NewLogger("test");
        l->SetLogToStderr(false);
        l->SetStderrThreshold(Severity(9));
        l->Print(kFatal, base::MakeFmtArgs("boom"));
      },
      ::testing::ExitedWithCode(255), "\\[4\\] F[^\n]*\\] boom\n.*\\[4\\] thread ");
}

// Verbosity decisions at call sites of this file, whose module is "log_test"
// and whose path ends in "tierlog/log_test".
class VerbosityTest : public LogTest {
 protected:
  void SetVModule(const std::string& text) {
    ModuleSpec m;
    ASSERT_TRUE(m.Set(text).ok()) << text;
    log_->SetVModule(m);
  }
  void SetVPath(const std::string& text) {
    FilepathSpec p;
    ASSERT_TRUE(p.Set(text).ok()) << text;
    log_->SetVFilepath(p);
  }
  // The highest level enabled at the call site in this function (0..5).
  int SiteLevel() {
    int level = 0;
    for (int l = 1; l <= 5; ++l) {
      if (log_->V(Level(l))) level = l;
    }
    return level;
  }
};

TEST_F(VerbosityTest, GlobalLevel) {
  log_->SetV(Level(2));
  EXPECT_TRUE(log_->V(Level(2)));
  EXPECT_FALSE(log_->V(Level(3)));
  EXPECT_TRUE(log_->VDepth(3, Level(-1)));
}

TEST_F(VerbosityTest, Filters) {
  struct Case {
    std::string vmodule;
    std::string vpath;
    int want;
  };
  // Each case starts from a fresh logger (an empty list does not replace).
  const Case cases[] = {
      {"log_test=3", "", 3},
      {"log_*=2", "", 2},
      {"log_tes?=2", "", 2},
      {"tierlog/log_test=3", "", 0},  // module patterns see the base name only
      {"log_test.cc=3", "", 0},
      {"other=4,log_test=1", "", 1},
      {"", "tierlog/log_te=4", 4},
      {"", "g/l.g_test$=2", 2},
      {"", "log_test.cc=2", 0},
      {"log_test=1", "tierlog=3", 1},  // module patterns come first
      {"nomatch=1", "tierlog=3", 3},
  };
  for (const Case& c : cases) {
    log_ = Log::NewLogger("test");
    if (!c.vmodule.empty()) SetVModule(c.vmodule);
    if (!c.vpath.empty()) SetVPath(c.vpath);
    EXPECT_EQ(SiteLevel(), c.want) << c.vmodule << " " << c.vpath;
  }
}

TEST_F(VerbosityTest, NewListsReplaceAndClearCache) {
  SetVModule("log_test=2");
  EXPECT_EQ(SiteLevel(), 2);
  SetVModule("log_test=4");  // the cached decision is dropped
  EXPECT_EQ(SiteLevel(), 4);
  ModuleSpec empty;
  log_->SetVModule(empty);  // leaves the list in force
  EXPECT_EQ(SiteLevel(), 4);
  log_->SetV(Level(5));  // the global level wins where it is higher
  EXPECT_EQ(SiteLevel(), 5);
}

TEST_F(VerbosityTest, DepthMovesTheSite) {
  SetVModule("log_test=2");
  // Depth 0 is this test's own call site; a site further up is unknown and
  // never enabled by the filters.
  EXPECT_TRUE(log_->VDepth(0, Level(2)));
  EXPECT_FALSE(log_->VDepth(1, Level(1)));
  EXPECT_FALSE(log_->VDepth(10000, Level(1)));
}

TEST_F(VerbosityTest, ConcurrentInstallAndDecide) {
  std::atomic<bool> stop{false};
  std::vector<base::Task> tasks;
  std::atomic<int> enabled{0};
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(base::Go("decider", [&] {
      while (!stop.load()) {
        if (log_->V(Level(1))) enabled.fetch_add(1);
        log_->Print(kInfo, base::MakeFmtArgs("x"));
      }
    }));
  }
  for (int i = 0; i < 200; ++i) {
    SetVModule(i % 2 == 0 ? "log_test=1" : "other=1");
    SetVPath(i % 3 == 0 ? "tierlog=2" : "nothing=2");
    log_->SetV(Level(i % 2));
  }
  stop.store(true);
  for (base::Task& t : tasks) t.Join();
  // Settled state: module "log_test" no longer listed, but the path list
  // names tierlog.
  SetVModule("other=1");
  SetVPath("tierlog=2");
  log_->SetV(Level(0));
  EXPECT_EQ(SiteLevel(), 2);
}

}  // namespace
}  // namespace tierlog
