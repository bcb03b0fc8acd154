/*
 * Drives the logger from options or flags to output, then reads the result back from its
 * configuration text, a recording platform service and captured standard error. The fixture gives
 * a test its own logger on its own flag set, so a configuration made in one test can't cause a
 * refusal in the next. The last test goes through the process logger and the shortcuts instead.
 * Call-site checks compare only the end of a record, where the file, line and message stand. Code
 * that ends the process runs in a child.
 */
#include "x/lib/ylog/ylog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/flag.h"
#include "platform/log_service.h"
#include "y42/context/context.h"

namespace x::lib::ylog {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The end of a record's prefix, to which a test appends the message: Site(12) + "vi" gives
// "ylog_test.cc:12] vi".
std::string Site(int line) { return "ylog_test.cc:" + std::to_string(line) + "] "; }

// Logs for its caller: passes the caller's site on.
void LogForCaller(const Logger& logger, y42::logging::Site site = y42::logging::Site::current()) {
  // The default argument is evaluated where LogForCaller is called, so with depth 0 the record
  // names that line and not this one.
  logger.DoInfoDepth(site, 0, base::MakeFmtArgs("depth"));
}

// A logger of its own, on a flag set of its own, with the platform service
// recording and standard error captured.
class YlogTest : public ::testing::Test {
 protected:
  YlogTest()
      : service_(std::make_shared<platform::RecordingLogService>()),
        fs_("test"),
        flags_(&fs_),
        logger_(Logger::New("ylog", &flags_)) {
    platform::SetLogServiceForTest(service_);
    // The hook uses mu_ and stderr_, which are declared after logger_; it is installed in the
    // constructor body because both exist by then.
    logger_->leveled().SetStderrForTest([this](std::string_view s) {
      base::MutexLock l(&mu_);
      stderr_.append(s);
    });
  }
  ~YlogTest() override {
    // mu_ and stderr_ are destroyed before logger_, in reverse order of declaration, so the logger
    // is released here, while what its hook refers to is still alive.
    logger_.reset();
    platform::SetLogServiceForTest(nullptr);
  }

  std::string Stderr() {
    base::MutexLock l(&mu_);
    return stderr_;
  }
  // The texts of the INFO-priority entries.
  std::vector<std::string> InfoTexts() {
    std::vector<std::string> out;
    for (const auto& e : service_->Entries()) {
      // Error records are expected here too: CallSitesOfEveryForm counts its two error lines among
      // the seven texts.
      if (e.priority == 4) out.push_back(e.text);
    }
    return out;
  }

