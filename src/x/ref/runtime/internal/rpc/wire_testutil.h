// Test helpers of the RPC layer: a connection that only knows whether it is
// closed, and pairs of in-memory flows over it, so that the RPC layer's
// pieces can be driven without a transport.
//
//   auto conn = std::make_shared<fakeConn>();
//   auto [a, b] = flowPair(conn, peerConn);   // what a writes, b reads
//   conn->close();                            // Closed() fires
#ifndef X_REF_RUNTIME_INTERNAL_RPC_WIRE_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_RPC_WIRE_TESTUTIL_H_

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/signal.h"
#include "base/time.h"
#include "y42/flow/model.h"

namespace x::ref::runtime::internal::rpc::testing {

// A connection with nothing behind it. Thread-safe.
class fakeConn final : public ::y42::flow::ManagedConn {
 public:
  void close() { closed_->Close(); }

  base::SignalPtr Closed() const override { return closed_; }
  ::y42::rpc::version::RPCVersion CommonVersion() const override { return 14; }
  base::Time LastUsed() const override { return base::Time(); }
  ::y42::security::Blessings LocalBlessings() const override { return {}; }
  ::y42::flow::Discharges LocalDischarges() const override { return {}; }
  ::y42::naming::Endpoint LocalEndpoint() const override { return {}; }
  ::y42::security::Blessings RemoteBlessings() const override { return {}; }
  ::y42::flow::Discharges RemoteDischarges() const override { return {}; }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return {}; }
  base::Duration RTT() const override { return base::Duration(); }

 private:
  const base::SignalPtr closed_ = base::NewSignal();
};

struct pipeState;

// One end of an in-memory flow pair: each write is one message to the
// other end; Close ends both directions (the other end reads what is left,
// then the end of the stream). Thread-safe.
class pipeFlow final : public ::y42::flow::Flow {
 public:
  pipeFlow(std::shared_ptr<::y42::flow::ManagedConn> conn, std::shared_ptr<pipeState> in,
           std::shared_ptr<pipeState> out, base::SignalPtr closed)
      : conn_(std::move(conn)), in_(std::move(in)), out_(std::move(out)), closed_(closed) {}

  base::Error Close() override;
  base::SignalPtr Closed() const override { return closed_; }
  std::shared_ptr<::y42::flow::ManagedConn> Conn() const override { return conn_; }
  ::y42::security::Blessings LocalBlessings() const override { return {}; }
  ::y42::flow::Discharges LocalDischarges() const override { return {}; }
  ::y42::naming::Endpoint LocalEndpoint() const override { return {}; }
  ::y42::flow::IOResult Read(std::span<char> buf) override;
  base::Result<std::string> ReadMsg() override;
  ::y42::security::Blessings RemoteBlessings() const override { return {}; }
  ::y42::flow::Discharges RemoteDischarges() const override { return {}; }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return {}; }
  ::y42::context::Ptr SetDeadlineContext(const ::y42::context::Ptr& ctx, base::Time) override {
    return ctx;
  }
  ::y42::flow::IOResult Write(std::string_view data) override;
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override;
  ::y42::flow::IOResult WriteMsgAndClose(std::span<const std::string_view> parts) override;

  // Bounds every later wait of this end's reads: one that finds nothing
  // within `limit` fails, and fails the running test naming `what` it waited
  // for. For the test's own end of a flow, never the served one.
  void SetReadLimit(base::Duration limit, std::string what);
  // How many bytes this end's reads have delivered.
  size_t BytesRead() const { return bytesRead_.load(); }

 private:
  const std::shared_ptr<::y42::flow::ManagedConn> conn_;
  const std::shared_ptr<pipeState> in_, out_;
  const base::SignalPtr closed_;  // shared by both ends
  base::Duration readLimit_;      // zero: none; set before the reads start
  std::string awaited_;
  std::atomic<size_t> bytesRead_{0};
};

// Two connected ends; the first is on conn a, the second on conn b.
std::pair<std::shared_ptr<pipeFlow>, std::shared_ptr<pipeFlow>> flowPair(
    std::shared_ptr<::y42::flow::ManagedConn> a, std::shared_ptr<::y42::flow::ManagedConn> b);

}  // namespace x::ref::runtime::internal::rpc::testing

#endif  // X_REF_RUNTIME_INTERNAL_RPC_WIRE_TESTUTIL_H_
