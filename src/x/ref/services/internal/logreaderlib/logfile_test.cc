// The log reader against a fake log tool: a script that records its
// arguments and pid, prints what the test put beside it, and (when asked to
// follow) keeps running until it is killed.
#include "x/ref/services/internal/logreaderlib/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/go.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::internal::logreaderlib {
namespace {

namespace context = y42::context;
namespace logreader = y42::services::logreader;
namespace yerror = y42::yerror;
using ::testing::ElementsAre;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the old contents, so a table of cases can reuse one path. The temporary stream closes
// at the end of the statement, before a tool is started to read the file.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Collects the entries sent; calls onSend after each.
class entrySink : public y42::rpc::Sender<logreader::LogEntry> {
 public:
  base::Error Send(const logreader::LogEntry& e) override {
    got.push_back(e);
    if (onSend) onSend(got.size());
    return base::Error();
  }
  std::vector<logreader::LogEntry> got;
  std::function<void(size_t)> onSend;
};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    char tmpl[] = "/tmp/logreader-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tool_ = dir_ + "/tool";
    // The arguments are recorded one per line, so a filter split in two would show as an extra
    // line. The first argument picks the branch: "-g" prints the report, "-d" prints the log and
    // exits, and a bare filter means following. There exec lets sleep take over the shell's pid,
    // so killing the recorded process also ends the one that holds the output open.
    writeFile(tool_,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo $$ > \"$d/pid\"\n"
              "printf '%s\\n' \"$@\" > \"$d/args\"\n"
              "case \"$1\" in\n"
              "  -g) cat \"$d/report\" ;;\n"
              "  -d) cat \"$d/log\" ;;\n"
              "  *) cat \"$d/log\"; exec sleep 1000 ;;\n"
              "esac\n");
    chmod(tool_.c_str(), 0755);
    auto [ctx, cancel] = context::RootContext();
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    cancel_();
    std::filesystem::remove_all(dir_);
  }

  // The tool's last run has been reaped: no process, not even a zombie.
  void expectReaped() {
    // Needs an earlier run of the tool: std::stoi throws on the empty text of a missing pid file.
    // Signal 0 delivers nothing and only looks the pid up. An unreaped child is still found, so
    // ESRCH shows that it was waited for.
    pid_t pid = std::stoi(readFile(dir_ + "/pid"));
    EXPECT_EQ(kill(pid, 0), -1) << "pid " << pid << " still exists (a zombie?)";
    EXPECT_EQ(errno, ESRCH);
  }

  std::pair<int64_t, base::Error> read(const std::string& name, int64_t start, int32_t n,
                                       bool follow, entrySink* sink) {
    hostosLogFile f(tool_, name);
    return f.readLog(ctx_, *sink, {"caller"}, start, n, follow);
  }

  std::string dir_, tool_;
  context::Ptr ctx_;
  context::CancelFunc cancel_;
};

TEST_F(LogFileTest, ReadsWholeLinesWithTheirPositions) {
  // "a\n" fills bytes 0 and 1 and " b \n" bytes 2 to 5, so the entries start at 0 and 2 and the
  // next read starts at 6. The blanks around b count towards the position though the entry's text
  // lacks them.
  writeFile(dir_ + "/log", "a\n b \nc");
  struct Case {
    int64_t start;
    int32_t n;
    std::vector<logreader::LogEntry> want;
    int64_t pos;
    const char* errID;  // nullptr: success
  };
  // Asking for 5 entries, or for all, with two available succeeds. End of file is expected only
  // where entries were asked for and none was got, as from 6.
  const Case cases[] = {
      {0, 2, {{0, "a"}, {2, "b"}}, 6, nullptr},
      {0, 5, {{0, "a"}, {2, "b"}}, 6, nullptr},
      {0, logreader::AllEntries, {{0, "a"}, {2, "b"}}, 6, nullptr},
      {2, 1, {{2, "b"}}, 6, nullptr},
      // The partial last line is never handed out.
      {6, 1, {}, 6, "yx/y42/yerror.EndOfFile"},
      // Nothing read, but the tool still runs and the start is skipped.
      {2, 0, {}, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " n " << c.n);
    entrySink sink;
    auto [pos, err] = read("Info", c.start, c.n, false, &sink);
    EXPECT_EQ(sink.got, c.want);
    EXPECT_EQ(pos, c.pos);
    EXPECT_EQ(yerror::IDOf(err), c.errID ? c.errID : "") << err.ToString();
    expectReaped();
  }
}

