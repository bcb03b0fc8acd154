/*
 * The tests drive a BufferingFlow over a recording flow and compare the messages that arrive
 * there, by size or by text. Fixture wires the two together; a unitConn passed to it sets the
 * transmission unit, and without one the default of 65,536 applies. Switching the recorder's fail
 * flag on and off around a send shows whether the buffered bytes were kept or dropped.
 */
#include "x/ref/runtime/internal/flow/conn/buffering_flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "y42/context/context.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

namespace context = ::y42::context;
using ::y42::flow::IOResult;

// Deriving from MTUer as well as ManagedConn is what lets the cast in NewBufferingFlow find the
// unit. The other overrides return fixed or empty values.
class unitConn : public ::y42::flow::ManagedConn, public MTUer {
 public:
  explicit unitConn(uint64_t mtu) : mtu_(mtu) {}
  uint64_t MTU() const override { return mtu_; }
  base::SignalPtr Closed() const override { return nullptr; }
  ::y42::rpc::version::RPCVersion CommonVersion() const override { return 14; }
  base::Time LastUsed() const override { return base::Time(); }
  ::y42::security::Blessings LocalBlessings() const override { return {}; }
  DischargeMap LocalDischarges() const override { return {}; }
  ::y42::naming::Endpoint LocalEndpoint() const override { return {}; }
  ::y42::security::Blessings RemoteBlessings() const override { return {}; }
  DischargeMap RemoteDischarges() const override { return {}; }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return {}; }
  base::Duration RTT() const override { return {}; }

 private:
  uint64_t mtu_;
};

// Records what reaches it: each message, marked "+close" when it was the
// flow's last, and "close" for a bare Close.
class recordingFlow : public ::y42::flow::Flow {
 public:
  explicit recordingFlow(std::shared_ptr<::y42::flow::ManagedConn> c) : conn_(std::move(c)) {}
  std::vector<std::string> log;
  std::vector<size_t> sizes;
  // While set, WriteMsg fails before recording, so sizes and log hold only messages that got
  // through.
  bool fail = false;

  IOResult WriteMsg(std::span<const std::string_view> parts) override {
    if (fail) return {0, base::NewError("write failed")};
    std::string m;
    for (auto p : parts) m += p;
    sizes.push_back(m.size());
    // Text of up to 20 characters is logged as it is and longer text by its length, so a
    // 40000-byte message reads "40000 bytes".
    log.push_back(m.size() > 20 ? std::to_string(m.size()) + " bytes" : m);
    return {m.size(), base::Error()};
  }
  IOResult WriteMsgAndClose(std::span<const std::string_view> parts) override {
    IOResult r = WriteMsg(parts);
    log.back() += "+close";
    return r;
  }
  base::Error Close() override {
    log.push_back("close");
    return base::Error();
  }
  IOResult Write(std::string_view d) override { return WriteMsg({&d, 1}); }
  base::SignalPtr Closed() const override { return nullptr; }
  std::shared_ptr<::y42::flow::ManagedConn> Conn() const override { return conn_; }
  ::y42::security::Blessings LocalBlessings() const override { return {}; }
  DischargeMap LocalDischarges() const override { return {}; }
  ::y42::naming::Endpoint LocalEndpoint() const override { return {}; }
  IOResult Read(std::span<char>) override { return {}; }
  base::Result<std::string> ReadMsg() override { return std::string(); }
  ::y42::security::Blessings RemoteBlessings() const override { return {}; }
  DischargeMap RemoteDischarges() const override { return {}; }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return {}; }
  context::Ptr SetDeadlineContext(const context::Ptr& ctx, base::Time) override { return ctx; }

 private:
  std::shared_ptr<::y42::flow::ManagedConn> conn_;
};

struct Fixture {
  // With a null c, the recorder's Conn() returns null and the flow gets the default unit.
  explicit Fixture(std::shared_ptr<::y42::flow::ManagedConn> c = nullptr) {
    std::tie(ctx, cancel) = context::RootContext();
    f = std::make_shared<recordingFlow>(std::move(c));
    bf = NewBufferingFlow(ctx, f);
  }
  ~Fixture() { cancel(); }
  context::Ptr ctx;
  context::CancelFunc cancel;
  std::shared_ptr<recordingFlow> f;
  std::shared_ptr<BufferingFlow> bf;
};

