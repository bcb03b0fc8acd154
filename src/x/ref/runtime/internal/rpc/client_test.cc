/*
 * Drives the RPC client against scripted servers that live in the same process. A test takes
 * servers from the fixture's net, scripts how they dial and answer, mounts them under a name and
 * then calls through a client built on the net's flow manager and context. The back-off tests hand
 * the client a fake clock, wait until a timer is pending and only then advance it, so no real time
 * is slept. Calls expected to block run in a task of their own, joined through a signal with a
 * fallback that unblocks them, so a broken client gives a failure and not a hang.
 */
#include "x/ref/runtime/internal/rpc/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/go.h"
#include "x/ref/runtime/internal/rpc/client_internal.h"
#include "x/ref/runtime/internal/rpc/client_testutil.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/wait_testutil.h"
#include "y42/options/options.h"
#include "y42/rpc/errors.h"
#include "y42/security/blessings.h"
#include "y42/ydl/native.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace context = ::y42::context;
namespace options = ::y42::options;
namespace yerror = ::y42::yerror;
using testing::dialMode;
using testing::fakeNet;
using testing::fakeServer;
using testing::joinWithin;
using testing::recvWithin;
using testing::serverCall;
using testing::waitForTimersWithin;
using testing::waitWithin;
using ::y42::ydl::ReflectValue;

// The retry action decides how a call goes on: errBusy makes the client sleep and start the call
// again, while errRefused ends it with the first answer.
const yerror::ErrorDef<> errBusy{"test/rpcclient.busy", yerror::RetryBackoff, "busy"};
const yerror::ErrorDef<> errRefused{"test/rpcclient.refused", yerror::NoRetry, "refused"};

// The sub-errors an error carries.
yerror::SubErrs subErrs(const base::Error& err) {
  // Sub-errors travel as one of the error's parameters, so they are found by type. The first match
  // is returned, and an error without such a parameter gives an empty list.
  if (const auto* e = err.As<yerror::E>()) {
    for (const base::Any& p : e->ParamList) {
      if (const auto* s = p.Get<yerror::SubErrs>()) return *s;
    }
  }
  return {};
}

// Fixture that gives each test a net of its own and at most one remembered client. Servers must be
// added and mounted through net_ before a call names them; the client itself may be made earlier,
// since names are resolved when a call runs.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::y42::rpc::Init();
    rpc::Init();
    yerror::RegisterAll({&errBusy, &errRefused});
  }
  void TearDown() override {
    // A test may have closed its client already, as CloseEndsRetrySleep does, so Close has to
    // accept a second call.
    if (client_) client_->Close();
  }

  // Builds and starts a client on the net's flow manager. Only the latest one is remembered, so a
  // test that made two would have to close the first itself.
  std::shared_ptr<client> NewTestClient(base::Clock* clock = nullptr) {
    ::y42::rpc::ClientOpts opts{std::make_shared<clientFlowManagerOpt>(net_.mgr)};
    // Without a clock the option is left out altogether and the client keeps its default one.
    if (clock) opts.push_back(std::make_shared<clientClockOpt>(clock));
    auto c = std::make_shared<client>(net_.ctx, opts);
    c->start();
    client_ = c;
    return c;
  }

  // Declared before client_, so it is destroyed after the fixture's reference to the client has
  // gone.
  fakeNet net_;
  std::shared_ptr<client> client_;
};

// Replies with the argument and the suffix of the request: "hi" sent to a name whose entry is
// "obj" comes back as "echo:hi:obj". If the argument cannot be read there is no reply at all.
void echo(serverCall& c) {
  std::string in;
  if (c.Read(&in)) return;
  (void)c.Reply(base::Error(), "echo:" + in + ":" + c.req.Suffix);
}