TEST_F(LogFileTest, TheFilterIsOneArgumentOfItsOwn) {
  writeFile(dir_ + "/log", "x\n");
  struct Case {
    const char* name;
    bool follow;
    const char* args;
  };
  // The filter takes just the first letter of these names, so "V; rm -rf /" becomes "*:V".
  // Following leaves out "-d", which is also what sends the fake tool to the branch that stays
  // alive.
  for (const Case& c : {Case{"Warning", false, "-d\n*:W\n"}, Case{"Info", true, "*:I\n"},
                        Case{"V; rm -rf /", false, "-d\n*:V\n"}}) {
    entrySink sink;
    auto [pos, err] = read(c.name, 0, 1, c.follow, &sink);
    EXPECT_FALSE(err) << err.ToString();
    EXPECT_EQ(readFile(dir_ + "/args"), c.args) << c.name;
    expectReaped();
  }
}

TEST_F(LogFileTest, StartBeyondTheEndIsAReadErrorNotEndOfFile) {
  writeFile(dir_ + "/log", "a\n");
  entrySink sink;
  // The log is two bytes long, so skipping to 10 runs out of input. The position comes back as 0,
  // not 2 or 10, and the different error tells a bad start from a reader that has merely caught
  // up.
  auto [pos, err] = read("Error", 10, 1, false, &sink);
  EXPECT_EQ(pos, 0);
  EXPECT_TRUE(err);
  EXPECT_NE(yerror::IDOf(err), "yx/y42/yerror.EndOfFile");
  expectReaped();
}

TEST_F(LogFileTest, TheRootHasNoLog) {
  entrySink sink;
  auto [pos, err] = read("", 0, 1, false, &sink);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(yerror::IDOf(err), "yx/y42/yerror.NoExist");
}

TEST_F(LogFileTest, AMissingToolFailsToStart) {
  hostosLogFile f(dir_ + "/absent", "Info");
  entrySink sink;
  auto [pos, err] = f.readLog(ctx_, sink, {}, 0, 1, false);
  EXPECT_EQ(pos, 0);
  EXPECT_TRUE(err);
  y42::rpc::testing::FakeStreamServerCall call;
  auto size = hostosLogFile(dir_ + "/absent", "Verbose").Size(ctx_, call);
  EXPECT_FALSE(size.ok());
}

TEST_F(LogFileTest, FollowEndsWhenTheCallerGoesAway) {
  writeFile(dir_ + "/log", "a\nb\n");
  entrySink sink;
  // The tool keeps running after two lines; the caller leaves after them.
  sink.onSend = [this](size_t n) {
    // Five entries are wanted and the log has two, so without this the read would wait on a tool
    // that sleeps for 1000 seconds. Canceling from inside the second Send fixes the moment: both
    // entries have arrived, giving position 4.
    if (n == 2) cancel_();
  };
  auto [pos, err] = read("Debug", 0, 5, true, &sink);
  EXPECT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(yerror::IDOf(err), errOperationFailed.ID) << err.ToString();
  EXPECT_THAT(err.ToString(), ::testing::HasSubstr("Canceled"));
  expectReaped();
}

TEST_F(LogFileTest, FollowStopsAfterTheCountAndKillsTheTool) {
  writeFile(dir_ + "/log", "a\nb\nc\n");
  entrySink sink;
  auto [pos, err] = read("Fatal", 0, 2, true, &sink);
  EXPECT_FALSE(err) << err.ToString();
  EXPECT_EQ(pos, 4);
  expectReaped();
}

