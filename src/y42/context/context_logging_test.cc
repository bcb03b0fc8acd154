// Logging through a context: what reaches the node's logger and its context
// logger, and that both receive the site of the call of the context's
// operation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "y42/context/context.h"

namespace y42::context {
namespace {

// One recorded call: the operation, the depth it was given, the text of its
// operands and the line of the call site the depth names (0: unknown).
struct Call {
  // The defaulted comparison covers all four fields, so comparing two vectors of calls checks the
  // order and number of the calls as well as their contents.
  std::string op;
  int depth;
  std::string text;
  int line;
  friend bool operator==(const Call&, const Call&) = default;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print calls when an
// expectation fails.
void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.op << " depth=" << c.depth << " text=" << c.text << " line=" << c.line << "}";
}

class Recorder {
 public:
  // The logging operations are const and may come from several threads, hence the mutable,
  // mutex-guarded list. The site is resolved through the depth, so a forwarder that changed either
  // of them would show up as a different line.
  void Record(std::string op, int depth, std::string text,
              const logging::Site& site = logging::Site()) const {
    const int line = static_cast<int>(logging::SiteAtDepth(site, depth).line());
    base::MutexLock l(&mu_);
    calls_.push_back({std::move(op), depth, std::move(text), line});
  }
  // Hands over the recorded calls and leaves the list empty, so each check sees only what was
  // logged since the previous Take.
  std::vector<Call> Take() const {
    base::MutexLock l(&mu_);
    return std::exchange(calls_, {});
  }

 private:
  mutable base::Mutex mu_;
  mutable std::vector<Call> calls_ GUARDED_BY(mu_);
};

// Records each operation under its own name, without folding one into another. That is how the
// tests can tell that a context turns Info into InfoDepth before it forwards. The flag fixes the
// answer to every verbosity question.
class RecordingLogger final : public logging::Logger, public Recorder {
 public:
  explicit RecordingLogger(bool v) : v_(v) {}
  void DoError(const logging::Site& s, base::FmtArgs a) const override {
    Record("Error", 0, base::SprintArgs(a), s);
  }
  void DoErrorDepth(const logging::Site& s, int d, base::FmtArgs a) const override {
    Record("ErrorDepth", d, base::SprintArgs(a), s);
  }
  void DoErrorf(const logging::Site& s, std::string_view f, base::FmtArgs a) const override {
    Record("Errorf", 0, base::SprintfArgs(f, a), s);
  }
  // Only records and returns, as do the other fatal and panic operations, so a test can go on
  // after logging through them.
  void DoFatal(const logging::Site& s, base::FmtArgs a) const override {
    Record("Fatal", 0, base::SprintArgs(a), s);
  }
  void DoFatalDepth(const logging::Site& s, int d, base::FmtArgs a) const override {
    Record("FatalDepth", d, base::SprintArgs(a), s);
  }
  void DoFatalf(const logging::Site& s, std::string_view f, base::FmtArgs a) const override {
    Record("Fatalf", 0, base::SprintfArgs(f, a), s);
  }
  void DoFlushLog() const override { Record("FlushLog", 0, ""); }
  void DoInfo(const logging::Site& s, base::FmtArgs a) const override {
    Record("Info", 0, base::SprintArgs(a), s);
  }
  void DoInfoDepth(const logging::Site& s, int d, base::FmtArgs a) const override {
    Record("InfoDepth", d, base::SprintArgs(a), s);
  }
  void DoInfoStack(const logging::Site& s, bool all) const override {
    Record("InfoStack", 0, all ? "all" : "one", s);
  }
  void DoInfof(const logging::Site& s, std::string_view f, base::FmtArgs a) const override {
    Record("Infof", 0, base::SprintfArgs(f, a), s);
  }
  void DoPanic(const logging::Site& s, base::FmtArgs a) const override {
    Record("Panic", 0, base::SprintArgs(a), s);
  }
  void DoPanicDepth(const logging::Site& s, int d, base::FmtArgs a) const override {
    Record("PanicDepth", d, base::SprintArgs(a), s);
  }
  void DoPanicf(const logging::Site& s, std::string_view f, base::FmtArgs a) const override {
    Record("Panicf", 0, base::SprintfArgs(f, a), s);
  }
  bool DoV(const logging::Site& s, int level) const override {
    Record("V", 0, std::to_string(level), s);
    return v_;
  }
  bool DoVDepth(const logging::Site& s, int d, int level) const override {
    Record("VDepth", d, std::to_string(level), s);
    return v_;
  }
  std::shared_ptr<const logging::InfoLog> DoVI(const logging::Site& s, int level) const override {
    Record("VI", 0, std::to_string(level), s);
    // Declines with the discarding logger rather than null. A context's info logger then holds a
    // logger that drops its lines, and this recorder sees nothing.
    return v_ ? shared_from_this_for_vi() : logging::Discard();
  }
  std::shared_ptr<const logging::InfoLog> DoVIDepth(const logging::Site& s, int d,
                                                    int level) const override {
    Record("VIDepth", d, std::to_string(level), s);
    return v_ ? shared_from_this_for_vi() : logging::Discard();
  }

