/*
 * Checks the call and return lines of the API-call logger by capturing them in memory instead of
 * writing them out. A context built by the fixture carries a recording logger, so whatever LogCall
 * and its return logger write through that context ends up as a list of site and text pairs. The
 * tests then compare text, identifiers and source lines, and lower the recorder's level to see
 * that disabled calls leave no trace. Two helper functions are tested directly, without a logger,
 * and the null-context case swaps in a recording log service for the process.
 */
#include "x/ref/lib/apilog/apilog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/path.h"
#include "platform/log_service.h"
#include "x/lib/ylog/ylog.h"
#include "y42/context/context.h"

namespace x::ref::lib::apilog {
namespace {

namespace context = y42::context;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A logger that records each informational line with its call site
// ("file.cc:line").
class recordingLogger final : public y42::logging::DiscardingLogger {
 public:
  struct Line {
    std::string site;
    std::string text;
  };

  void SetLevel(int v) { level_.store(v); }
  // Returns a copy made under the lock, so a test can index the result while logging goes on.
  std::vector<Line> Lines() const {
    base::MutexLock l(&mu_);
    return lines_;
  }

  void DoInfo(const y42::logging::Site& site, base::FmtArgs args) const override {
    record(site, args);
  }
  // The depth is turned into a concrete call site before recording, so that a line logged from a
  // helper is compared by the frame it names.
  void DoInfoDepth(const y42::logging::Site& site, int depth, base::FmtArgs args) const override {
    record(y42::logging::SiteAtDepth(site, depth), args);
  }
  bool DoV(const y42::logging::Site&, int level) const override { return level <= level_.load(); }
  bool DoVDepth(const y42::logging::Site&, int, int level) const override {
    return level <= level_.load();
  }
  std::shared_ptr<const y42::logging::InfoLog> DoVI(const y42::logging::Site&, int) const override {
    return nullptr;
  }
  std::shared_ptr<const y42::logging::InfoLog> DoVIDepth(const y42::logging::Site&, int,
                                                         int) const override {
    return nullptr;
  }

 private:
  // Formats the arguments at once and keeps only the base name of the file, which makes the
  // recorded site independent of the build directory and equal in form to what Site() builds.
  void record(const y42::logging::Site& site, base::FmtArgs args) const {
    std::string file(base::BaseName(site.file_name()));
    base::MutexLock l(&mu_);
    lines_.push_back(Line{file + ":" + std::to_string(site.line()), base::SprintArgs(args)});
  }

  // Starts at 1, the level LogCall asks for, so calls are logged unless a test lowers it.
  std::atomic<int> level_{1};
  // Mutable because the logging overrides are const yet append to the list.
  mutable base::Mutex mu_;
  mutable std::vector<Line> lines_ GUARDED_BY(mu_);
};

std::string Site(int line) { return "apilog_test.cc:" + std::to_string(line); }

// The number an invocation identifier stands for.
uint64_t IdNumber(const std::string& id) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t n = 0;
  // Walks from the last character, the most significant digit, down to index 1, leaving out the
  // "@" at index 0. For "@AB", B gives 1, then A gives 1 * 62 + 0 = 62.
  for (size_t i = id.size(); i > 1; --i) n = n * 62 + kDigits.find(id[i - 1]);
  return n;
}

class ApilogTest : public ::testing::Test {
 protected:
  ApilogTest()
      : recorder_(std::make_shared<recordingLogger>()),
        ctx_(context::WithLogger(context::RootContext().first, recorder_)) {}