TEST(BufferingFlowTest, SendsWhenTheUnitWouldBeExceeded) {
  Fixture x;
  EXPECT_EQ(x.bf->mtu(), 65536u);
  std::string piece(40000, 'a');
  EXPECT_EQ(x.bf->Write(piece).n, 40000u);
  EXPECT_TRUE(x.f->log.empty());
  // 40000 + 40000 = 80000 exceeds 65536, so the first piece leaves and the second takes its place
  // in the buffer.
  EXPECT_EQ(x.bf->Write(piece).n, 40000u);
  EXPECT_EQ(x.f->sizes, (std::vector<size_t>{40000}));
  ASSERT_TRUE(x.bf->Flush().ok());
  EXPECT_EQ(x.f->sizes, (std::vector<size_t>{40000, 40000}));
  ASSERT_TRUE(x.bf->Flush().ok());  // empty: nothing
  EXPECT_EQ(x.f->sizes.size(), 2u);
  // A part larger than the unit is buffered whole and leaves as one.
  ASSERT_TRUE(x.bf->Write(std::string(100000, 'b')).err.ok());
  ASSERT_TRUE(x.bf->Flush().ok());
  EXPECT_EQ(x.f->sizes.back(), 100000u);
}

TEST(BufferingFlowTest, UnitOfTheConnection) {
  Fixture x(std::make_shared<unitConn>(1000));
  ASSERT_EQ(x.bf->mtu(), 1000u);
  ASSERT_TRUE(x.bf->Write(std::string(600, 'a')).err.ok());
  // 600 + 500 = 1100 passes 1000, so the 600 bytes go out alone while the 500 stay buffered,
  // unseen by the recorder.
  ASSERT_TRUE(x.bf->Write(std::string(500, 'b')).err.ok());
  EXPECT_EQ(x.f->sizes, (std::vector<size_t>{600}));
}

TEST(BufferingFlowTest, CloseSendsTheRestAsTheLastMessage) {
  Fixture x;
  // The first Close sends an empty last message, logged as "+close". The second finds no buffer
  // and reaches the wrapped Close, and the write after it goes straight through.
  ASSERT_TRUE(x.bf->Close().ok());
  ASSERT_TRUE(x.bf->Close().ok());
  ASSERT_TRUE(x.bf->Write("after").err.ok());
  EXPECT_EQ(x.f->log, (std::vector<std::string>{"+close", "close", "after"}));

  Fixture y;
  ASSERT_TRUE(y.bf->Write("head,").err.ok());
  std::string_view parts[] = {"a,", "b"};
  // The count is 3, for "a," and "b" only: the five bytes of "head," were reported by the earlier
  // Write, though they leave in the same message.
  EXPECT_EQ(y.bf->WriteMsgAndClose(parts).n, 3u);
  EXPECT_EQ(y.f->log, (std::vector<std::string>{"head,a,b+close"}));
}

TEST(BufferingFlowTest, FailedSendsKeepOrDropTheBuffer) {
  Fixture x(std::make_shared<unitConn>(10));
  ASSERT_TRUE(x.bf->Write("12345678").err.ok());
  x.f->fail = true;
  // 8 + 6 = 14 passes the unit of 10, so the buffer has to go first. That send fails before any of
  // the new part is taken, hence the count of 0.
  IOResult r = x.bf->Write("abcdef");  // would overflow: the send fails
  EXPECT_FALSE(r.err.ok());
  EXPECT_EQ(r.n, 0u);
  x.f->fail = false;
  ASSERT_TRUE(x.bf->Flush().ok());  // the bytes stayed
  // The refused "abcdef" is missing because it was never appended.
  EXPECT_EQ(x.f->log, (std::vector<std::string>{"12345678"}));
  ASSERT_TRUE(x.bf->Write("lost").err.ok());
  x.f->fail = true;
  EXPECT_FALSE(x.bf->Flush().ok());
  x.f->fail = false;
  ASSERT_TRUE(x.bf->Flush().ok());  // a failed flush dropped them
  // Still the single entry from the earlier flush: "lost" never reached the recorder, and the last
  // flush found an empty buffer.
  EXPECT_EQ(x.f->log.size(), 1u);
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
