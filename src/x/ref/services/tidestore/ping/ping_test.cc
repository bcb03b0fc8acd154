/*
 * Exercises PingInParallel against a fake RPC client whose answer depends on how the name begins,
 * so success, refusal and a hang need no network. The fixture puts the client into the context,
 * from which ping fetches it, and the tests then read the client's atomic counters to see which
 * pins were asked for and which are still held. Failed thread starts are armed through the base
 * library's test hook.
 */
#include "x/ref/services/tidestore/ping/ping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/signal.h"
#include "y42/options/options.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/runtime.h"

namespace x::ref::services::tidestore::ping {
namespace {

namespace rpc = ::y42::rpc;

// Stands for one held connection in the client's open count. Only Unpin lowers the count, not
// destruction, so a pin dropped without Unpin still shows. The counter must outlive the pin.
class fakePin final : public y42::flow::PinnedConn {
 public:
  explicit fakePin(std::atomic<int>* open) : open_(open) { ++*open_; }
  std::shared_ptr<y42::flow::ManagedConn> Conn() const override { return nullptr; }
  void Unpin() override {
    // The exchange lets only the first Unpin lower the count; a repeated call changes nothing.
    if (!unpinned_.exchange(true)) --*open_;
  }

 private:
  std::atomic<int>* const open_;
  std::atomic<bool> unpinned_{false};
};

// Pins names that begin "up", refuses those that begin "down", and holds
// the others until the context ends, as a server that never completes the
// connection does. Records the channel time-out it was given.
class pinClient final : public rpc::testing::FakeClient {
 public:
  base::Result<std::shared_ptr<y42::flow::PinnedConn>> PinConnection(
      const y42::context::Ptr& ctx, const std::string& name, const rpc::CallOpts& opts) override {
    // Counted before the outcome is chosen, so refused and hanging calls count too.
    ++pins;
    for (const auto& o : opts) {
      if (auto* ct = dynamic_cast<const y42::options::ChannelTimeout*>(o.get())) {
        chanTimeout.store(ct->Value.Nanoseconds());
      }
    }
    if (name.starts_with("up")) return std::make_shared<fakePin>(&open);
    if (name.starts_with("down")) return base::NewError("connection refused");
    // Returns only once the context ends, so a test using such a name must rely on the time limit.
    ctx->Done()->Wait();
    return ctx->Err();
  }

  // Atomic because the ping threads call PinConnection on this one client concurrently.
  std::atomic<int> pins{0};
  std::atomic<int> open{0};
  std::atomic<int64_t> chanTimeout{0};
};

class PingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [root, cancel] = y42::context::RootContext();
    cancel_ = cancel;
    client_ = std::make_shared<pinClient>();
    ctx_ = y42::WithClient(root, client_);
  }
  void TearDown() override { cancel_(); }

  y42::context::Ptr ctx_;
  y42::context::CancelFunc cancel_;
  std::shared_ptr<pinClient> client_;
};

TEST_F(PingTest, OneResultPerName) {
  auto got = PingInParallel(ctx_, {"up1", "down", "up2"}, 2 * base::Second, 3 * base::Second);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  for (const char* up : {"up1", "up2"}) {
    const PingResult& r = got->at(up);
    EXPECT_EQ(r.Name, up);
    EXPECT_FALSE(r.Err);
    EXPECT_NE(r.Conn, nullptr);
  }
  EXPECT_TRUE(got->at("down").Err);
  EXPECT_EQ(got->at("down").Conn, nullptr);
  // The two limits differ, 2 s overall and 3 s for the channel, so passing the wrong one would
  // fail here.
  EXPECT_EQ(client_->chanTimeout.load(), (3 * base::Second).Nanoseconds());
  // The connections stay pinned for the caller until it unpins them.
  EXPECT_EQ(client_->open.load(), 2);
  for (auto& [_, r] : *got) {
    if (r.Conn) r.Conn->Unpin();
  }
  EXPECT_EQ(client_->open.load(), 0);
}

TEST_F(PingTest, TimeoutEndsAHangingPing) {
  base::Time start = base::Now();
  auto got = PingInParallel(ctx_, {"hang", "up"}, 200 * base::Millisecond, base::Second);
  ASSERT_TRUE(got.ok());
  // The hanging ping cannot return before the 200 ms limit, and PingInParallel waits for every
  // started thread. The successful pin must survive that wait and the end of the context.
  EXPECT_GE(base::Now().Sub(start), 200 * base::Millisecond);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE(got->at("hang").Err);
  EXPECT_EQ(got->at("hang").Conn, nullptr);
  ASSERT_NE(got->at("up").Conn, nullptr);
  got->at("up").Conn->Unpin();
}

TEST_F(PingTest, EmptyListStartsNoThread) {
  // A thread started for the empty list would take the armed failure.
  base::FailTaskStartsForTest(1, "ping");
  auto got = PingInParallel(ctx_, {}, base::Second, base::Second);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(client_->pins.load(), 0);
  // This start takes the failure armed above, which shows that the empty call left it unused and
  // keeps it from reaching a later test.
  base::Task armed = base::Go("ping", [] {});
  EXPECT_FALSE(armed.started());
}

TEST_F(PingTest, ANameWithoutAThreadFailsAlone) {
  base::FailTaskStartsForTest(1, "ping");
  auto got = PingInParallel(ctx_, {"up1", "up2"}, 2 * base::Second, base::Second);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  int failed = 0;
  for (auto& [name, r] : *got) {
    EXPECT_EQ(r.Name, name);
    if (r.Err) {
      ++failed;
      EXPECT_EQ(r.Conn, nullptr);
    } else {
      ASSERT_NE(r.Conn, nullptr);
      r.Conn->Unpin();
    }
  }
  // Exactly one name fails, without the test fixing which. The open count of zero then shows that
  // the failed name left no pin behind.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(client_->open.load(), 0);
}

}  // namespace
}  // namespace x::ref::services::tidestore::ping