  // Declared before ctx_, whose initializer uses it; members are initialized in declaration order.
  std::shared_ptr<recordingLogger> recorder_;
  context::Ptr ctx_;
};

TEST(InvocationIdTest, Base62LeastSignificantFirst) {
  EXPECT_EQ(internal::invocationId(1), "@B");
  EXPECT_EQ(internal::invocationId(61), "@z");
  // 62 is 0 + 1 * 62, so the low digit A comes first and the high digit B second.
  EXPECT_EQ(internal::invocationId(62), "@AB");
  EXPECT_EQ(internal::invocationId(63), "@BB");
  EXPECT_EQ(internal::invocationId(62 * 62), "@AAB");
}

TEST(CallerLocationTest, Forms) {
  struct Case {
    std::string function, file, want;
  };
  // The prefix is the file's last directory, and a file without one gets no prefix. The function
  // name is cut after the last namespace component equal to that directory; a component that
  // merely ends with it, such as myrpc, does not count.
  const Case cases[] = {
      {"x::ref::runtime::internal::rpc::client::Call", "/s/x/ref/runtime/internal/rpc/client.cc",
       "rpc.client::Call"},
      {"x::ref::lib::apilog::(anonymous namespace)::Fn", "src/x/ref/lib/apilog/a_test.cc",
       "apilog.Fn"},
      {"a::rpc::b::rpc::C::F", "x/rpc/c.cc", "rpc.C::F"},  // the innermost module namespace
      {"myrpc::F", "x/rpc/c.cc", "rpc.myrpc::F"},          // not a namespace of its own
      {"Global", "x/tool/main.cc", "tool.Global"},
      {"Global", "main.cc", "Global"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::callerLocation(c.function, c.file), c.want) << c.function;
  }
}

TEST_F(ApilogTest, CallAndReturnLinesPair) {
  ReturnLogger done = LogCall(ctx_, "a", 1);
  // Must stay directly below the logging call, since the line number is derived by subtracting
  // one.
  int call_line = __LINE__ - 1;
  done(ctx_, 7, "r");
  int return_line = __LINE__ - 1;

  std::vector<recordingLogger::Line> lines = recorder_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m1, m2;
  // Group 1 captures the location and group 2 the identifier, which are compared across both lines
  // below.
  static const std::regex kCall(R"(call\[([^ ]*) (@[A-Za-z0-9]+)\]: args:\[a 1\])");
  static const std::regex kReturn(R"(return\[([^ ]*) (@[A-Za-z0-9]+)\]: \[7 r\])");
  ASSERT_TRUE(std::regex_match(lines[0].text, m1, kCall)) << lines[0].text;
  ASSERT_TRUE(std::regex_match(lines[1].text, m2, kReturn)) << lines[1].text;
  EXPECT_EQ(m1[1], m2[1]);
  EXPECT_EQ(m1[2], m2[2]);
  EXPECT_THAT(m1[1].str(), StartsWith("apilog."));
  EXPECT_THAT(m1[1].str(), HasSubstr("CallAndReturnLinesPair"));
  EXPECT_EQ(lines[0].site, Site(call_line));
  EXPECT_EQ(lines[1].site, Site(return_line));
}

TEST_F(ApilogTest, LineForms) {
  int v = 42;
  int* nil = nullptr;
  // The return logger is called on the spot, so each of these four statements records two lines:
  // calls at even indexes, returns at odd ones.
  LogCall(ctx_)(ctx_);
  LogCall(ctx_, "x")(ctx_, &v, nil);
  LogCallf(ctx_, "")(ctx_, "");
  LogCallf(ctx_, "n=%d", 3)(ctx_, "got %v", &v);
  std::vector<recordingLogger::Line> lines = recorder_->Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[0].text, StartsWith("call["));
  EXPECT_THAT(lines[0].text, EndsWith("]"));
  EXPECT_THAT(lines[1].text, StartsWith("return["));
  EXPECT_THAT(lines[1].text, EndsWith("]"));
  EXPECT_THAT(lines[2].text, EndsWith("]: args:[x]"));
  EXPECT_THAT(lines[3].text, EndsWith("]: [42 <nil>]"));  // pointers are followed
  // An empty format still leaves the colon and space, unlike a LogCall without arguments, whose
  // line ends at the bracket.
  EXPECT_THAT(lines[4].text, EndsWith("]: "));
  EXPECT_THAT(lines[5].text, EndsWith("]: "));
  EXPECT_THAT(lines[6].text, EndsWith("]: n=3"));
  EXPECT_THAT(lines[7].text, EndsWith("]: got 42"));
}

TEST_F(ApilogTest, DisabledCallsCostNoIdentifier) {
  std::regex id_re("@[A-Za-z0-9]+");
  std::smatch m;
  LogCall(ctx_)(ctx_);
  // Kept in a named string because the match results point into it.
  std::string first = recorder_->Lines()[0].text;
  ASSERT_TRUE(std::regex_search(first, m, id_re));
  uint64_t n = IdNumber(m.str());

  recorder_->SetLevel(0);
  ReturnLogger off = LogCall(ctx_, "dropped");
  EXPECT_FALSE(off.enabled());
  off(ctx_);
  EXPECT_FALSE(LogCallf(ctx_, "dropped").enabled());
  EXPECT_EQ(recorder_->Lines().size(), 2u);

  recorder_->SetLevel(1);
  LogCall(ctx_)(ctx_);
  // Index 2 is the first line after the initial pair, as the disabled calls added none.
  std::string next = recorder_->Lines()[2].text;
  ASSERT_TRUE(std::regex_search(next, m, id_re));
  // Other threads of this process do not log calls during the test.
  EXPECT_EQ(IdNumber(m.str()), n + 1);
}

TEST_F(ApilogTest, ReturnWithNullContextGoesToTheProcessLogger) {
  auto service = std::make_shared<platform::RecordingLogService>();
  platform::SetLogServiceForTest(service);
  // The process logger is at level 0: a null-context call is not logged...
  EXPECT_FALSE(LogCall(nullptr, 1).enabled());
  // ...but a return line is written wherever the return logger is told.
  ReturnLogger done = LogCall(ctx_, 1);
  // The null converts to a context that records this line as its site.
  done(nullptr);
  int line = __LINE__ - 1;
  std::vector<platform::RecordingLogService::Entry> e = service->Entries();
  // Restored before the first ASSERT, which would leave the function on failure and keep the
  // replacement in place for later tests.
  platform::SetLogServiceForTest(nullptr);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].tag, "ylog");
  EXPECT_THAT(e[0].text, HasSubstr(Site(line) + "] return[apilog."));
  // Only the call line went to the context's logger; the return line went elsewhere.
  EXPECT_EQ(recorder_->Lines().size(), 1u);
}

}  // namespace
}  // namespace x::ref::lib::apilog