// Covers the two ways of using a call: Call, which does everything in one step, and StartCall
// followed by Recv and Finish.
TEST_F(ClientTest, CallAndStream) {
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  // The server copies its handler once a request has been decoded, so the handler has to be in
  // place before the call starts.
  s->handler = echo;
  auto c = NewTestClient();

  std::string in = "hi", out;
  ASSERT_FALSE(
      c->Call(net_.ctx, "srv", "Echo", {ReflectValue::Of(in)}, {ReflectValue::Of(out)}, {}));
  EXPECT_EQ(out, "echo:hi:obj");

  // Three items from the server, each read; the end of the stream is
  // reported again after the final header; Finish reads no further header.
  s->handler = [](serverCall& c) {
    for (std::string item : {"a", "b", "c"}) (void)c.SendItem(item);
    (void)c.Reply(base::Error(), uint64_t{3});
  };
  base::Result<std::shared_ptr<::y42::rpc::ClientCall>> call =
      c->StartCall(net_.ctx, "srv", "Stream", {}, {});
  ASSERT_TRUE(call.ok()) << call.error().ToString();
  std::vector<std::string> got;
  std::string item;
  base::Error err;
  while (!(err = (*call)->Recv(ReflectValue::Of(item)))) got.push_back(item);
  EXPECT_EQ(err, base::EndOfStream());
  // The end of the stream is a lasting state: a further Recv gives the same error and does not
  // wait for more data.
  EXPECT_EQ((*call)->Recv(ReflectValue::Of(item)), base::EndOfStream());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  uint64_t n = 0;
  EXPECT_FALSE((*call)->Finish({ReflectValue::Of(n)}));
  EXPECT_EQ(n, 3u);
  // A second Finish is a misuse.
  EXPECT_EQ(yerror::IDOf((*call)->Finish({ReflectValue::Of(n)})), yerror::ErrBadState.ID);
}

// Each case lets the connection and the request succeed and makes only the server's answer go
// wrong. What is checked is how Finish, reached through Call, turns that answer into an error ID.
TEST_F(ClientTest, FinishFailures) {
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  // Discharges the flows present, which a NoAccess answer must clear.
  s->discharges["cav"] = ::y42::security::Discharge();
  auto c = NewTestClient();
  // wantCleared defaults to 0, so the cases that leave it out also check that their failure drops
  // no discharge.
  struct Case {
    std::string name;
    std::function<void(serverCall&)> handler;
    yerror::ID wantID;
    std::string wantText;  // part of the message
    size_t wantCleared = 0;
  };
  // Wrong counts, of results or of arguments, reach the caller as ErrBadProtocol even when the
  // server reported them, whereas an error the handler chose keeps its own ID. In the first case
  // Call never receives, so both items are still queued when it finishes.
  const std::vector<Case> cases = {
      {"items left unread",
       [](serverCall& c) {
         (void)c.SendItem(std::string("x"));
         (void)c.SendItem(std::string("y"));
         (void)c.Reply(base::Error(), std::string("r"));
       },
       errRemainingStreamResults.ID, "remaining stream results"},
      {"two results where one is wanted",
       [](serverCall& c) { (void)c.Reply(base::Error(), std::string("a"), std::string("b")); },
       yerror::ErrBadProtocol.ID, "got 2 results, but want 1"},
      {"server's argument count error",
       [](serverCall& c) { (void)c.Reply(newErrBadNumInputArgs(nullptr, "obj", "M", 1, 2)); },
       yerror::ErrBadProtocol.ID, "wrong number of input arguments"},
      {"server's own error", [](serverCall& c) { (void)c.Reply(errRefused.New(nullptr)); },
       errRefused.ID, "refused"},
      {"no access clears the presented discharges",
       [](serverCall& c) { (void)c.Reply(yerror::ErrNoAccess.New(nullptr)); },
       yerror::ErrNoAccess.ID, "", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    s->handler = tc.handler;
    // The store's count only grows and the cases share it, so each case is judged by the
    // difference.
    size_t clearedBefore = net_.store->Cleared();
    std::string out;
    base::Error err = c->Call(net_.ctx, "srv", "M", {}, {ReflectValue::Of(out)}, {});
    EXPECT_EQ(yerror::IDOf(err), tc.wantID) << err.ToString();
    EXPECT_NE(err.ToString().find(tc.wantText), std::string::npos) << err.ToString();
    EXPECT_EQ(net_.store->Cleared() - clearedBefore, tc.wantCleared);
  }
}

// After CloseSend a Send must fail with ErrAborted before it writes anything, while a repeated
// CloseSend is no error. The handler passes on the header it reads next, which shows what really
// went over the flow.
TEST_F(ClientTest, SendAfterCloseSendWritesNothing) {
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  // Has room for the header, so the handler can go on to its reply before the test comes to
  // receive.
  base::Chan<::y42::rpc::Request> headers(8);
  s->handler = [&](serverCall& c) {
    base::Result<::y42::rpc::Request> h = c.ReadHeader();
    if (h.ok()) headers.Send(*h);
    (void)c.Reply(base::Error());
  };
  auto c = NewTestClient();
  auto call = c->StartCall(net_.ctx, "srv", "M", {}, {});
  ASSERT_TRUE(call.ok());
  EXPECT_FALSE((*call)->CloseSend());
  std::string item = "late";
  EXPECT_EQ(yerror::IDOf((*call)->Send(ReflectValue::Of(item))), yerror::ErrAborted.ID);
  EXPECT_FALSE((*call)->CloseSend());
  EXPECT_FALSE((*call)->Finish({}));
  // The first header after the opening one ends the stream: no item went out.
  std::optional<::y42::rpc::Request> h = recvWithin(headers, "the header the server read");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->EndStreamArgs);
}

