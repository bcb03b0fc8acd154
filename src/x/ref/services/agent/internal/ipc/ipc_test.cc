/*
 * Exercises IPC endpoints over Unix sockets in two ways. Some tests set an endpoint against a
 * RawPeer, which reads and writes each protocol value by hand, so the exact wire order and bad
 * answers can be checked. Others join a serving and a connecting endpoint in one process through
 * the ServedTest fixture. Its Hold method parks calls on a mutex and condition variable shared
 * with the test body, which thus decides when answers go out. Tests that need calls in flight
 * start threads, wait in awaitHeld, act, and then release or close.
 */
#include "x/ref/services/agent/internal/ipc/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/go.h"
#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/services/agent/agent.h"
#include "x/ref/services/agent/internal/ipc/ipc_testutil.h"
#include "y42/ydl/native.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::internal::ipc {
namespace {

namespace yom = ::y42::yom;
using x::ref::lib::security::testing::TempDir;
using Clock = std::chrono::steady_clock;
using testing::RawPeer;

// Takes a double so that waits such as 1.5 seconds can be written.
base::Duration secs(double s) {
  return base::Duration::FromChrono(std::chrono::duration<double>(s));
}

class IPCTest : public ::testing::Test {
 protected:
  void SetUp() override { agent::Init(); }
  std::string sock() const { return dir_.file("sock"); }
  TempDir dir_;
};

TEST_F(IPCTest, HandshakeVersionRange) {
  struct Case {
    int32_t min, max;
    bool works;
  };
  // The endpoint offers versions 1 to 1, so a peer's range works when it contains 1: 0-5 does,
  // while 2-3 starts above it and 0-0 stops below it.
  for (Case c : {Case{2, 3, false}, Case{0, 5, true}, Case{1, 1, true}, Case{0, 0, false}}) {
    // A fresh directory for each case: the peer leaves its socket file behind, and a second bind
    // to the same path would fail.
    TempDir dir;
    RawPeer peer(dir.file("sock"));
    auto ipc = IPC::New();
    // Connect succeeds before the peer has accepted or sent anything. The connection waits in the
    // listen queue, and a bad version range shows up only in the call.
    auto conn = ipc->Connect(dir.file("sock"), {});
    ASSERT_TRUE(conn.ok()) << conn.error().ToString();
    peer.Accept();
    // The endpoint sends its own range first, without waiting for the peer's.
    EXPECT_EQ((peer.Read<ConnInfo>()), (ConnInfo{1, 1}));
    std::string got;
    // The call is under way (its request read) before the peer's range
    // arrives: a refused range ends it with the connection.
    std::thread agent([&] {
      RpcRequest req = peer.ReadRequest();
      peer.Write(ConnInfo{c.min, c.max});
      if (c.works) {
        // The response repeats the request's Id and announces one result, which then follows as a
        // separate value.
        peer.Write(RpcMessage(RpcMessageResp{{req.Id, {}, 1}}));
        peer.Write(std::string("pong"));
      }
    });
    base::Error err = (*conn)->Call("Ping", {}, {Into(&got)});
    agent.join();
    if (c.works) {
      EXPECT_FALSE(err) << err.ToString();
      EXPECT_EQ(got, "pong");
    } else {
      EXPECT_EQ(err, base::EndOfStream()) << c.min << "-" << c.max << ": " << err.ToString();
    }
  }
}

// Pins the layout of a call: a request with an Id counted from 0, the method name and the argument
// count, then each argument as its own value. The two calls run one after the other, so the agent
// thread can follow a fixed script.
TEST_F(IPCTest, RequestsOnTheWire) {
  RawPeer peer(sock());
  auto ipc = IPC::New();
  auto conn = ipc->Connect(sock(), {});
  ASSERT_TRUE(conn.ok());
  peer.Accept();
  peer.Read<ConnInfo>();
  peer.Write(ConnInfo{1, 1});
  std::thread agent([&] {
    RpcRequest first = peer.ReadRequest();
    EXPECT_EQ(first.Id, 0u);
    EXPECT_EQ(first.Method, "PublicKey");
    EXPECT_EQ(first.NumArgs, 0u);
    // Answered with the wrong number of values, and an error.
    peer.Write(RpcMessage(RpcMessageResp{{0, base::NewError("no key"), 0}}));
    RpcRequest second = peer.ReadRequest();
    EXPECT_EQ(second.Id, 1u);
    EXPECT_EQ(second.Method, "Sign");
    ASSERT_EQ(second.NumArgs, 2u);
    EXPECT_EQ(peer.Read<std::string>(), "a");
    EXPECT_EQ(peer.Read<uint64_t>(), 7u);
    // An answer for no call is passed over; then one value short.
    peer.Write(RpcMessage(RpcMessageResp{{99, {}, 1}}));
    // The unclaimed response announced one value, so the endpoint has to read this string off the
    // stream too. Otherwise it would be taken for the next message.
    peer.Write(std::string("stray"));
    peer.Write(RpcMessage(RpcMessageResp{{1, {}, 0}}));
  });
  std::string key;
  // One result was wanted and none came, but the error in the response wins over the wrong count.
  base::Error err = (*conn)->Call("PublicKey", {}, {Into(&key)});
  // Plain errors cross as the wire's unknown error, text kept.
  EXPECT_TRUE(err.ToString().ends_with(" no key")) << err.ToString();
  // Here the response carries no error, so its count of 0 against the one wanted result decides
  // the outcome.
  err = (*conn)->Call("Sign", {Arg(std::string("a")), Arg(uint64_t{7})}, {Into(&key)});
  EXPECT_EQ(err.ToString(), "invalid results");
  agent.join();
}

// Two endpoints of this process: one listening with served methods, one
// connecting.
class ServedTest : public IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    server_ = IPC::New();
    // An Error tests true when it holds a failure, so ASSERT_FALSE means success. The methods are
    // registered before Listen, so they are in place when the first connection arrives.
    ASSERT_FALSE(server_->Serve(methods()));
    ASSERT_FALSE(server_->Listen(sock()));
    client_ = IPC::New();
    auto c = client_->Connect(sock(), {});
    ASSERT_TRUE(c.ok()) << c.error().ToString();
    conn_ = *c;
  }
  void TearDown() override {
    // Comes first so that no Hold handler stays parked on cv_, a member of this fixture, while the
    // endpoints close.
    release();
    client_->Close();
    server_->Close();
  }
  // Lets go of the parked Hold calls and of later ones too, since released_ is not set back to
  // false.
  void release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<Method> methods() {
    return {
        MakeMethod<std::string, int32_t>(
            "Echo",
            [](const std::string& s, int32_t n) {
              // For "x" and 4 this answers the two results "x4" and 4.
              return Reply{{Arg(base::Sprintf("%s%d", s, n)), Arg(n)}, base::Error()};
            }),
        MakeMethod<>(
            "Fail",
            [] {
              return Reply{{}, ::y42::yerror::New(::y42::yerror::ErrNoExist, nullptr, "thing")};
            }),
        // Answered on the reader thread: i + 1, and the serving thread's name.
        OnReader(MakeMethod<int32_t>(
            "Quick",
            [](int32_t i) {
              return Reply{{Arg(i + 1), Arg(base::CurrentTaskName())}, base::Error()};
            })),
        // Answers only when the test lets it, or once `waiting` calls wait.
        MakeMethod<int32_t>("Hold",
                            [this](int32_t i) {
                              std::unique_lock<std::mutex> l(mu_);
                              // Counts arrivals, under mu_. The notify serves two kinds of waiter:
                              // awaitHeld in the test, and earlier Hold calls whose waitFor_
                              // threshold may now be reached. Waiting gives up mu_, so further
                              // Hold calls can get in.
                              ++held_;
                              cv_.notify_all();
                              cv_.wait(l, [&] { return released_ || held_ >= waitFor_; });
                              return Reply{{Arg(i * 10)}, base::Error()};
                            }),
    };
  }
  // Returns once n Hold calls have entered their handler, which proves that their requests reached
  // the serving side.
  void awaitHeld(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return held_ >= n; });
  }

  std::shared_ptr<IPC> server_, client_;
  std::shared_ptr<IPCConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Total of Hold calls that have arrived. It does not go down when they are answered.
  int held_ = 0;
  // Out of reach by default, so Hold waits for release(). A test that lowers it must do so before
  // its first Hold call, because it is written without mu_.
  int waitFor_ = 1 << 30;
  bool released_ = false;
};

