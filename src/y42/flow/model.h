// The contract between the layers that carry bytes between processes.
// Transports deliver whole messages (Conn, Listener, Protocol); a connection
// turns one message stream into an authenticated connection that
// multiplexes flows (Flow, ManagedConn); a Manager dials, accepts and caches
// connections for one routing id. RPC and sync reach peers only through
// these interfaces.
//
//   base::Result<std::shared_ptr<flow::Flow>> f =
//       manager->Dial(ctx, remote, authorizer, base::Minutes(30));
//   if (!f.ok()) return f.error();
//   std::string_view part = request;
//   flow::IOResult w = (*f)->WriteMsg({&part, 1});
//   base::Result<std::string> reply = (*f)->ReadMsg();
//
// Once a flow is closed, or its context has ended, its reads and writes fail
// with base::EndOfStream().
//
// Everything here is an interface or a plain value. Flows, connections,
// listeners, transports, authorizers and managers may be called from any
// number of threads; a message stream has one reader and one writer at a
// time, and Close may come from any thread.
#ifndef Y42_FLOW_MODEL_H_
#define Y42_FLOW_MODEL_H_

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/signal_fwd.h"
#include "base/time.h"
#include "y42/context/context_fwd.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/model.h"
#include "y42/rpc/version/version.h"
#include "y42/security/blessings.h"
#include "y42/security/discharge.h"

namespace y42::flow {

// A network address: network name and address text.
using NetworkAddress = rpc::NetworkAddress;
// Discharges by the identifier of the caveat they discharge.
using Discharges = std::map<std::string, security::Discharge>;

// What a read or a write of bytes did. Both can be set: a write that fails
// part way reports the bytes that went out with the failure.
struct IOResult {
  size_t n = 0;
  base::Error err;
};

// A message stream: every write is one whole message, every read returns
// one.
class MsgReadWriteCloser {
 public:
  virtual ~MsgReadWriteCloser() = default;
  // Closes the stream; a blocked ReadMsg then fails.
  virtual base::Error Close() = 0;
  virtual base::Result<std::string> ReadMsg() = 0;
  // As ReadMsg, but a stream may take *spare (leaving it empty) and read a
  // long message into its storage: a reader that recycles its buffers
  // saves an allocation and the first touch of fresh memory per message.
  // What *spare holds is not part of the message.
  virtual base::Result<std::string> ReadMsgInto(std::string* spare) {
    (void)spare;
    return ReadMsg();
  }
  // Sends the parts, in order, as one message.
  virtual IOResult WriteMsg(std::span<const std::string_view> parts) = 0;
};

// A transport connection that carries whole messages.
class Conn : public MsgReadWriteCloser {
 public:
  virtual NetworkAddress LocalAddr() const = 0;
};

// A transport listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next incoming connection; fails once the listener is closed.
  virtual base::Result<std::shared_ptr<Conn>> Accept(const context::Ptr& ctx) = 0;
  // The address actually listened on.
  virtual NetworkAddress Addr() const = 0;
  // Stops listening; a waiting Accept then fails.
  virtual base::Error Close() = 0;
};

// What Protocol::Resolve gives: the protocol to use and its addresses.
struct ResolveResult {
  std::string Protocol;
  std::vector<std::string> Addresses;
};

// A transport, registered under a protocol name (see flow.h).
class Protocol {
 public:
  virtual ~Protocol() = default;
  // A timeout of zero means none.
  virtual base::Result<std::shared_ptr<Conn>> Dial(const context::Ptr& ctx,
                                                   const std::string& protocol,
                                                   const std::string& address,
                                                   base::Duration timeout) = 0;
  virtual base::Result<std::shared_ptr<Listener>> Listen(const context::Ptr& ctx,
                                                         const std::string& protocol,
                                                         const std::string& address) = 0;
  virtual base::Result<ResolveResult> Resolve(const context::Ptr& ctx, const std::string& protocol,
                                              const std::string& address) = 0;
};

class ManagedConn;

// One bidirectional message stream inside a connection.
class Flow : public MsgReadWriteCloser {
 public:
  // Closes the flow for both directions.
  base::Error Close() override = 0;
  // Closed once the flow is closed.
  virtual base::SignalPtr Closed() const = 0;
  // The connection that carries the flow.
  virtual std::shared_ptr<ManagedConn> Conn() const = 0;
  virtual security::Blessings LocalBlessings() const = 0;
  virtual Discharges LocalDischarges() const = 0;
  virtual naming::Endpoint LocalEndpoint() const = 0;
  // Reads the incoming messages as one byte stream.
  virtual IOResult Read(std::span<char> buf) = 0;
  // The next incoming message.
  base::Result<std::string> ReadMsg() override = 0;
  virtual security::Blessings RemoteBlessings() const = 0;
  virtual Discharges RemoteDischarges() const = 0;
  virtual naming::Endpoint RemoteEndpoint() const = 0;
  // Makes the flow's reads and writes obey a context derived from ctx that
  // ends at the deadline (none for the zero time), and returns it.
  virtual context::Ptr SetDeadlineContext(const context::Ptr& ctx, base::Time deadline) = 0;
  // WriteMsg with one part.
  virtual IOResult Write(std::string_view data) = 0;
  IOResult WriteMsg(std::span<const std::string_view> parts) override = 0;
  // Sends the parts as the flow's last message and closes the flow.
  virtual IOResult WriteMsgAndClose(std::span<const std::string_view> parts) = 0;
};