// Send and CloseSend from two threads: every item sent before the end of
// the stream arrives, and nothing follows the one end-of-stream header.
TEST_F(ClientTest, SendRacesCloseSend) {
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  base::Chan<std::pair<int, bool>> seen(1);  // items, whether anything followed
  s->handler = [&](serverCall& c) {
    // Counts only items that were read in full. The loop ends at the end-of-stream header, or at a
    // header or item that cannot be read.
    int items = 0;
    for (;;) {
      base::Result<::y42::rpc::Request> h = c.ReadHeader();
      if (!h.ok()) break;
      if (h->EndStreamArgs) break;
      std::string it;
      if (c.Read(&it)) break;
      items++;
    }
    (void)c.Reply(base::Error(), uint64_t(items));
    // The reply has to be sent before this read. The read ends only when the client sends more or
    // its flow ends, and the client's Finish is itself waiting for the reply.
    seen.Send({items, c.ReadHeader().ok()});
  };
  auto c = NewTestClient();
  auto call = c->StartCall(net_.ctx, "srv", "M", {}, {});
  ASSERT_TRUE(call.ok());
  // Counts the sends that reported success, which must equal the number of items the server read.
  std::atomic<int> sent{0};
  // The loop has no bound of its own: it stops at the first Send that fails, which the closer
  // brings about.
  base::Task sender = base::Go("sender", [&] {
    std::string item = "i";
    while (!(*call)->Send(ReflectValue::Of(item))) sent++;
  });
  base::Task closer = base::Go("closer", [&] { (void)(*call)->CloseSend(); });
  closer.Join();
  sender.Join();
  uint64_t n = 0;
  ASSERT_FALSE((*call)->Finish({ReflectValue::Of(n)}));
  // Both sides may be 0, when the closer wins before the first item. Any difference means an item
  // was reported as sent but lost, or delivered although its Send failed.
  EXPECT_EQ(n, uint64_t(sent.load()));
  std::optional<std::pair<int, bool>> r = recvWithin(seen, "the server's count of items");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->second);
}

// Refuses every grant. Passed as a call option, it makes StartCall fail at a point where the flow
// is open but the request is not yet written.
class failingGranter final : public ::y42::rpc::Granter {
 public:
  base::Result<::y42::security::Blessings> Grant(const context::Ptr& ctx,
                                                 const ::y42::security::Call&) const override {
    return errRefused.New(ctx);
  }
};