TEST_F(ServedTest, MethodsAndFailures) {
  std::string s;
  int32_t n = 0;
  ASSERT_FALSE(conn_->Call("Echo", {Arg(std::string("x")), Arg(int32_t{4})}, {Into(&s), Into(&n)}));
  EXPECT_EQ(s, "x4");
  EXPECT_EQ(n, 4);

  struct Case {
    const char* method;
    std::vector<ValueWriter> args;
    // What the error text must end with, or nullptr for the case that is checked by error
    // identifier.
    const char* want;
  };
  std::vector<Case> cases;
  // The argument of an unknown method still has to be taken off the stream, or the Echo call that
  // follows would be decoded from the wrong place.
  cases.push_back({"Nope", {Arg(int32_t{1})}, "Nope: unknown method"});
  cases.push_back(
      {"Echo", {Arg(std::string("x"))}, "Echo: wrong number of args: expected 2, got 1"});
  cases.push_back({"Fail", {}, nullptr});
  for (Case& c : cases) {
    base::Error err = conn_->Call(c.method, std::move(c.args), {});
    ASSERT_TRUE(err) << c.method;
    if (c.want != nullptr) {
      EXPECT_TRUE(err.ToString().ends_with(std::string(" ") + c.want)) << err.ToString();
    } else {
      // The served method's own error crosses with its identifier.
      EXPECT_EQ(::y42::yerror::IDOf(err), ::y42::yerror::ErrNoExist.ID);
    }
    // The connection is still usable.
    ASSERT_FALSE(
        conn_->Call("Echo", {Arg(std::string("y")), Arg(int32_t{1})}, {Into(&s), Into(&n)}));
    EXPECT_EQ(s, "y1");
  }
  // An argument of the wrong type is answered with the decoding error.
  base::Error err = conn_->Call("Echo", {Arg(std::string("x")), Arg(std::string("1"))}, {});
  EXPECT_NE(err.ToString().find(" Echo: "), std::string::npos) << err.ToString();
}

