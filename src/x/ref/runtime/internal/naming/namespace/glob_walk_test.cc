#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/glob.h"
#include "base/select.h"
#include "x/ref/runtime/internal/naming/namespace/namespace.h"
#include "x/ref/runtime/internal/naming/namespace/namespace_test_fixture.h"
#include "x/ref/runtime/internal/naming/namespace/namespace_testutil.h"
#include "y42/context/context.h"
#include "y42/naming/errors.h"
#include "y42/naming/naming.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::naming::namespace_ {
namespace {

namespace yerror = ::y42::yerror;
namespace context = ::y42::context;
using testing::FakeMountTables;

// What a walk streamed: entry names, and errors as "name: identifier" (the
// text when the error has none).
struct Replies {
  std::vector<std::string> entries;
  std::vector<std::string> errors;
};

Replies Drain(base::Chan<ynaming::GlobReply> ch) {
  Replies r;
  while (std::optional<ynaming::GlobReply> g = ch.Recv()) {
    if (const auto* e = g->Get<ynaming::GlobReplyEntry>()) {
      r.entries.push_back(e->Value.Name);
    } else if (const auto* e = g->Get<ynaming::GlobReplyError>()) {
      std::string id = yerror::IDOf(e->Value.Error);
      if (id.empty() || id == yerror::ErrUnknown.ID) id = e->Value.Error.ToString();
      r.errors.push_back(e->Value.Name + ": " + id);
    }
  }
  std::sort(r.entries.begin(), r.entries.end());
  std::sort(r.errors.begin(), r.errors.end());
  return r;
}

// The threads of glob walks now running, by the names the walk gives them.
int GlobThreads() {
  int n = 0;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(d.path() / "comm");
    std::string name;
    std::getline(f, name);
    n += name == "globLoop" || name == "globAtServer";
  }
  return n;
}