// A refused grant must leave no half-started call behind: the caller gets an error, no request
// follows the marker byte, and the flow is closed.
TEST_F(ClientTest, FailingGranterSendsNoHeader) {
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  auto c = NewTestClient();
  auto call = c->StartCall(net_.ctx, "srv", "M", {}, {std::make_shared<failingGranter>()});
  ASSERT_FALSE(call.ok());
  // The granter's errRefused does not surface as the call's ID; the call reports ErrNotTrusted
  // with a text that names the grant.
  EXPECT_EQ(yerror::IDOf(call.error()), yerror::ErrNotTrusted.ID);
  EXPECT_NE(call.error().ToString().find("failed to grant blessing"), std::string::npos)
      << call.error().ToString();
  // The server saw the call marker and then the end of the flow.
  EXPECT_EQ(recvWithin(s->rawFlows, "the bytes of the call flow"), std::string(1, dataFlow));
  ASSERT_EQ(s->ClientFlows().size(), 1u);
  // The first Closed yields the flow's signal and the second asks whether that signal has fired.
  // No wait is needed, because StartCall must have closed the flow before it returned.
  EXPECT_TRUE(s->ClientFlows()[0]->Closed()->Closed());
}

// The third candidate answers first: the call runs there, and the flows the
// other two open later are closed.
TEST_F(ClientTest, FirstAnswerWinsAndLosersAreClosed) {
  fakeServer* a = net_.AddServer(1);
  fakeServer* b = net_.AddServer(2);
  fakeServer* third = net_.AddServer(3);
  // Both dials hang until Release, so only the third server can answer while the call runs.
  a->SetDial(dialMode::block);
  b->SetDial(dialMode::block);
  // The losers would refuse, so a call that ended up on one of them fails instead of passing by
  // luck.
  a->handler = b->handler = [](serverCall& c) { (void)c.Reply(errRefused.New(nullptr)); };
  third->handler = echo;
  net_.Mount("srv", {a, b, third});
  auto c = NewTestClient();
  std::string in = "x", out;
  ASSERT_FALSE(
      c->Call(net_.ctx, "srv", "Echo", {ReflectValue::Of(in)}, {ReflectValue::Of(out)}, {}));
  EXPECT_EQ(out, "echo:x:obj");
  // Only now, with the call over, do the two dials complete and hand the client flows it no longer
  // wants.
  a->Release();
  b->Release();
  for (fakeServer* loser : {a, b}) {
    std::optional<std::shared_ptr<testing::fakeFlow>> late =
        recvWithin(loser->opened, "the flow a losing candidate opened late");
    ASSERT_TRUE(late);
    // The client closes a late flow on some other thread, so the test waits for the signal within
    // a bound and does not just look at it.
    EXPECT_TRUE(waitWithin((*late)->Closed(), "the late flow of a losing candidate to close"));
  }
}

// Runs the same two dial failures in both orders. The call's ID follows the server mounted second,
// both failures are kept as sub-errors, and each server is dialed exactly once.
TEST_F(ClientTest, AllCandidatesFail) {
  // Made by the peer authorization step; the second case expects it to surface as ErrNotTrusted.
  const base::Error notTrusted = errPeerAuthorizeFailed.New(nullptr, "b", base::NewError("no"));
  const base::Error timeout = yerror::ErrTimeout.New(nullptr);
  struct Case {
    std::string name;
    base::Error first, second;
    yerror::ID want;
  };
  const std::vector<Case> cases = {
      {"not trusted, then time-out", notTrusted, timeout, yerror::ErrTimeout.ID},
      {"time-out, then not trusted", timeout, notTrusted, yerror::ErrNotTrusted.ID},
  };
  auto c = NewTestClient();
  // Counts up across the cases, giving ports 10 and 11, then 12 and 13, so each case has servers
  // whose dial counters start at zero.
  int port = 10;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeServer* s1 = net_.AddServer(port++);
    fakeServer* s2 = net_.AddServer(port++);
    s1->SetDial(dialMode::fail, tc.first);
    s2->SetDial(dialMode::fail, tc.second);
    net_.Mount("srv", {s1, s2});
    // A wrong retry would dial again within this bound.
    auto [ctx, cancel] = context::WithTimeout(net_.ctx, 5 * base::Second);
    base::Error err = c->Call(ctx, "srv", "M", {}, {}, {});
    cancel();
    EXPECT_EQ(yerror::IDOf(err), tc.want) << err.ToString();
    EXPECT_EQ(subErrs(err).size(), 2u) << err.ToString();
    EXPECT_EQ(s1->dials.load(), 1);
    EXPECT_EQ(s2->dials.load(), 1);
  }
}