TEST_F(LogFileTest, SizeSumsTheConsumedSizes) {
  struct Case {
    const char* name;
    const char* report;
    int64_t want;  // -1: errOperationFailed
  };
  // Only the consumed figures count: the first report gives (255 + 64) * 1024 = 326656, leaving
  // out the 256Kb and 64Kb capacities and the line without a figure. Units may be b, Kb or Mb, a
  // missing final newline is accepted, an empty report sums to 0, and a fraction is an error.
  const Case cases[] = {
      {"Verbose",
       "main: ring buffer is 256Kb (255Kb consumed), max entry is 5120b\n"
       "system: ring buffer is 64Kb (64Kb consumed)\n"
       "no figure on this line\n",
       (255 + 64) * 1024},
      {"V", "crash: 2Mb (1Mb consumed)\n", 1048576},
      {"Verbose", "events: (880b consumed)", 880},
      {"Verbose", "", 0},
      {"Verbose", "events: (12.5Kb consumed)\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    writeFile(dir_ + "/report", c.report);
    y42::rpc::testing::FakeStreamServerCall call;
    auto size = hostosLogFile(tool_, c.name).Size(ctx_, call);
    if (c.want < 0) {
      ASSERT_FALSE(size.ok());
      EXPECT_EQ(yerror::IDOf(size.error()), errOperationFailed.ID);
      EXPECT_THAT(size.error().ToString(),
                  ::testing::HasSubstr("failed to parse output of 'ringdump -g': \"12.5\""));
    } else {
      ASSERT_TRUE(size.ok()) << size.error().ToString();
      EXPECT_EQ(*size, c.want);
    }
    EXPECT_EQ(readFile(dir_ + "/args"), "-g\n");
    expectReaped();
  }
}

TEST_F(LogFileTest, SizeIsKnownOnlyForTheRootAndVerbose) {
  y42::rpc::testing::FakeStreamServerCall call;
  // This test writes no report file, so the script's cat prints nothing to standard output and
  // exits with a failure. Size must still succeed, with 0.
  auto root = hostosLogFile(tool_, "").Size(ctx_, call);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, 0);
  auto debug = hostosLogFile(tool_, "Debug").Size(ctx_, call);
  ASSERT_FALSE(debug.ok());
  EXPECT_EQ(yerror::IDOf(debug.error()), errNoSizeForPriority.ID);
  EXPECT_THAT(debug.error().ToString(), ::testing::EndsWith("cannot determine the size for Debug"));
}

TEST_F(LogFileTest, TheProcessToolServesObjectsWithoutOne) {
  writeFile(dir_ + "/log", "only\n");
  // The setting is process-wide, so the test puts the default back at its end. Otherwise later
  // tests in the process would meet a tool that TearDown has deleted.
  std::string prev = SetLogTool(tool_);
  EXPECT_EQ(prev, kDefaultLogTool);
  y42::rpc::Object obj = NewLogFileService("", "Info");
  ASSERT_FALSE(obj.Empty());
  entrySink sink;
  auto [pos, err] = hostosLogFile("", "Info").readLog(ctx_, sink, {}, 0, 1, false);
  EXPECT_FALSE(err) << err.ToString();
  EXPECT_EQ(sink.got, (std::vector<logreader::LogEntry>{{0, "only"}}));
  EXPECT_EQ(SetLogTool(""), tool_);
  EXPECT_EQ(LogTool(), kDefaultLogTool);
}

TEST_F(LogFileTest, GlobListsThePrioritiesBelowTheRootOnly) {
  auto star = y42::glob::Parse("*");
  auto w = y42::glob::Parse("W*");
  ASSERT_TRUE(star.ok() && w.ok());
  y42::glob::Element anyName = star->Head(), wName = w->Head();
  y42::rpc::testing::RecordingGlobChildrenCall all, onlyW, below;
  hostosLogFile root(tool_, "");
  EXPECT_FALSE(root.GlobChildren__(ctx_, all, &anyName));
  EXPECT_FALSE(root.GlobChildren__(ctx_, onlyW, &wName));
  EXPECT_FALSE(hostosLogFile(tool_, "Info").GlobChildren__(ctx_, below, &anyName));
  // ElementsAre checks the order too: the priorities run from least to most severe, not by name.
  EXPECT_THAT(all.names, ElementsAre("Verbose", "Debug", "Info", "Warning", "Error", "Fatal"));
  EXPECT_THAT(onlyW.names, ElementsAre("Warning"));
  EXPECT_TRUE(below.names.empty());
}

}  // namespace
}  // namespace x::ref::services::internal::logreaderlib