  // Must be set once the object is owned by a shared_ptr, as Make does; until then an accepted VI
  // would return null. It is weak because a strong reference to itself would keep the object alive
  // for ever.
  std::weak_ptr<const RecordingLogger> self;

 private:
  std::shared_ptr<const logging::InfoLog> shared_from_this_for_vi() const { return self.lock(); }
  const bool v_;
};

class RecordingContextLogger final : public ContextLogger, public Recorder {
 public:
  explicit RecordingContextLogger(bool v) : v_(v) {}
  void InfoDepth(const Ptr& ctx, const logging::Site& s, int d, base::FmtArgs a) const override {
    // Confirms that the context passes a live pointer to itself, which holds here because the
    // tests' contexts are owned by shared_ptr.
    EXPECT_NE(ctx, nullptr);
    Record("InfoDepth", d, base::SprintArgs(a), s);
  }
  void InfoStack(const Ptr&, bool all) const override {
    Record("InfoStack", 0, all ? "all" : "one");
  }
  bool VDepth(const Ptr&, const logging::Site& s, int d, int level) const override {
    Record("VDepth", d, std::to_string(level), s);
    return v_;
  }
  std::shared_ptr<const ContextLogger> VIDepth(const Ptr&, const logging::Site& s, int d,
                                               int level) const override {
    Record("VIDepth", d, std::to_string(level), s);
    // Declines with null, as the ContextLogger interface asks, where RecordingLogger declines with
    // the discarding logger.
    return v_ ? self.lock() : nullptr;
  }

  std::weak_ptr<const RecordingContextLogger> self;

 private:
  const bool v_;
};

// Runs `stmt` and returns the line it stands on. Keep each use on one line:
// the line of a call is what the recording loggers compare.
#define LINE_OF(stmt) \
  [&] {               \
    stmt;             \
    return __LINE__;  \
  }

// Make builds the context and its recorders, and may be called again within a test to start with
// other answers. LoggerCalls and CtxCalls drain the recorders, so reading them twice in a row
// gives an empty second result.
class ContextLoggingTest : public ::testing::Test {
 protected:
  // A context whose logger answers V with `logger_v` and whose context
  // logger answers with `ctx_v`.
  void Make(bool logger_v, bool ctx_v, bool with_ctx_logger = true) {
    auto l = std::make_shared<RecordingLogger>(logger_v);
    l->self = l;
    logger_ = l;
    auto root = RootContext();
    cancel_ = root.second;
    ctx_ = WithLogger(root.first, logger_);
    // When this is false, ctx_logger_ keeps the recorder of an earlier Make, but the new context
    // does not use it. CtxCalls then returns only what was left undrained in that recorder.
    if (with_ctx_logger) {
      auto c = std::make_shared<RecordingContextLogger>(ctx_v);
      c->self = c;
      ctx_logger_ = c;
      ctx_ = WithContextLogger(ctx_, ctx_logger_);
    }
  }
  void TearDown() override {
    if (cancel_) cancel_();
  }
  std::vector<Call> LoggerCalls() { return logger_->Take(); }
  std::vector<Call> CtxCalls() { return ctx_logger_ ? ctx_logger_->Take() : std::vector<Call>{}; }