// One candidate fails at once and the other never answers, so the call is still waiting when the
// cancel comes. It must return with ErrCanceled although one dial is outstanding.
TEST_F(ClientTest, CancelWhileDialing) {
  fakeServer* fast = net_.AddServer(1);
  fakeServer* slow = net_.AddServer(2);
  fast->SetDial(dialMode::fail, errRefused.New(nullptr));
  slow->SetDial(dialMode::block);
  net_.Mount("srv", {fast, slow});
  auto c = NewTestClient();
  auto [ctx, cancel] = context::WithCancel(net_.ctx);
  base::Error err;
  base::SignalPtr returned = base::NewSignal();
  base::Task caller = base::Go("caller", [&, ctx = ctx] {
    err = c->Call(ctx, "srv", "M", {}, {}, {});
    // Closed after err is stored, so whoever sees the signal finds the result in place.
    returned->Close();
  });
  ASSERT_TRUE(recvWithin(fast->dialed, "the dial of the failing candidate"));
  // Both dials must be under way before the cancel; otherwise the context could end the call
  // before it ever reached the dialing step.
  ASSERT_TRUE(recvWithin(slow->dialed, "the dial of the blocked candidate"));
  cancel();
  joinWithin(caller, returned, "the call to return once cancelled while dialing",
             [&] { slow->Release(); });
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrCanceled.ID) << err.ToString();
  // The failures that arrived by then are reported with it, each once.
  EXPECT_LE(subErrs(err).size(), 2u) << err.ToString();
}

// The expected values are (100 + r) ms doubled n times and capped at 60 s. For n = 1 and r = 99
// that is 199 * 2 = 398 ms; for n = 9 it is 51.2 s with r = 0, but 101.9 s and so the cap with r =
// 99. The case n = 1000 checks that so many doublings reach the cap and do not overflow.
TEST_F(ClientTest, BackoffDelay) {
  struct Case {
    int n, r;
    base::Duration want;
  };
  const std::vector<Case> cases = {
      {0, 0, 100 * base::Millisecond},  {0, 99, 199 * base::Millisecond},
      {1, 99, 398 * base::Millisecond}, {9, 0, 51200 * base::Millisecond},
      {9, 99, 60 * base::Second},       {10, 0, 60 * base::Second},
      {1000, 50, 60 * base::Second},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(client::backoffDelay(tc.n, tc.r), tc.want) << tc.n << " " << tc.r;
  }
}