  std::shared_ptr<platform::RecordingLogService> service_;
  // The order of these three matters: flags_ points to fs_ and logger_ points to flags_, so each
  // must be destroyed before the one it uses.
  base::FlagSet fs_;
  LoggingFlags flags_;
  std::shared_ptr<Logger> logger_;
  base::Mutex mu_;
  std::string stderr_ GUARDED_BY(mu_);
};

TEST_F(YlogTest, SecondConfigurationIsRefused) {
  ASSERT_TRUE(fs_.Parse({"-v=1"}).ok());
  ASSERT_TRUE(logger_->ConfigureFromFlags().ok());
  std::string before = logger_->String();
  EXPECT_EQ(before, "name=ylog logdirs=[" + tierlog::SystemTempDir() +
                        "] logtostderr=false alsologtostderr=true max_stack_buf_size=4292608 v=1 "
                        "stderrthreshold=2 vmodule= vfilepath= log_backtrace_at=:0");

  // Changes the flag but not the logger; the refused call below must leave the level at 1.
  ASSERT_TRUE(fs_.Set("v", "4").ok());
  base::Error err = logger_->ConfigureFromFlags();
  EXPECT_EQ(err, ErrConfigured());
  EXPECT_EQ(err.ToString(), "logger has already been configured");
  // An override option holding false counts as no override, and Level(3) must not be applied
  // before the refusal.
  EXPECT_EQ(logger_->Configure(Level(3), OverridePriorConfiguration{false}), ErrConfigured());
  EXPECT_EQ(logger_->String(), before);

  // With the override, only what the options name changes.
  ASSERT_TRUE(logger_->Configure(OverridePriorConfiguration{true}, Level(2)).ok());
  // v is 2, the level given in the options, not the 4 still held by the flag, and the remaining
  // settings stay as the first configuration left them.
  EXPECT_EQ(logger_->String(), "name=ylog logdirs=[" + tierlog::SystemTempDir() +
                                   "] logtostderr=false alsologtostderr=true "
                                   "max_stack_buf_size=4292608 v=2 stderrthreshold=2 vmodule= "
                                   "vfilepath= log_backtrace_at=:0");
}

TEST_F(YlogTest, FlagsFromTheCommandLine) {
  // Flags that still have their defaults are not listed.
  EXPECT_THAT(logger_->ExplicitlySetFlags(), IsEmpty());
  ASSERT_TRUE(fs_.Parse({"-v=3", "--vmodule=foo=2,bar*=1", "-log_backtrace_at", "x.cc:5",
                         "-logtostderr", "-stderrthreshold=warning", "-vpath=a/b=4",
                         "-log_dir=/logs", "-max_stack_buf_size=300000"})
                  .ok());
  // The texts are the parsed values, not the words typed: "warning" comes back as "1" and the bare
  // -logtostderr as "true". alsologtostderr was not on the command line, so it is absent although
  // its value is true.
  std::map<std::string, std::string> want = {{"v", "3"},
                                             {"vmodule", "foo=2,bar*=1"},
                                             {"log_backtrace_at", "x.cc:5"},
                                             {"logtostderr", "true"},
                                             {"stderrthreshold", "1"},
                                             {"vpath", "a/b=4"},
                                             {"log_dir", "/logs"},
                                             {"max_stack_buf_size", "300000"}};
  EXPECT_EQ(logger_->ExplicitlySetFlags(), want);
  ASSERT_TRUE(logger_->ConfigureFromFlags().ok());
  // The system temporary directory stays in the list after the chosen one, and the vpath flag
  // shows up as vfilepath.
  EXPECT_EQ(logger_->String(), "name=ylog logdirs=[/logs " + tierlog::SystemTempDir() +
                                   "] logtostderr=true alsologtostderr=true "
                                   "max_stack_buf_size=300000 v=3 stderrthreshold=1 "
                                   "vmodule=foo=2,bar*=1 vfilepath=a/b=4 log_backtrace_at=x.cc:5");
  EXPECT_EQ(logger_->LogDir(), "/logs");
}

TEST_F(YlogTest, BadFlagValues) {
  struct Case {
    std::string arg;
    std::string err;
  };
  // Bad numbers and bad shapes give different errors: "foo.cc:0" is well formed but has line zero,
  // while "foo:1" has a valid number but no dot in the file name.
  const Case cases[] = {
      {"-v=x", "parsing \"x\": invalid syntax"},
      {"-stderrthreshold=loud", "parsing \"loud\": invalid syntax"},
      {"-vmodule=a=-1", "negative value for vmodule level"},
      {"-vmodule=a=b=1", "syntax error: expect comma-separated list of filename=N"},
      {"-vpath=a", "syntax error: expect comma-separated list of regexp=N"},
      {"-log_backtrace_at=foo.cc:0", "negative or zero value for level"},
      {"-log_backtrace_at=foo:1", "syntax error: expect file:234"},
  };
  for (const Case& c : cases) {
    // A new flag set for each case keeps one failed parse from affecting the next; it is declared
    // before the flags because it must outlive them.
    base::FlagSet fs("bad");
    LoggingFlags flags(&fs);
    base::Error err = fs.Parse({c.arg});
    ASSERT_FALSE(err.ok()) << c.arg;
    EXPECT_THAT(err.ToString(), HasSubstr(c.err)) << c.arg;
  }
}

TEST_F(YlogTest, MaxStackBufSizeAndLogDirOptions) {
  EXPECT_EQ(logger_->LogDir(), tierlog::SystemTempDir());
  // 100000 is not above the 131072 limit, so the size is ignored without an error and the default
  // remains.
  ASSERT_TRUE(logger_->Configure(MaxStackBufSize{100000}, LogDir{""}).ok());
  EXPECT_EQ(logger_->leveled().MaxStackBufSize(), tierlog::kDefaultMaxStackBufSize);
  EXPECT_EQ(logger_->LogDir(), tierlog::SystemTempDir());
  // The logger is already configured, so the override is needed; 200000 is above the limit and is
  // taken.
  ASSERT_TRUE(
      logger_->Configure(OverridePriorConfiguration{true}, MaxStackBufSize{200000}, LogDir{"/d"})
          .ok());
  EXPECT_EQ(logger_->leveled().MaxStackBufSize(), 200000);
  EXPECT_EQ(logger_->LogDir(), "/d");
}

TEST_F(YlogTest, CallSitesOfEveryForm) {
  auto ctx = y42::context::WithLogger(y42::context::RootContext().first, logger_);
  // Every line names the line of this test that logged it.
  logger_->Info("info", 1);
  // Must directly follow the logging call, as must the similar lines below; a line put between
  // them would make the expected number wrong.
  int l1 = __LINE__ - 1;
  logger_->Infof("infof %d", 2);
  int l2 = __LINE__ - 1;
  LogForCaller(*logger_);
  int l3 = __LINE__ - 1;
  ctx->Info("through a context");
  int l4 = __LINE__ - 1;
  logger_->VI(0)->Info("vi");
  int l5 = __LINE__ - 1;
  logger_->Error("error");
  int l6 = __LINE__ - 1;
  ctx->Errorf("context errorf %s", "x");
  int l7 = __LINE__ - 1;
  std::vector<std::string> texts = InfoTexts();
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_THAT(texts[0], EndsWith(Site(l1) + "info1"));
  EXPECT_THAT(texts[1], EndsWith(Site(l2) + "infof 2"));
  EXPECT_THAT(texts[2], EndsWith(Site(l3) + "depth"));
  EXPECT_THAT(texts[3], EndsWith(Site(l4) + "through a context"));
  EXPECT_THAT(texts[4], EndsWith(Site(l5) + "vi"));
  EXPECT_THAT(texts[5], EndsWith(Site(l6) + "error"));
  EXPECT_THAT(texts[6], EndsWith(Site(l7) + "context errorf x"));
  // A record starts with its severity letter, which tells this error apart although it was read
  // among the INFO-priority entries.
  EXPECT_EQ(texts[5][0], 'E');
}

TEST_F(YlogTest, VerbosityAndVI) {
  EXPECT_TRUE(logger_->V(0));
  EXPECT_FALSE(logger_->V(1));
  // An enabled VI returns the logger itself and a disabled one returns another object that drops
  // its output, so comparing pointers shows which was chosen.
  EXPECT_NE(logger_->VI(1).get(), logger_.get());
  logger_->VI(1)->Infof("dropped %d", 1);
  EXPECT_EQ(logger_->VI(0).get(), logger_.get());
  EXPECT_THAT(service_->Entries(), IsEmpty());

  ModuleSpec m;
  // The pattern is this file's name without its extension, so calls made here get level 2 while
  // the general level stays 0.
  ASSERT_TRUE(m.Set("ylog_test=2").ok());
  ASSERT_TRUE(logger_->Configure(m).ok());
  EXPECT_TRUE(logger_->V(2));
  EXPECT_FALSE(logger_->V(3));
  EXPECT_EQ(logger_->VI(2).get(), logger_.get());
}

TEST_F(YlogTest, InfoStackBeforeConfigurationIsEmpty) {
  logger_->InfoStack(false);
  int line = __LINE__ - 1;
  // The stack buffer size is 0 until a configuration sets it, so the record has its prefix and no
  // stack text.
  EXPECT_THAT(InfoTexts(), ElementsAre(EndsWith(Site(line))));

  service_->Clear();
  // 1 << 20 is 1048576, above the 131072 limit, so the stack now has room and spreads over several
  // entries.
  ASSERT_TRUE(logger_->Configure(MaxStackBufSize{1 << 20}).ok());
  logger_->InfoStack(false);
  std::vector<std::string> texts = InfoTexts();
  ASSERT_GT(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("] thread "));
}

TEST_F(YlogTest, StatsReportInfoAndError) {
  logger_->Info("i");
  logger_->leveled().Print(tierlog::kWarning, base::MakeFmtArgs("w"));
  logger_->Error("e");
  x::ref::internal::logger::LogStats s = logger_->Stats();
  // The warning is counted in neither figure, and the error does not add to the INFO lines.
  EXPECT_EQ(s.Info.Lines, 1);
  EXPECT_EQ(s.Error.Lines, 1);
  EXPECT_GT(s.Info.Bytes, 30);
  // Both messages are one character long, so the sizes match as long as the two calls stand on
  // lines whose numbers have equally many digits.
  EXPECT_EQ(s.Error.Bytes, s.Info.Bytes);
}

TEST_F(YlogTest, AutoFlushAndDefaultsRouting) {
  // Before configuration only ERROR reaches standard error; the flag
  // defaults send everything there.
  logger_->Info("before");
  EXPECT_EQ(Stderr(), "");
  ASSERT_TRUE(logger_->ConfigureFromFlags().ok());
  logger_->Info("after");
  EXPECT_THAT(Stderr(), HasSubstr("] after\n"));
}

TEST_F(YlogTest, PanicLogsThenStops) {
  // The threadsafe style starts the child by running the test binary again, which avoids forking a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The records go to the real standard error in the child.
  EXPECT_DEATH(
      {
        logger_->leveled().SetStderrForTest(nullptr);
        logger_->Panic("x", 1);
      },
      "E[0-9]{4} [^\n]*ylog_test.cc:[0-9]+\\] x1\n(.|\n)*x1");
  // The text is expected twice, first in the logged record and then in the message that stops the
  // process.
  EXPECT_DEATH(
      {
        logger_->leveled().SetStderrForTest(nullptr);
        logger_->Panicf("n=%d", 5);
      },
      "\\] n=5\n(.|\n)*n=5");
}

TEST(ProcessLoggerTest, ShortcutsAndFatal) {
  auto service = std::make_shared<platform::RecordingLogService>();
  platform::SetLogServiceForTest(service);
  Infof("shortcut %d", 7);
  int line = __LINE__ - 1;
  Error("bad", 2);
  int line2 = __LINE__ - 1;
  VI(5)->Infof("not shown");
  std::vector<platform::RecordingLogService::Entry> e = service->Entries();
  platform::SetLogServiceForTest(nullptr);
  // One entry comes from Infof and three from the single Error call, the first of them at priority
  // 6; VI(5) adds none.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].tag, "ylog");
  EXPECT_THAT(e[0].text, EndsWith(Site(line) + "shortcut 7"));
  EXPECT_EQ(e[1].priority, 6);
  EXPECT_THAT(e[1].text, EndsWith(Site(line2) + "bad2"));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child repeats the test from its start, so the pattern looks for the F record rather than
  // the first output.
  EXPECT_EXIT(Fatalf("bye %s", "now"), ::testing::ExitedWithCode(255),
              "F[0-9]{4} [^\n]*ylog_test.cc:[0-9]+\\] bye now\n");
}

}  // namespace
}  // namespace x::lib::ylog