// Waits until the condition holds; false after 10 seconds. For what can
// only be seen by looking: a detached thread's end, a stream's fill.
bool WaitUntil(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A walk joins its tasks before it closes its stream; its loop thread ends
// right after.
bool WaitForNoGlobThreads() {
  return WaitUntil([] { return GlobThreads() == 0; });
}

// Servers that are no mount table answer "__Glob" with an unknown-method
// error, as a plain server would.
class GlobTest : public testing::MountTablesTest {
 protected:
  void PlainServer(const std::string& s) { fake_->Fail(s, yerror::ErrUnknownMethod.New(ctx_)); }

  // /mt0: a -> /mt1, s -> /srv, x/y -> /mt3
  // /mt1: b -> /srv1, c -> /mt2
  // /mt2: d -> /srv2
  // /mt3: e -> /srv2
  void Tree() {
    fake_->Mount("/mt0", "a", {"/mt1"}, true);
    fake_->Mount("/mt0", "s", {"/srv"}, false);
    fake_->Mount("/mt0", "x/y", {"/mt3"}, true);
    fake_->Mount("/mt1", "b", {"/srv1"}, false);
    fake_->Mount("/mt1", "c", {"/mt2"}, true);
    fake_->Mount("/mt2", "d", {"/srv2"}, false);
    fake_->Mount("/mt3", "e", {"/srv2"}, false);
    for (const char* s : {"/srv", "/srv1", "/srv2"}) PlainServer(s);
  }

  Replies Glob(const std::string& pattern, const context::Ptr& ctx = nullptr) {
    auto ch = ns_->Glob(ctx ? ctx : ctx_, pattern, {});
    EXPECT_TRUE(ch.ok()) << ch.error().ToString();
    return ch.ok() ? Drain(*ch) : Replies{};
  }

  // The "__Glob" calls made, as "server pattern".
  std::vector<std::string> GlobCalls() {
    std::vector<std::string> out;
    for (const auto& c : fake_->Calls()) {
      if (c.method == "__Glob") out.push_back(c.target.Servers.front().Server + " " + c.pattern);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Names = std::vector<std::string>;

TEST_F(GlobTest, WalksMountTables) {
  Tree();
  struct {
    std::string pattern;
    Names entries;
    Names calls;  // "server pattern", sorted
  } cases[] = {
      // Children of the root, relative to the roots; the root is not
      // reported. A mount table that completes the pattern is asked with the
      // empty pattern; a server that is no mount table is not asked.
      {"*", {"a", "s", "x"}, {"/mt0 *", "/mt1 "}},
      {"a/*", {"a/b", "a/c"}, {"/mt0 a/*", "/mt1 *", "/mt2 "}},
      {"/mt0/a/*", {"/mt0/a/b", "/mt0/a/c"}, {"/mt0 a/*", "/mt1 *", "/mt2 "}},
      {"x/y/e", {"x/y/e"}, {"/mt0 x/y/e", "/mt3 e"}},
      {"a/nothing", {}, {"/mt0 a/nothing", "/mt1 nothing"}},
      // Every name, asking every server, also those that are no mount
      // table (they answer with an unknown method: no reply); /srv2 is
      // asked once, though reached twice.
      {"...",
       {"a", "a/b", "a/c", "a/c/d", "s", "x", "x/y", "x/y/e"},
       {"/mt0 ...", "/mt1 ...", "/mt2 ...", "/mt3 ...", "/srv ...", "/srv1 ...", "/srv2 ..."}},
      // The restricted form does not ask servers that are no mount table
      // once no element is left.
      {"***",
       {"a", "a/b", "a/c", "a/c/d", "s", "x", "x/y", "x/y/e"},
       {"/mt0 ***", "/mt1 ***", "/mt2 ***", "/mt3 ***"}},
      {"a/...",
       {"a", "a/b", "a/c", "a/c/d"},
       {"/mt0 a/...", "/mt1 ...", "/mt2 ...", "/srv1 ...", "/srv2 ..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    fake_->ClearCalls();
    Replies r = Glob(c.pattern);
    EXPECT_EQ(r.entries, c.entries);
    EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(GlobCalls(), c.calls);
  }
}

TEST_F(GlobTest, EntryRepliesCarryTheMountEntry) {
  Tree();
  auto ch = ns_->Glob(ctx_, "a/c", {});
  ASSERT_TRUE(ch.ok());
  std::optional<ynaming::GlobReply> g = ch->Recv();
  ASSERT_TRUE(g.has_value());
  const auto* e = g->Get<ynaming::GlobReplyEntry>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Value.Name, "a/c");
  EXPECT_EQ(e->Value.Names(), Names{"/mt2/a/c"});
  EXPECT_TRUE(e->Value.ServesMountTable);
  EXPECT_FALSE(ch->Recv().has_value());
}

TEST_F(GlobTest, Errors) {
  Tree();
  // A mount table that cannot be reached: one error reply, under the name of
  // the entry asked.
  fake_->Mount("/mt0", "gone", {"/nowhere"}, true);
  // An error a server reports as an item is named by its path from the
  // walk's start, not from that server's root.
  fake_->GlobError("/mt1", "b", yerror::ErrNoAccess.New(ctx_));
  Replies r = Glob("*/*");
  EXPECT_EQ(r.entries, (Names{"a/b", "a/c", "x/y"}));
  EXPECT_EQ(r.errors,
            (Names{"a/b: " + std::string(yerror::ErrNoAccess.ID), "gone: fake: no such server"}));

  // Any other failure of a call is reported; a not-a-mount-table one is not.
  fake_->Fail("/mt1", yerror::ErrNoAccess.New(ctx_));
  fake_->Fail("/mt3", yerror::ErrNoExist.New(ctx_));
  r = Glob("/mt0/*/*");
  EXPECT_EQ(r.entries, Names{"/mt0/x/y"});
  EXPECT_EQ(r.errors, (Names{"/mt0/a: " + std::string(yerror::ErrNoAccess.ID),
                             "/mt0/gone: fake: no such server"}));
}

TEST_F(GlobTest, FailsBeforeAnyStream) {
  ASSERT_TRUE(WaitForNoGlobThreads());
  auto bad = ns_->Glob(ctx_, "a/[", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), base::ErrBadPattern());
  auto noClient = ns_->Glob(context::RootContext().first, "*", {});
  EXPECT_FALSE(noClient.ok());
  ASSERT_FALSE(ns_->SetRoots({}));
  auto noRoot = ns_->Glob(ctx_, "*", {});
  ASSERT_FALSE(noRoot.ok());
  EXPECT_EQ(yerror::IDOf(noRoot.error()), ynaming::ErrNoMountTable.ID);
  EXPECT_EQ(GlobThreads(), 0);
  EXPECT_EQ(fake_->CallCount(), 0);
  // A rooted pattern needs no roots.
  fake_->Mount("/mt0", "a", {"/srv"}, false);
  EXPECT_EQ(Glob("/mt0/*").entries, Names{"/mt0/a"});
}

TEST_F(GlobTest, RecursionLimit) {
  // /mt0 .. /mt11, each mounting "a" on the next: "..." reports depths 1 to
  // the limit; the task at the limit still asks its table, whose answer is
  // dropped without notice.
  for (int i = 0; i < 12; ++i) {
    fake_->Mount("/mt" + std::to_string(i), "a", {"/mt" + std::to_string(i + 1)}, true);
  }
  struct {
    int limit;
    int want;
  } cases[] = {{-1, 10}, {3, 3}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ns_->SetDepthLimits(-1, c.limit);
    fake_->ClearCalls();
    Replies r = Glob("...");
    ASSERT_EQ(r.entries.size(), size_t(c.want));
    if (c.want > 0) {
      EXPECT_EQ(r.entries.back(), ynaming::Join(Names(c.want, "a")));
    }
    EXPECT_TRUE(r.errors.empty());
    int asked = c.want + 1;
    EXPECT_EQ(fake_->GlobCalls("/mt" + std::to_string(asked - 1)), 1);
    EXPECT_EQ(fake_->GlobCalls("/mt" + std::to_string(asked)), 0);
  }
  // Fixed elements are not limited: the pattern bounds the walk.
  ns_->SetDepthLimits(-1, 1);
  EXPECT_EQ(Glob("a/a/a/a/a").entries, Names{"a/a/a/a/a"});
}

TEST_F(GlobTest, MountTablesThatMountEachOther) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/mt0"}, true);
  for (const char* pattern : {"...", "***"}) {
    SCOPED_TRACE(pattern);
    fake_->ClearCalls();
    Replies r = Glob(pattern);
    EXPECT_EQ(r.entries, (Names{"a", "a/b"}));
    EXPECT_EQ(fake_->GlobCalls("/mt0"), 1);
    EXPECT_EQ(fake_->GlobCalls("/mt1"), 1);
  }
  // A fixed pattern goes round as far as it reaches, each table asked once
  // per pattern text.
  fake_->ClearCalls();
  EXPECT_EQ(Glob("a/b/a/b/a").entries, Names{"a/b/a/b/a"});
  EXPECT_EQ(GlobCalls(),
            (Names{"/mt0 a", "/mt0 a/b/a", "/mt0 a/b/a/b/a", "/mt1 ", "/mt1 b/a", "/mt1 b/a/b/a"}));
}

TEST_F(GlobTest, TheNamePatternGuardsTheRootCallOnly) {
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  EXPECT_EQ(Glob("__(alice)/a/*").entries, Names{"a/b"});
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target.Names(), Names{"/mt0"});
  EXPECT_EQ(testing::ServerAuthorizers(calls[0].opts), 1);
  EXPECT_EQ(testing::ServerAuthorizers(calls[1].opts), 0);
}

// A caller that goes away ends the walk: whether the walk's threads wait on
// a full stream and a full queue or on a server that does not answer, ending
// the caller's context ends every one of them and closes the stream.
TEST_F(GlobTest, AbandonedWalkLeavesNoThread) {
  ASSERT_TRUE(WaitForNoGlobThreads()) << "walks left by earlier tests";
  // 400 names under /mt0, /mt1 holding its answer open: with "*" the walk
  // fills both queues (and a task waits on /mt1); with "a/*" the loop waits
  // for its one task, which waits on /mt1.
  for (int i = 0; i < 400; ++i) fake_->Mount("/mt0", "n" + std::to_string(i), {"/srv"}, false);
  fake_->Mount("/mt0", "a", {"/mt1"}, true);
  fake_->Mount("/mt1", "b", {"/srv"}, false);
  fake_->Hang("/mt1");
  enum class End { kCancel, kDeadline };
  struct {
    std::string pattern;
    End end;
  } cases[] = {
      {"*", End::kCancel},
      {"a/*", End::kCancel},
      {"*", End::kDeadline},
      {"a/*", End::kDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + (c.end == End::kCancel ? " cancel" : " deadline"));
    auto [ctx, cancel] = c.end == End::kCancel ? context::WithCancel(ctx_)
                                               : context::WithTimeout(ctx_, base::Hour, &clock_);
    fake_->ClearCalls();
    auto ch = ns_->Glob(ctx, c.pattern, {});
    ASSERT_TRUE(ch.ok());
    if (c.pattern == "*") {
      // The loop waits on the full stream, the task on the full queue.
      ASSERT_TRUE(WaitUntil([&] { return ch->Len() == ch->Cap(); }));
    } else {
      // "a/b", after which the task waits on /mt1.
      ASSERT_TRUE(ch->Recv().has_value());
    }
    if (c.end == End::kCancel) {
      cancel();
    } else {
      clock_.Advance(base::Hour + base::Second);
    }
    // The reader has gone: without a read, every thread of the walk ends.
    EXPECT_TRUE(WaitForNoGlobThreads()) << GlobThreads() << " walk threads still running";
    // The stream was closed: what is buffered drains, then it ends.
    int n = 0;
    bool closed = false, late = false;
    while (!closed && !late) {
      base::Select()
          .Recv(*ch, [&](const std::optional<ynaming::GlobReply>& g) { g ? ++n : closed = true; })
          .After(10 * base::Second, [&] { late = true; })
          .Run();
    }
    ASSERT_TRUE(closed) << "the stream is still open";
    EXPECT_LE(n, 100);
    cancel();
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::naming::namespace_