// The sleeps of the back-off on an injected clock: within the bounds of the
// attempt, cut 100 ms before the deadline, none with 100 ms or less left,
// and ended by the end of the call's context.
TEST_F(ClientTest, BackoffSleeps) {
  base::FakeClock clock;
  auto c = NewTestClient(&clock);
  // A running backoff call: its task, its outcome and the signal that it has returned.
  struct sleeper {
    base::Task t;
    // Holds -1 until the call returns, then 1 if the sleep ran its course or 0 if backoff gave up.
    // It is shared because the task outlives the function that creates the sleeper.
    std::shared_ptr<std::atomic<int>> r = std::make_shared<std::atomic<int>>(-1);
    base::SignalPtr done = base::NewSignal();
  };
  // The task takes copies of everything but the client, since the parameters and the local sleeper
  // are gone once this returns. The client is held by reference, so each sleeper must be joined
  // before the test ends.
  auto run = [&](const context::Ptr& ctx, int n, base::Time deadline) {
    sleeper s;
    s.t = base::Go("backoff", [&c, r = s.r, done = s.done, ctx, n, deadline] {
      *r = c->backoff(ctx, n, deadline) ? 1 : 0;
      done->Close();
    });
    return s;
  };
  // Waits for the sleep to end; a sleep that does not is ended by moving
  // the clock far ahead, so the test fails instead of hanging.
  auto join = [&](sleeper& s, std::string_view what) {
    joinWithin(s.t, s.done, what, [&] { clock.Advance(base::Hour); });
  };
  {
    // Attempt 2 sleeps 400 to 796 ms.
    sleeper s = run(net_.ctx, 2, clock.Now().Add(60 * base::Second));
    EXPECT_TRUE(waitForTimersWithin(clock, 1, "the sleep of attempt 2"));
    // One nanosecond short of the shortest sleep the timer must still be pending, whatever the
    // random part is. The second advance brings the total to 796 ms, which is 199 ms doubled
    // twice, so even the longest sleep is over.
    clock.Advance(400 * base::Millisecond - base::Nanosecond);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(396 * base::Millisecond + base::Nanosecond);
    join(s, "the sleep of attempt 2 to end at 796 ms");
    EXPECT_EQ(*s.r, 1);
  }
  {
    // 350 ms left: the sleep of attempt 3 (800 ms or more) is cut to 250 ms.
    sleeper s = run(net_.ctx, 3, clock.Now().Add(350 * base::Millisecond));
    EXPECT_TRUE(waitForTimersWithin(clock, 1, "the sleep of attempt 3"));
    // 350 ms left less the margin of 100 ms gives 250 ms, so the timer must survive until the last
    // nanosecond of that.
    clock.Advance(250 * base::Millisecond - base::Nanosecond);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(base::Nanosecond);
    join(s, "the sleep cut to 250 ms to end");
    EXPECT_EQ(*s.r, 1);
  }
  // With exactly 100 ms left there is nothing to sleep for. The call can run on the test's own
  // thread because it must return without setting a timer, and nobody would advance the clock for
  // it.
  EXPECT_FALSE(c->backoff(net_.ctx, 0, clock.Now().Add(100 * base::Millisecond)));
  {
    auto [ctx, cancel] = context::WithCancel(net_.ctx);
    sleeper s = run(ctx, 0, clock.Now().Add(60 * base::Second));
    // The sleep has to be under way before the cancel, or the test would only show that an already
    // cancelled context is noticed.
    EXPECT_TRUE(waitForTimersWithin(clock, 1, "the sleep of attempt 0"));
    cancel();
    join(s, "the sleep to end with its cancelled context");
    // The clock was not moved, so only the context can have ended this sleep.
    EXPECT_EQ(*s.r, 0);
  }
}

// A whole call whose server asks for a back-off is started again after the
// sleep; a call cancelled during the sleep returns at once.
TEST_F(ClientTest, CallRetriesAfterBackoff) {
  base::FakeClock clock;
  fakeServer* s = net_.AddServer(1);
  net_.Mount("srv", {s});
  std::atomic<int> calls{0};
  s->handler = [&](serverCall& c) {
    // Only the very first request is answered with busy; the one after the sleep gets its result.
    if (calls++ == 0) {
      (void)c.Reply(errBusy.New(nullptr));
    } else {
      (void)c.Reply(base::Error(), std::string("done"));
    }
  };
  auto c = NewTestClient(&clock);
  std::string out;
  base::Error err;
  base::SignalPtr returned = base::NewSignal();
  // The signal is captured by value because the variable is given a new signal for the second call
  // below.
  base::Task caller = base::Go("caller", [&, returned] {
    err = c->Call(net_.ctx, "srv", "M", {}, {ReflectValue::Of(out)}, {});
    returned->Close();
  });
  // The clock may move only once the timer exists, since an advance made earlier would not count
  // towards the sleep.
  EXPECT_TRUE(waitForTimersWithin(clock, 1, "the back-off the busy server asked for"));
  // The first back-off lasts 100 to 199 ms, so 200 ms ends it whatever the random part is.
  clock.Advance(200 * base::Millisecond);
  joinWithin(caller, returned, "the call retried after its back-off",
             [&] { clock.Advance(base::Hour); });
  EXPECT_FALSE(err) << err.ToString();
  EXPECT_EQ(out, "done");
  EXPECT_EQ(calls.load(), 2);

  // From here each answer is busy, so the call cannot succeed and has to be ended by the cancel.
  s->handler = [](serverCall& c) { (void)c.Reply(errBusy.New(nullptr)); };
  auto [ctx, cancel] = context::WithCancel(net_.ctx);
  returned = base::NewSignal();
  caller = base::Go("caller", [&, ctx = ctx, returned] {
    err = c->Call(ctx, "srv", "M", {}, {}, {});
    returned->Close();
  });
  EXPECT_TRUE(waitForTimersWithin(clock, 1, "the back-off the busy server asked for"));
  cancel();
  joinWithin(caller, returned, "the call to return once cancelled in its back-off",
             [&] { clock.Advance(base::Hour); });
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrCanceled.ID) << err.ToString();
  // The busy answer that led to the sleep is kept under the cancellation, so the caller can still
  // see why the call was waiting.
  ASSERT_EQ(subErrs(err).size(), 1u);
  EXPECT_EQ(yerror::IDOf(subErrs(err)[0].Err), errBusy.ID);
}