TEST_F(ServedTest, ConcurrentCallersGetTheirOwnResults) {
  constexpr int kThreads = 16;
  // Every call waits until all have arrived, so the answers cross.
  waitFor_ = kThreads;
  // Starts at -1, which no answer can be, so a slot left unfilled is noticed. Each thread writes
  // only its own elements, so no lock is needed.
  std::vector<int32_t> got(kThreads, -1);
  std::vector<base::Error> errs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { errs[i] = conn_->Call("Hold", {Arg(int32_t{i})}, {Into(&got[i])}); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].ToString();
    // Caller 3, for instance, must get 30. Any other multiple of ten would be another caller's
    // answer.
    EXPECT_EQ(got[i], i * 10);
  }
}

// A method answered on the reader thread goes on while tasks hold theirs,
// and the answers of many callers reach their own callers.
TEST_F(ServedTest, ReaderAnsweredMethodsPassHeldTasks) {
  std::vector<int32_t> heldGot(3, -1);
  std::vector<base::Error> heldErrs(3);
  std::vector<std::thread> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(
        [&, i] { heldErrs[i] = conn_->Call("Hold", {Arg(int32_t{i})}, {Into(&heldGot[i])}); });
  }
  // Without this wait the quick calls could run before anything is held, and the test would show
  // nothing.
  awaitHeld(3);
  constexpr int kThreads = 8, kCalls = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> quick;
  for (int t = 0; t < kThreads; ++t) {
    quick.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int32_t got = 0;
        std::string thread;
        // Distinct for each call, as i stays below 1000: thread 3, call 42 sends 3042 and expects
        // 3043. An answer given to the wrong caller therefore cannot match.
        int32_t arg = t * 1000 + i;
        base::Error err = conn_->Call("Quick", {Arg(arg)}, {Into(&got), Into(&thread)});
        // The thread name shows that the handler ran on the reader and not in a task of its own.
        if (!err && got == arg + 1 && thread == "ipc-reader") ++good;
      }
    });
  }
  for (auto& t : quick) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  // Comes only after the 800 quick calls are back, so none of them can have depended on a held
  // call ending.
  release();
  for (auto& t : held) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(heldErrs[i]) << heldErrs[i].ToString();
    EXPECT_EQ(heldGot[i], i * 10);
  }
}

