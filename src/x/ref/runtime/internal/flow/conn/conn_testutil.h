// Test helpers of the connection module: a message transport over a
// socketpair, principals with default blessings, and a pair of connected
// connections.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_CONN_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_CONN_TESTUTIL_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/go.h"
#include "base/result.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/message_pipe.h"
#include "y42/context/context.h"
#include "y42/flow/model.h"
#include "y42/security/principal.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/encoder.h"

namespace x::ref::runtime::internal::flow::conn::testing {

// One end of an AF_UNIX SOCK_SEQPACKET socketpair: each WriteMsg is one
// packet, each ReadMsg returns one. Close shuts the socket down, which ends
// a blocked ReadMsg on both ends.
class packetTransport final : public ::y42::flow::MsgReadWriteCloser {
 public:
  explicit packetTransport(int fd) : fd_(fd) {}
  ~packetTransport() override;
  base::Error Close() override;
  base::Result<std::string> ReadMsg() override;
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override;

  std::atomic<int> writes{0};
  // Once set, every write fails (the socket stays open for reading).
  std::atomic<bool> failWrites{false};
  // Called at the start of every write, on the writing task; set it before
  // anything writes that it should see.
  std::function<void()> onWrite;

 private:
  const int fd_;
};

std::pair<std::shared_ptr<packetTransport>, std::shared_ptr<packetTransport>> TransportPair();

// A context carrying a new principal whose default blessings are name.
::y42::context::Ptr WithNewPrincipal(const ::y42::context::Ptr& ctx, const std::string& name);

// Accepts every peer, naming it by its blessings.
class acceptAll final : public ::y42::flow::PeerAuthorizer {
 public:
  base::Result<::y42::flow::PeerAuthorization> AuthorizePeer(
      const ::y42::context::Ptr&, const ::y42::naming::Endpoint&, const ::y42::naming::Endpoint&,
      const ::y42::security::Blessings& remote, const DischargeMap&) override;
  base::Result<::y42::flow::PeerBlessings> BlessingsForPeer(
      const ::y42::context::Ptr&, const std::vector<std::string>&) override;
};

// Queues every flow the peer opens.
class queueHandler final : public FlowHandler {
 public:
  base::Error HandleFlow(std::shared_ptr<::y42::flow::Flow> f) override {
    flows.Send(std::move(f));
    return base::Error();
  }
  base::Chan<std::shared_ptr<::y42::flow::Flow>> flows{64};
};

struct PairOptions {
  ::y42::rpc::version::RPCVersionRange dialVersions{10, 14};
  ::y42::rpc::version::RPCVersionRange acceptVersions{10, 14};
  base::Duration channelTimeout;
  base::Clock* dialClock = nullptr;
  base::Clock* acceptClock = nullptr;
  std::shared_ptr<FlowHandler> dialHandler;  // none by default
  std::shared_ptr<FlowHandler> acceptHandler = std::make_shared<queueHandler>();
  ::y42::naming::RoutingID dialedRID;  // the routing id in the dialed endpoint
  ::y42::naming::Endpoint dialLocal;   // the dialer's own endpoint (zero by default)
  // Set as the dialer's transport's onWrite before the handshake starts.
  std::function<void()> dialerOnWrite;
  // The dialer's peer authorizer (null: acceptAll).
  std::shared_ptr<::y42::flow::PeerAuthorizer> auth;
};

struct Pair {
  std::shared_ptr<Conn> dialer;
  std::shared_ptr<Conn> acceptor;
  std::vector<std::string> names;  // what the dialer's authorizer accepted
  base::Error dialErr;
  base::Error acceptErr;
  std::shared_ptr<queueHandler> accepted;  // the acceptor's handler
  std::shared_ptr<packetTransport> dialerTransport;
};

// The acceptor's routing id.
::y42::naming::RoutingID AcceptorRID();

// Connects a dialer (principal of dctx) to an acceptor (principal of actx).
Pair Connect(const ::y42::context::Ptr& dctx, const ::y42::context::Ptr& actx,
             const PairOptions& opts = {});

// A dialer played by hand, to act as a misbehaving peer: it speaks the
// messages itself through a message pipe of its own.
class rawDialer {
 public:
  // Sends its Setup (with a key unless noKey, asking for mtu) and reads the
  // acceptor's; then seals everything.
  rawDialer(const ::y42::context::Ptr& ctx, std::shared_ptr<packetTransport> t, bool noKey = false,
            uint64_t mtu = kDefaultMTU);
  ~rawDialer();
  base::Error setupErr;
  // The channel binding both sides sign (version 14: the two Setups).
  std::string binding;

  base::Error send(const ::y42::flow::message::Message& m);
  base::Result<::y42::flow::message::Message> read();
  // Writes one blessings-flow value on flow 1 (the YOM stream continues
  // across calls, as the real sender's does).
  base::Error sendBlessings(const ::y42::security::Blessings& b, uint64_t key);
  // The payload bytes of the last sendBlessings.
  size_t lastBlessingsSize = 0;
  // An Auth naming bkey, signed by p behind tag.
  base::Error sendAuth(const ::y42::security::Principal& p, const std::string& tag, uint64_t bkey);

 private:
  ::y42::context::Ptr ctx_;
  std::unique_ptr<messagePipe> mp_;
  std::shared_ptr<::y42::yom::StringSink> sink_;
  std::unique_ptr<::y42::yom::Encoder> enc_;
};

// Runs NewAccepted (principal of actx) over t on a task of its own.
struct acceptResult {
  base::Task task;
  std::shared_ptr<base::Result<std::shared_ptr<Conn>>> result;
  std::shared_ptr<queueHandler> handler;
  // Waits for the constructor and returns its result.
  base::Result<std::shared_ptr<Conn>> get();
};
acceptResult AcceptAsync(const ::y42::context::Ptr& actx, std::shared_ptr<packetTransport> t,
                         std::vector<::y42::security::BlessingPattern> peers = {});

}  // namespace x::ref::runtime::internal::flow::conn::testing

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_CONN_TESTUTIL_H_