// A name with no entry is retried with back-off until the client closes,
// which ends the sleep at once.
TEST_F(ClientTest, CloseEndsRetrySleep) {
  base::FakeClock clock;
  auto c = NewTestClient(&clock);
  base::Error err;
  base::SignalPtr returned = base::NewSignal();
  auto [ctx, cancel] = context::WithCancel(net_.ctx);
  base::Task caller = base::Go("caller", [&, ctx = ctx, returned] {
    // Nothing is mounted under this name, so Resolve answers ErrNoSuchName, a failure the client
    // does retry, unlike those in ResolutionFailuresNotRetried.
    err = c->Call(ctx, "nowhere", "M", {}, {}, {});
    returned->Close();
  });
  EXPECT_TRUE(waitForTimersWithin(clock, 1, "the back-off after the failed resolution"));
  // The clock stands still, so the sleep can end only because the client closes.
  c->Close();
  // The fallback cancels before it moves the clock; in the other order the call could wake, fail
  // to resolve again and start another sleep.
  joinWithin(caller, returned, "the call to return once the client closed in its back-off", [&] {
    cancel();
    clock.Advance(base::Hour);
  });
  cancel();
  EXPECT_EQ(yerror::IDOf(err), errClientCloseAlreadyCalled.ID) << err.ToString();
  // A call made after Close must fail at once with the same error. It runs on the test's thread,
  // where no one would wake it from a back-off.
  EXPECT_EQ(yerror::IDOf(c->Call(net_.ctx, "nowhere", "M", {}, {}, {})),
            errClientCloseAlreadyCalled.ID);
}

// Resolution outcomes that are final: each is reported after one try.
TEST_F(ClientTest, ResolutionFailuresNotRetried) {
  auto c = NewTestClient();
  ::y42::naming::MountEntry empty;
  empty.Name = "obj";
  ::y42::naming::MountEntry unparsable = empty;
  // Text that does not parse as an endpoint, so the entry has a server but none that can be
  // dialed.
  unparsable.Servers.push_back(::y42::naming::MountedServer{"not an endpoint", {}});
  struct Case {
    std::string name;
    base::Error resolveErr;           // set: Resolve fails with it
    ::y42::naming::MountEntry entry;  // otherwise the entry
    ::y42::rpc::CallOpts opts;
    yerror::ID want;
  };
  // A time-out and a lack of servers keep their IDs, and any other resolution error becomes
  // ErrNoServers. An entry with no servers at all is ErrInternal, while one whose servers cannot
  // be parsed is ErrNoServers again.
  const std::vector<Case> cases = {
      {"resolution timed out", yerror::ErrTimeout.New(nullptr), {}, {}, yerror::ErrTimeout.ID},
      {"resolution found no servers",
       yerror::ErrNoServers.New(nullptr),
       {},
       {},
       yerror::ErrNoServers.ID},
      {"other resolution failure", errRefused.New(nullptr), {}, {}, yerror::ErrNoServers.ID},
      {"entry without servers", base::Error(), empty, {}, yerror::ErrInternal.ID},
      {"pre-resolved servers that cannot be ordered",
       base::Error(),
       unparsable,
       {std::make_shared<options::Preresolved>(unparsable)},
       yerror::ErrNoServers.ID},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.resolveErr) {
      net_.ns->SetError("srv", tc.resolveErr);
    } else {
      // Set also removes the error that earlier cases stored for this name, which would otherwise
      // still win in Resolve.
      net_.ns->Set("srv", tc.entry);
    }
    int before = net_.ns->resolves.load();
    // A wrong retry would resolve again within this bound.
    auto [ctx, cancel] = context::WithTimeout(net_.ctx, 3 * base::Second);
    base::Error err = c->Call(ctx, "srv", "M", {}, {}, tc.opts);
    cancel();
    EXPECT_EQ(yerror::IDOf(err), tc.want) << err.ToString();
    // The pre-resolved case expects one resolution as well, which is why its unparsable entry is
    // put into the namespace too.
    EXPECT_EQ(net_.ns->resolves.load() - before, 1);
  }
}