TEST_F(ServedTest, RequestsServedAtOnceAreBounded) {
  std::vector<base::Error> errs(kMaxRequestTasks);
  std::vector<int32_t> got(kMaxRequestTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMaxRequestTasks; ++i) {
    threads.emplace_back(
        [&, i] { errs[i] = conn_->Call("Hold", {Arg(int32_t{i})}, {Into(&got[i])}); });
  }
  // Every place must be taken before the excess call is made, or that call would be let in and
  // would block.
  awaitHeld(kMaxRequestTasks);
  // Refused at once instead of queued: release() has not run yet, so a queued call would hang
  // here.
  base::Error excess = conn_->Call("Hold", {Arg(int32_t{-1})}, {});
  EXPECT_TRUE(excess.ToString().ends_with(" Hold: too many requests in flight"))
      << excess.ToString();
  release();
  for (auto& t : threads) t.join();
  for (const auto& err : errs) EXPECT_FALSE(err) << err.ToString();
  // Once answered, the room is there again.
  std::string s;
  int32_t n = 0;
  EXPECT_FALSE(conn_->Call("Echo", {Arg(std::string("z")), Arg(int32_t{0})}, {Into(&s), Into(&n)}));
}

TEST_F(ServedTest, CloseEndsCallsInFlight) {
  // The zero time means not idle, as the client has a connection open. The server's value at the
  // end, with no connection left, is a real time.
  EXPECT_EQ(client_->IdleStartTime(), base::Time());
  std::vector<base::Error> errs(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { errs[i] = conn_->Call("Hold", {Arg(int32_t{i})}, {}); });
  }
  awaitHeld(3);
  // The serving end closes its side.
  auto conns = server_->Connections();
  ASSERT_EQ(conns.size(), 1u);
  conns[0]->Close();
  // The joins return although the Hold handlers are still parked, since nothing releases them
  // before TearDown. It is the closed connection that ends the calls.
  for (auto& t : threads) t.join();
  for (const auto& err : errs) EXPECT_EQ(err, base::EndOfStream()) << err.ToString();
  // A call after the end fails too, at once.
  EXPECT_TRUE(conn_->Call("Echo", {Arg(std::string("x")), Arg(int32_t{1})}, {}));
  EXPECT_TRUE(server_->Connections().empty());
  EXPECT_NE(server_->IdleStartTime(), base::Time());
}

TEST_F(IPCTest, ServeRefusesADuplicateName) {
  auto ipc = IPC::New();
  auto m = [] { return Reply{}; };
  ASSERT_FALSE(ipc->Serve({MakeMethod<>("A", m), MakeMethod<>("B", m)}));
  // Names are checked against earlier Serve calls as well. C is new, but B came with the first
  // list, so the error names B.
  base::Error err = ipc->Serve({MakeMethod<>("C", m), MakeMethod<>("B", m)});
  EXPECT_EQ(err.ToString(), "Method B already registered");
}

TEST_F(IPCTest, ConnectWaitsForTheSocket) {
  auto server = IPC::New();
  auto client = IPC::New();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(server->Listen(sock()));
  });
  auto start = Clock::now();
  auto conn = client->Connect(sock(), secs(10));
  late.join();
  EXPECT_TRUE(conn.ok()) << conn.error().ToString();
  // The socket appears after 2 seconds of the 10 allowed. Staying under 5 shows that Connect keeps
  // trying and does not sit out its whole limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  client->Close();
  server->Close();
}

TEST_F(IPCTest, ConnectFailures) {
  auto ipc = IPC::New();
  // Something that is no socket fails at once.
  std::ofstream(dir_.file("file")) << "x";
  auto start = Clock::now();
  auto conn = ipc->Connect(dir_.file("file"), secs(10));
  ASSERT_FALSE(conn.ok());
  // Far below the 10 seconds allowed, so this kind of failure is not retried.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  // Nothing at all: retried until the time-out, then the missing file.
  start = Clock::now();
  conn = ipc->Connect(dir_.file("none"), secs(1.5));
  auto took = Clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().ToString().find("no such file or directory"), std::string::npos)
      << conn.error().ToString();
  // A little under the 1.5 seconds asked for, to leave room for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace x::ref::services::agent::internal::ipc