// The read-only view of an established connection.
class ManagedConn {
 public:
  virtual ~ManagedConn() = default;
  // Closed once the connection has shut down.
  virtual base::SignalPtr Closed() const = 0;
  // The version agreed in the handshake.
  virtual rpc::version::RPCVersion CommonVersion() const = 0;
  // The time of the last flow activity.
  virtual base::Time LastUsed() const = 0;
  virtual security::Blessings LocalBlessings() const = 0;
  virtual Discharges LocalDischarges() const = 0;
  virtual naming::Endpoint LocalEndpoint() const = 0;
  virtual security::Blessings RemoteBlessings() const = 0;
  virtual Discharges RemoteDischarges() const = 0;
  virtual naming::Endpoint RemoteEndpoint() const = 0;
  // The last measured round-trip time.
  virtual base::Duration RTT() const = 0;
};

// A connection that the RPC client keeps open for its caller.
class PinnedConn {
 public:
  virtual ~PinnedConn() = default;
  virtual std::shared_ptr<ManagedConn> Conn() const = 0;
  // Lets the connection go.
  virtual void Unpin() = 0;
};

// What AuthorizePeer accepted of the peer's blessings, and what it refused.
struct PeerAuthorization {
  std::vector<std::string> Names;
  std::vector<security::RejectedBlessing> Rejected;
};

// What to present to a peer.
struct PeerBlessings {
  security::Blessings Blessings;
  flow::Discharges Discharges;
};

// Vets a connection's peer.
class PeerAuthorizer {
 public:
  virtual ~PeerAuthorizer() = default;
  // An error refuses the peer.
  virtual base::Result<PeerAuthorization> AuthorizePeer(const context::Ptr& ctx,
                                                        const naming::Endpoint& localEndpoint,
                                                        const naming::Endpoint& remoteEndpoint,
                                                        const security::Blessings& remoteBlessings,
                                                        const Discharges& remoteDischarges) = 0;
  // The blessings and discharges to present to a peer with these
  // (accepted) names.
  virtual base::Result<PeerBlessings> BlessingsForPeer(
      const context::Ptr& ctx, const std::vector<std::string>& peerNames) = 0;
};

// A snapshot of a manager's listening.
struct ListenStatus {
  // The endpoints published now, proxy endpoints first.
  std::vector<naming::Endpoint> Endpoints;
  std::map<rpc::ListenAddr, base::Error> ListenErrors;
  // By proxy name.
  std::map<std::string, base::Error> ProxyErrors;
  // Closed at the next change of any of the above.
  base::SignalPtr Dirty;
};

// The connections of one routing id.
class Manager {
 public:
  virtual ~Manager() = default;
  // The next flow that a peer opened towards this manager.
  virtual base::Result<std::shared_ptr<Flow>> Accept(const context::Ptr& ctx) = 0;
  // Closed once the manager has shut down.
  virtual base::SignalPtr Closed() const = 0;
  // A new flow to remote, over a cached connection or a new one.
  virtual base::Result<std::shared_ptr<Flow>> Dial(const context::Ptr& ctx,
                                                   const naming::Endpoint& remote,
                                                   std::shared_ptr<PeerAuthorizer> auth,
                                                   base::Duration channelTimeout) = 0;
  // Dial over a connection already cached only.
  virtual base::Result<std::shared_ptr<Flow>> DialCached(const context::Ptr& ctx,
                                                         const naming::Endpoint& remote,
                                                         std::shared_ptr<PeerAuthorizer> auth,
                                                         base::Duration channelTimeout) = 0;
  // A side-channel flow, which does not keep its connection busy.
  virtual base::Result<std::shared_ptr<Flow>> DialSideChannel(const context::Ptr& ctx,
                                                              const naming::Endpoint& remote,
                                                              std::shared_ptr<PeerAuthorizer> auth,
                                                              base::Duration channelTimeout) = 0;
  // The signal closes when that listener stops.
  virtual base::Result<base::SignalPtr> Listen(const context::Ptr& ctx, const std::string& protocol,
                                               const std::string& address) = 0;
  // The signal closes when listening through that proxy stops.
  virtual base::Result<base::SignalPtr> ProxyListen(const context::Ptr& ctx,
                                                    const std::string& name,
                                                    const naming::Endpoint& proxy) = 0;
  virtual naming::RoutingID RoutingID() const = 0;
  virtual ListenStatus Status() const = 0;
  // Stops every listener and all proxy listening.
  virtual void StopListening(const context::Ptr& ctx) = 0;
};

}  // namespace y42::flow

#endif  // Y42_FLOW_MODEL_H_