// A bare context has neither the principal nor the namespace that the net attaches to its own, and
// StartCall must reject it with ErrBadArg.
TEST_F(ClientTest, UninitialisedContext) {
  auto c = NewTestClient();
  auto call = c->StartCall(std::make_shared<context::T>(), "srv", "M", {}, {});
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(yerror::IDOf(call.error()), yerror::ErrBadArg.ID);
  EXPECT_NE(call.error().ToString().find("context not initialized"), std::string::npos);
}

// ConnectionTimeout 0: only cached connections, no connection retry; a
// cached connection that has no type flow yet gets one from this call, and
// a type flow that cannot be opened fails the call at once.
TEST_F(ClientTest, CachedOnly) {
  const ::y42::rpc::CallOpts cachedOnly{
      std::make_shared<options::ConnectionTimeout>(base::Duration())};
  fakeServer* s = net_.AddServer(1);
  s->handler = echo;
  net_.Mount("srv", {s});
  auto c = NewTestClient();
  // Each call has a deadline of its own, so that a call that waits for a
  // type flow nobody opens fails the test instead of hanging it.
  auto call = [&](const std::string& name, std::vector<ReflectValue> args,
                  std::vector<ReflectValue> results, std::string_view what) {
    auto [ctx, cancel] = context::WithTimeout(net_.ctx, testing::kWaitLimit);
    base::Error err = c->Call(ctx, name, "Echo", std::move(args), std::move(results), cachedOnly);
    // A time-out is reported here with what the test was waiting for, and the error is still
    // returned so that the caller's own checks run too.
    if (context::Err(ctx) == context::DeadlineExceeded()) {
      ADD_FAILURE() << "timed out after " << testing::kWaitLimit.String() << " waiting for "
                    << what;
    }
    cancel();
    return err;
  };

  base::Error err = call("srv", {}, {}, "the call without a cached connection to fail");
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoServers.ID) << err.ToString();
  // A cached dial is counted even when it finds no connection, so one attempt shows here; a retry
  // would raise this count and a full dial the next one.
  EXPECT_EQ(s->cachedDials.load(), 1);
  EXPECT_EQ(s->dials.load(), 0);

  (void)s->CurrentConn();  // a connection some other client dialed
  std::string in = "c", out;
  err = call("srv", {ReflectValue::Of(in)}, {ReflectValue::Of(out)},
             "the call over the cached connection");
  EXPECT_FALSE(err) << err.ToString();
  EXPECT_EQ(out, "echo:c:obj");
  // CurrentConn makes a connection without a type flow, so the call has to open one through the
  // side channel, and just once.
  EXPECT_EQ(s->sideDials.load(), 1);

  fakeServer* t = net_.AddServer(2);
  net_.Mount("srv2", {t});
  // A second server under a second name is needed, because the client already has a type flow for
  // the first.
  t->FailSideChannel(errRefused.New(nullptr));
  (void)t->CurrentConn();
  err = call("srv2", {}, {}, "the call whose type flow cannot open to fail at once");
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoServers.ID) << err.ToString();
  // The caller sees ErrNoServers, and the sub-error tells that the type flow, not the dial, was
  // what failed.
  ASSERT_EQ(subErrs(err).size(), 1u);
  EXPECT_EQ(yerror::IDOf(subErrs(err)[0].Err), errTypeFlowFailure.ID);
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