  std::shared_ptr<RecordingLogger> logger_;
  std::shared_ptr<RecordingContextLogger> ctx_logger_;
  Ptr ctx_;
  CancelFunc cancel_;
};

// Runs the printing, error, fatal and panic operations through one context and compares what each
// recorder received. The node's logger should see only the Depth form of each operation, and the
// context logger should see InfoDepth for information and errors and nothing for fatal and panic.
TEST_F(ContextLoggingTest, EachOperationReachesItsLoggers) {
  Make(false, false);
  using V = std::vector<Call>;
  struct Case {
    std::string name;
    std::function<int()> call;  // returns the line of the call
    // These are functions of the line because the line of the call is known only once the call has
    // run.
    std::function<V(int)> logger, ctx;
  };
  auto one = [](std::string op, int depth, std::string text) {
    // Captures by copy, since the returned function outlives the parameters of the outer one.
    return [=](int line) { return V{{op, depth, text, line}}; };
  };
  auto none = [](int) { return V{}; };
  const Ptr& c = ctx_;
  // The expected texts also pin the formatting. "a", 1, 2 prints as "a1 2", with a space only
  // between the two numbers, and "%s=%d" with "%d" and 5 gives "%d=5", which shows that a verb
  // inside an operand is left alone.
  std::vector<Case> cases = {
      {"Info", LINE_OF(c->Info("a", 1, 2)), one("InfoDepth", 0, "a1 2"),
       one("InfoDepth", 0, "a1 2")},
      {"InfoDepth", LINE_OF(c->InfoDepth(0, "a")), one("InfoDepth", 0, "a"),
       one("InfoDepth", 0, "a")},
      {"Infof", LINE_OF(c->Infof("%s=%d", "%d", 5)), one("InfoDepth", 0, "%d=5"),
       one("InfoDepth", 0, "%d=5")},
      {"Error", LINE_OF(c->Error("e")), one("ErrorDepth", 0, "e"), one("InfoDepth", 0, "e")},
      {"ErrorDepth", LINE_OF(c->ErrorDepth(0, "e")), one("ErrorDepth", 0, "e"),
       one("InfoDepth", 0, "e")},
      {"Errorf", LINE_OF(c->Errorf("%q", "e")), one("ErrorDepth", 0, "\"e\""),
       one("InfoDepth", 0, "\"e\"")},
      {"Fatal", LINE_OF(c->Fatal("f")), one("FatalDepth", 0, "f"), none},
      {"FatalDepth", LINE_OF(c->FatalDepth(0, "f")), one("FatalDepth", 0, "f"), none},
      {"Fatalf", LINE_OF(c->Fatalf("%d", 7)), one("FatalDepth", 0, "7"), none},
      {"Panic", LINE_OF(c->Panic("p")), one("PanicDepth", 0, "p"), none},
      {"PanicDepth", LINE_OF(c->PanicDepth(0, "p")), one("PanicDepth", 0, "p"), none},
      {"Panicf", LINE_OF(c->Panicf("%d", 7)), one("PanicDepth", 0, "7"), none},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The call has to run before the recorders are read, and its result is needed to build both
    // expectations.
    int line = k.call();
    EXPECT_EQ(LoggerCalls(), k.logger(line));
    EXPECT_EQ(CtxCalls(), k.ctx(line));
  }
}

// Covers the operations whose line is not compared. Using at(0) makes a missing call fail the test
// with an exception instead of reading past the end of an empty vector.
TEST_F(ContextLoggingTest, OperationsWithoutCallSites) {
  Make(false, false);
  ctx_->InfoStack(true);
  EXPECT_EQ(LoggerCalls().at(0).text, "all");
  EXPECT_EQ(CtxCalls().at(0).text, "all");
  ctx_->FlushLog();
  EXPECT_EQ(LoggerCalls().at(0).op, "FlushLog");
  EXPECT_TRUE(CtxCalls().empty());
}

// A helper that logs on behalf of its caller passes its caller's site on.
void LogForCaller(const Ptr& ctx, logging::Site site = logging::Site::current()) {
  // The default argument is evaluated where LogForCaller is called, so the site names the caller's
  // line and not this one.
  ctx->DoInfoDepth(site, 0, base::MakeFmtArgs("deep"));
}

TEST_F(ContextLoggingTest, DepthAndSiteArePassedOnUnchanged) {
  Make(false, false);
  // LINE_OF only makes a lambda; the trailing parentheses run the statement and return its line.
  int line = LINE_OF(LogForCaller(ctx_))();
  EXPECT_EQ(LoggerCalls(), (std::vector<Call>{{"InfoDepth", 0, "deep", line}}));
  EXPECT_EQ(CtxCalls(), (std::vector<Call>{{"InfoDepth", 0, "deep", line}}));
  // The compiler names the call only: a site further up is unknown.
  ctx_->InfoDepth(1, "far");
  // The depth arrives as 1, unchanged, while the line resolves to 0 because the site knows nothing
  // above the call itself.
  EXPECT_EQ(LoggerCalls(), (std::vector<Call>{{"InfoDepth", 1, "far", 0}}));
  EXPECT_EQ(CtxCalls(), (std::vector<Call>{{"InfoDepth", 1, "far", 0}}));
}

// Each case lists the logger's answer, the context logger's answer, whether a context logger is
// installed, the expected result and the number of calls the context logger should get. In the
// second case the logger says yes, so the context logger gets 0 calls; in the last its yes does
// not count because it is not installed.
TEST_F(ContextLoggingTest, VAsksTheContextLoggerOnlyWhenTheLoggerSaysNo) {
  struct Case {
    bool logger_v, ctx_v, with_ctx_logger, want;
    size_t ctx_calls;
  };
  for (const Case& k : {Case{false, true, true, true, 1}, Case{true, false, true, true, 0},
                        Case{false, false, true, false, 1}, Case{false, true, false, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << k.logger_v << k.ctx_v << k.with_ctx_logger);
    Make(k.logger_v, k.ctx_v, k.with_ctx_logger);
    bool got = false;
    int line = LINE_OF(got = ctx_->V(3))();
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(LoggerCalls(), (std::vector<Call>{{"VDepth", 0, "3", line}}));
    std::vector<Call> ctx_calls = CtxCalls();
    // Stops the test on a wrong count, so that the index below cannot reach into an empty vector.
    ASSERT_EQ(ctx_calls.size(), k.ctx_calls);
    if (k.ctx_calls) {
      EXPECT_EQ(ctx_calls[0], (Call{"VDepth", 0, "3", line}));
    }
    EXPECT_EQ(ctx_->VDepth(0, 3), k.want);
    LoggerCalls();
    // This drain matters between cases. The VDepth call above adds a record in the third case, and
    // the fourth installs no context logger and so leaves the same recorder in ctx_logger_, where
    // it expects 0 calls.
    CtxCalls();
  }
}

TEST_F(ContextLoggingTest, VIRoutesLinesToTheLoggersThatAccepted) {
  // The process logger declines level 3, the trace accepts it.
  Make(false, true);
  std::shared_ptr<const logging::InfoLog> vi;
  int vi_line = LINE_OF(vi = ctx_->VI(3))();
  EXPECT_EQ(LoggerCalls(), (std::vector<Call>{{"VIDepth", 0, "3", vi_line}}));
  EXPECT_EQ(CtxCalls(), (std::vector<Call>{{"VIDepth", 0, "3", vi_line}}));
  int line = LINE_OF(vi->Info("x"))();
  // The logger declined by returning the discarding logger, so the line does not come back to its
  // recorder.
  EXPECT_TRUE(LoggerCalls().empty());
  EXPECT_EQ(CtxCalls(), (std::vector<Call>{{"InfoDepth", 0, "x", line}}));
  line = LINE_OF(vi->Infof("%d%%", 5))();
  EXPECT_EQ(CtxCalls(), (std::vector<Call>{{"InfoDepth", 0, "5%", line}}));

  // Both accept: both receive the line, naming the caller of the info logger.
  Make(true, true);
  auto both = ctx_->VIDepth(0, 1);
  // Drops the records of the VIDepth call itself, so that the comparisons below see only the line
  // logged through the result.
  LoggerCalls();
  CtxCalls();
  line = LINE_OF(both->InfoDepth(0, "y"))();
  EXPECT_EQ(LoggerCalls(), (std::vector<Call>{{"InfoDepth", 0, "y", line}}));
  EXPECT_EQ(CtxCalls(), (std::vector<Call>{{"InfoDepth", 0, "y", line}}));
  both->InfoStack(false);
  EXPECT_EQ(LoggerCalls().at(0).op, "InfoStack");
  EXPECT_EQ(CtxCalls().at(0).op, "InfoStack");

  // Without a context logger only the logger's result is used.
  Make(true, true, false);
  // The info logger is a temporary that lives until the end of the full expression, long enough
  // for Info to run on it.
  line = LINE_OF(ctx_->VI(2)->Info("z"))();
  std::vector<Call> calls = LoggerCalls();
  // The logger is not drained after VI here, so it holds two calls: VIDepth for the question at
  // index 0 and InfoDepth for the line at index 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (Call{"InfoDepth", 0, "z", line}));
}

TEST(ContextLoggingDefaultTest, FreshRootContextDiscards) {
  auto [ctx, cancel] = RootContext();
  // Compares pointers, so this also requires Discard() to return the same object each time.
  EXPECT_EQ(ctx->LoggerImplementation(), logging::Discard());
  ctx->Info("dropped");
  ctx->Fatal("does not end the process");
  ctx->Panic("raises nothing");
  EXPECT_FALSE(ctx->V(0));
  // V has just answered false at this level, yet VI still returns an object that can be logged
  // through.
  ctx->VI(0)->Info("dropped");
  cancel();
}

// A Ptr converts to a shared logger because the node type derives from logging::Logger. The outer
// context then holds a reference to the inner one, and a line passes through both before the inner
// context's logger discards it.
TEST(ContextLoggingDefaultTest, AContextCanBeTheLoggerOfAnother) {
  auto [inner, cancel_inner] = RootContext();
  auto [outer_root, cancel_outer] = RootContext();
  Ptr outer = WithLogger(outer_root, inner);
  EXPECT_EQ(outer->LoggerImplementation(), inner);
  outer->Info("through two contexts");
  cancel_inner();
  cancel_outer();
}

}  // namespace
}  // namespace y42::context
