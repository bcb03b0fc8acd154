// A connection: one authenticated, encrypted connection that multiplexes
// flows over one transport message stream.
//
//   auto d = conn::Conn::NewDialed(ctx, transport, local, remote, versions, auth,
//                                  base::Minute, 0, handler);
//   if (!d.ok()) return d.error();
//   base::Result<std::shared_ptr<y42::flow::Flow>> f =
//       d->conn->Dial(ctx, blessings, discharges, remote, 0, false);
//   ...
//   d->conn->Close(ctx, base::Error());
//
// The constructors run the handshake (versions, keys, channel bindings,
// blessings) before they return. Afterwards a read loop dispatches every
// incoming message in arrival order and hands each flow the peer opens to
// the flow handler; flows write their messages in turns (control messages
// first, flow data next, the teardown last) within the credit the peer
// grants; health checks close a connection whose peer stops answering.
//
// Tasks per connection: the handshake task (until the handshake ends; the
// read loop then runs on its thread), and, only while they work, a blessings
// refresh (accepting side, and a dialing side with a flow handler), the
// closing task and the lame-duck answer. Health-check requests of every
// connection are written by a few threads shared by all; waiting is
// done by timers and signal callbacks, which hold no thread. loopWG_ counts
// the handshake task, the read loop and a running refresh; closing waits
// for it, so those close through internalClose, which does not wait.
//
// Lock order: a blessings flow's mutex before mu_, never after; a read
// queue's mutex is never held together with mu_. mu_ is never held while a
// handler or the transport is called, except that the writer scheduling is
// entered with it and releases it while waiting for the turn and writing.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_CONN_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_CONN_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "base/timer.h"
#include "base/waitgroup.h"
#include "x/ref/runtime/internal/flow/conn/readq.h"
#include "x/ref/runtime/internal/flow/conn/writer.h"
#include "y42/context/context.h"
#include "y42/flow/message/message.h"
#include "y42/flow/model.h"
#include "y42/naming/endpoint.h"
#include "y42/rpc/version/version.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/blessings.h"

namespace x::ref::runtime::internal::flow::conn {

// The threads that write the health-check requests of all connections at
// most, whatever their number.
inline constexpr int kHealthCheckWriters = 4;

class blessingsFlow;
class flw;
class messagePipe;

// Connection states; a status only moves forward.
enum class Status : int {
  Active = 0,
  EnteringLameDuck = 1,
  LameDuckAcknowledged = 2,
  Closing = 3,
  Closed = 4,
};

// Receives the flows the peer opens, from the read loop, before each flow's
// first data is queued. Must return quickly; its result is not looked at.
class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  virtual base::Error HandleFlow(std::shared_ptr<::y42::flow::Flow> f) = 0;
};

// Reports a connection's transmission unit (for the buffering flow).
class MTUer {
 public:
  virtual ~MTUer() = default;
  virtual uint64_t MTU() const = 0;
};

using DischargeMap = ::y42::flow::Discharges;

// Defaults and limits of connections.
inline constexpr uint64_t kDefaultMTU = 65536;
inline constexpr uint64_t kEncapsulationOverhead = 32;
inline constexpr uint64_t kReleaseThreshold = kDefaultBufferSize / 2;
inline constexpr uint64_t kBlessingsFlowID = 1;
inline constexpr uint64_t kDialerFirstFlowID = 10;
inline constexpr uint64_t kAcceptorFirstFlowID = 11;
inline constexpr base::Duration kDefaultChannelTimeout = 30 * base::Minute;
// How long a closing that found no thread to run on waits to try again.
inline constexpr base::Duration kCloseRetryPause = 10 * base::Millisecond;
// The first version that signs the two Setup messages as channel binding.
inline constexpr ::y42::rpc::version::RPCVersion kSetupBindingVersion = 14;

// What each role signs in front of the channel binding (9 bytes each).
extern const std::string authDialerTag;
extern const std::string authAcceptorTag;

class Conn final : public ::y42::flow::ManagedConn,
                   public MTUer,
                   public releaser,
                   public std::enable_shared_from_this<Conn> {
 public:
  struct Dialed {
    std::shared_ptr<Conn> conn;
    std::vector<std::string> names;  // the peer's accepted blessing names
    std::vector<::y42::security::RejectedBlessing> rejected;
  };

  // Runs the dialing side's handshake over transport. A channel timeout of
  // 0 means 30 minutes; clock (null: the system clock) drives the timers.
  static base::Result<Dialed> NewDialed(
      const ::y42::context::Ptr& ctx, std::shared_ptr<::y42::flow::MsgReadWriteCloser> transport,
      ::y42::naming::Endpoint local, ::y42::naming::Endpoint remote,
      ::y42::rpc::version::RPCVersionRange versions,
      std::shared_ptr<::y42::flow::PeerAuthorizer> auth, base::Duration handshakeTimeout,
      base::Duration channelTimeout, std::shared_ptr<FlowHandler> handler,
      base::Clock* clock = nullptr);
  // Runs the accepting side's handshake. With authorizedPeers, the local
  // blessings travel encrypted for those patterns.
  static base::Result<std::shared_ptr<Conn>> NewAccepted(
      const ::y42::context::Ptr& ctx, std::vector<::y42::security::BlessingPattern> authorizedPeers,
      std::shared_ptr<::y42::flow::MsgReadWriteCloser> transport, ::y42::naming::Endpoint local,
      ::y42::rpc::version::RPCVersionRange versions, base::Duration handshakeTimeout,
      base::Duration channelTimeout, std::shared_ptr<FlowHandler> handler,
      base::Clock* clock = nullptr);

  ~Conn() override;

  // Opens a flow; the peer learns of it with its first write. Zero
  // blessings mean a nameless blessing of the principal's key.
  base::Result<std::shared_ptr<::y42::flow::Flow>> Dial(const ::y42::context::Ptr& ctx,
                                                        ::y42::security::Blessings blessings,
                                                        DischargeMap discharges,
                                                        const ::y42::naming::Endpoint& remote,
                                                        base::Duration channelTimeout,
                                                        bool sideChannel) EXCLUDES(mu_);

  // ManagedConn.
  base::SignalPtr Closed() const override { return closed_; }
  ::y42::rpc::version::RPCVersion CommonVersion() const override { return version_; }
  base::Time LastUsed() const override EXCLUDES(mu_);
  ::y42::security::Blessings LocalBlessings() const override EXCLUDES(mu_);
  DischargeMap LocalDischarges() const override EXCLUDES(mu_);
  ::y42::naming::Endpoint LocalEndpoint() const override { return local_; }
  ::y42::security::Blessings RemoteBlessings() const override EXCLUDES(mu_);
  // Waits, as Dial does, for discharges the peer's blessings need.
  DischargeMap RemoteDischarges() const override EXCLUDES(mu_);
  ::y42::naming::Endpoint RemoteEndpoint() const override { return remote_; }
  base::Duration RTT() const override EXCLUDES(mu_);

  uint64_t MTU() const override { return mtu_; }
  Status status() const EXCLUDES(mu_);
  // True when the endpoint's routing id is null or the peer's.
  bool MatchesRID(const ::y42::naming::Endpoint& ep) const;
  // True when the transport is itself a flow of a connection.
  bool IsEncapsulated() const { return encapsulated_; }
  std::string DebugString() const EXCLUDES(mu_);

  // Closes with err (none: ConnectionClosed for the flows) and waits until
  // the shutdown is finished. Never from the connection's own tasks.
  void Close(const ::y42::context::Ptr& ctx, base::Error err) EXCLUDES(mu_);
  // Asks the peer to stop opening flows; the signal closes at the peer's
  // acknowledgement or when the connection starts closing.
  base::SignalPtr EnterLameDuck(const ::y42::context::Ptr& ctx) EXCLUDES(mu_);
  bool RemoteLameDuck() const EXCLUDES(mu_);
  bool HasActiveFlows() const EXCLUDES(mu_);
  bool IsIdle(const ::y42::context::Ptr& ctx, base::Duration idleExpiry) const EXCLUDES(mu_);
  // Starts closing (without waiting) when idle.
  bool CloseIfIdle(const ::y42::context::Ptr& ctx, base::Duration idleExpiry) EXCLUDES(mu_);

  // releaser: a local reader consumed n bytes of flow id.
  void release(const ::y42::context::Ptr& ctx, uint64_t id, uint64_t n) override EXCLUDES(mu_);

 private:
  friend class flw;
  friend class blessingsFlow;
  friend struct ConnTestPeer;

  struct Token {};

 public:
  Conn(Token, const ::y42::context::Ptr& ctx, ::y42::context::CancelFunc cancel,
       std::shared_ptr<::y42::flow::MsgReadWriteCloser> transport, ::y42::naming::Endpoint local,
       ::y42::naming::Endpoint remote, uint64_t nextFid, base::Duration channelTimeout,
       std::shared_ptr<FlowHandler> handler, base::Clock* clock);

 private:
  struct healthCheckState {
    base::Time requestSent;
    bool requestQueued = false;  // with the shared writers, not yet written
    base::Timer requestTimer;
    base::Time requestDeadline;
    base::Duration lastRTT;
    base::Timer closeTimer;
    base::Time closeDeadline;
  };
  struct handshakeResult {
    base::Error err;
    base::Duration rtt;
    std::vector<std::string> names;
    std::vector<::y42::security::RejectedBlessing> rejected;
  };

  base::Time now() const;
  std::string remoteText() const;

  // Handshake (handshake.cc); the handshake task only.
  struct setupResult {
    std::string binding;
    ::y42::naming::Endpoint remote;
    base::Time rttStart;
  };
  base::Result<setupResult> setup(const ::y42::context::Ptr& ctx,
                                  ::y42::rpc::version::RPCVersionRange versions, bool dialer);
  handshakeResult dialHandshake(const ::y42::context::Ptr& ctx,
                                ::y42::rpc::version::RPCVersionRange versions,
                                const std::shared_ptr<::y42::flow::PeerAuthorizer>& auth);
  handshakeResult acceptHandshake(const ::y42::context::Ptr& ctx,
                                  ::y42::rpc::version::RPCVersionRange versions,
                                  const std::vector<::y42::security::BlessingPattern>& peers);
  struct remoteAuth {
    ::y42::security::Blessings blessings;
    DischargeMap discharges;
    base::Time arrival;
  };
  base::Result<remoteAuth> readRemoteAuth(const ::y42::context::Ptr& ctx,
                                          const std::string& binding, bool dialer);
  void makeBlessingsFlow(const ::y42::context::Ptr& ctx, bool dialer);
  // The dialer's and acceptor's waits for the handshake task.
  base::Error waitHandshake(const ::y42::context::Ptr& ctx, base::SignalPtr done,
                            base::SignalPtr cancelled, base::Duration timeout);

  // Dispatch (conn.cc).
  // Starts the task that runs handshake, closes done, and runs the read
  // loop once start is closed (or ends when the connection closes first).
  // Fails when no thread can be had for it.
  base::Error startHandshakeTask(base::SignalPtr done, base::SignalPtr start,
                                 std::function<void()> handshake);
  // Arms the blessings refresh for peers (see watchBlessings).
  void startBlessingsRefresh(base::Time refreshTime,
                             std::vector<::y42::security::BlessingPattern> peers) EXCLUDES(mu_);
  void readLoop(const ::y42::context::Ptr& ctx);
  base::Error handleMessage(const ::y42::context::Ptr& ctx, ::y42::flow::message::Message& m)
      EXCLUDES(mu_);
  base::Error handleOpenFlow(const ::y42::context::Ptr& ctx, ::y42::flow::message::OpenFlow& m)
      EXCLUDES(mu_);
  base::Error handleData(const ::y42::context::Ptr& ctx, ::y42::flow::message::Data& m)
      EXCLUDES(mu_);
  base::Error handleAuth(const ::y42::context::Ptr& ctx, const ::y42::flow::message::Auth& m)
      EXCLUDES(mu_);
  void handleRelease(const ::y42::flow::message::Release& m) EXCLUDES(mu_);
  // Waits, with mu_ released, until discharges the peer's blessings need
  // arrive or the connection closes.
  void waitForRemoteDischargesLocked() const REQUIRES(mu_);
  void markUsed() EXCLUDES(mu_);
  void markUsedLocked() REQUIRES(mu_);
  // Whether flow id is one the peer opened.
  bool peerFlowLocked(uint64_t id) const REQUIRES(mu_);

  // Flows (flow.cc).
  std::shared_ptr<flw> newFlowLocked(const ::y42::context::Ptr& ctx, uint64_t id,
                                     ::y42::security::Blessings localBlessings,
                                     ::y42::security::Blessings remoteBlessings,
                                     DischargeMap localDischarges, DischargeMap remoteDischarges,
                                     ::y42::naming::Endpoint remote, bool dialed, bool preopen,
                                     base::Duration channelTimeout, bool sideChannel) REQUIRES(mu_);
  void addUnopenedLocked() REQUIRES(mu_);
  // With the turn held for f: writes f's next piece (mu_ released while
  // writing), or takes f out of its ring when it has no usable credit.
  void writePieceLocked(flw* f) REQUIRES(mu_);
  // Writes, on the caller's task, the pieces of the flows granted the turn
  // from next on, as long as they are not self, ctx (the caller's) has not
  // ended and fewer than limit pieces were written; returns the first
  // writer granted the turn that it leaves alone (self, a control message, a
  // flow that writes for itself, any writer past the limit), or null when
  // nobody was granted it.
  writer* serveFlowsLocked(writer* next, const writer* self, const ::y42::context::Ptr& ctx,
                           size_t limit) REQUIRES(mu_);
  void doneUnopenedLocked() REQUIRES(mu_);

  // Writer scheduling and credit (flow_control.cc).
  base::Error sendMessageLocked(const ::y42::context::Ptr& ctx, bool cancelWithContext,
                                int priority, const ::y42::flow::message::Message& m) REQUIRES(mu_);
  // Waits for a turn to write at priority and runs fn (without mu_) while
  // holding it: no message is written meanwhile.
  base::Error inTurnLocked(const ::y42::context::Ptr& ctx, bool cancelWithContext, int priority,
                           const std::function<base::Error()>& fn) REQUIRES(mu_);
  void releaseOutstandingBorrowedLocked(uint64_t fid, uint64_t n) REQUIRES(mu_);

  // Lifecycle (lifecycle.cc).
  void initializeHealthChecks(const ::y42::context::Ptr& ctx, base::Duration firstRTT)
      EXCLUDES(mu_);
  void handleHealthCheckResponse(const ::y42::context::Ptr& ctx) EXCLUDES(mu_);
  void healthCheckNewFlowLocked(const ::y42::context::Ptr& ctx, base::Duration timeout)
      REQUIRES(mu_);
  // Run by the request timer: hands the request to the shared writers.
  void sendHealthCheckRequest() EXCLUDES(mu_);
  // Run by a shared writer: writes the request in its turn.
  void writeHealthCheckRequest() EXCLUDES(mu_);
  base::Timer closeTimerAfter(base::Duration d);
  base::Timer requestTimerAfter(base::Duration d);
  // The blessings refresh holds no thread while it waits: a callback on
  // the local blessings' validity signal and a timer at refreshTime (none
  // when zero) each start one short refresh task, which presents the new
  // blessings to the peer and then arms both again. A refresh that finds
  // no thread closes the connection.
  void watchBlessings(base::Time refreshTime) EXCLUDES(mu_);
  void refreshBlessingsSoon() EXCLUDES(mu_);
  void refreshBlessings();
  // Disarms the wake-ups; the refresh task is then the only one to arm them.
  void stopWatchingBlessingsLocked() REQUIRES(mu_);
  void handleEnterLameDuck(const ::y42::context::Ptr& ctx) EXCLUDES(mu_);
  void handleAckLameDuck() EXCLUDES(mu_);
  void internalClose(const ::y42::context::Ptr& ctx, bool closedByRemote, base::Error err)
      EXCLUDES(mu_);
  void internalCloseLocked(const ::y42::context::Ptr& ctx, bool closedByRemote, base::Error err)
      REQUIRES(mu_);
  void closingTask(const ::y42::context::Ptr& ctx, bool closedByRemote, base::Error err,
                   std::vector<std::shared_ptr<flw>> flows);
  // Starts closingTask on a task of its own, retrying after a pause when no
  // thread can be had.
  static void startClosingTask(std::shared_ptr<Conn> c, const ::y42::context::Ptr& ctx,
                               bool closedByRemote, base::Error err,
                               std::vector<std::shared_ptr<flw>> flows);

  // Constant after construction, or written by the handshake task alone
  // before the constructor returns.
  const std::unique_ptr<messagePipe> mp_;
  const std::shared_ptr<::y42::flow::MsgReadWriteCloser> transport_;
  const bool encapsulated_;
  ::y42::rpc::version::RPCVersion version_ = 0;
  ::y42::naming::Endpoint local_;
  ::y42::naming::Endpoint remote_;
  uint64_t mtu_ = kDefaultMTU;
  const base::SignalPtr closed_ = base::NewSignal();
  const base::SignalPtr lameDucked_ = base::NewSignal();
  // Set by the handshake task under mu_; read without it only by tasks that
  // start after the handshake, or by the handshake task itself.
  std::unique_ptr<blessingsFlow> blessingsFlow_;
  base::WaitGroup loopWG_;
  ::y42::context::Ptr ctx_;  // the connection's own context
  const ::y42::context::CancelFunc cancel_;
  // Dropped once closing has ended the read loop: a handler holding flows
  // would otherwise keep the connection alive through them.
  std::shared_ptr<FlowHandler> handler_;
  base::Clock* const clock_;

  mutable base::Mutex mu_;
  ::y42::security::Blessings localBlessings_ GUARDED_BY(mu_);
  ::y42::security::Blessings remoteBlessings_ GUARDED_BY(mu_);
  DischargeMap localDischarges_ GUARDED_BY(mu_);
  DischargeMap remoteDischarges_ GUARDED_BY(mu_);
  base::SignalPtr localValid_ GUARDED_BY(mu_);
  base::SignalPtr remoteValid_ GUARDED_BY(mu_);  // null: absent
  ::y42::security::PublicKeyPtr rPublicKey_ GUARDED_BY(mu_);
  Status status_ GUARDED_BY(mu_) = Status::Active;
  bool remoteLameDuck_ GUARDED_BY(mu_) = false;
  uint64_t nextFid_ GUARDED_BY(mu_);
  base::Time lastUsedTime_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<flw>> flows_ GUARDED_BY(mu_);
  // Locally dialed flows not yet announced; unopenedZero_ fires when the
  // count drops to zero (replaced when it rises again).
  int64_t unopenedFlows_ GUARDED_BY(mu_) = 0;
  base::SignalPtr unopenedZero_ GUARDED_BY(mu_) = base::ClosedSignal();
  std::unique_ptr<healthCheckState> hcstate_ GUARDED_BY(mu_);
  const base::Duration acceptChannelTimeout_;
  std::map<uint64_t, uint64_t> toRelease_ GUARDED_BY(mu_);
  std::map<uint64_t, bool> borrowing_ GUARDED_BY(mu_);
  uint64_t lshared_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, uint64_t> outstandingBorrowed_ GUARDED_BY(mu_);
  writerQueue writers_ GUARDED_BY(mu_);
  // Set once the peer's Auth was verified: OpenFlow is refused before it.
  bool peerAuthenticated_ GUARDED_BY(mu_) = false;
  // Flows the peer opened that are open, and how many it may have at once
  // (from the peer budget when the connection was made).
  int peerFlows_ GUARDED_BY(mu_) = 0;
  const int maxPeerFlows_;
  // The blessings refresh: the patterns the local blessings travel
  // encrypted for (set before the first refresh is armed), its wake-ups,
  // and whether a refresh task runs.
  std::vector<::y42::security::BlessingPattern> refreshPeers_ GUARDED_BY(mu_);
  base::SignalPtr refreshSignal_ GUARDED_BY(mu_);
  uint64_t refreshCallback_ GUARDED_BY(mu_) = 0;
  base::Timer refreshTimer_ GUARDED_BY(mu_);
  bool refreshing_ GUARDED_BY(mu_) = false;
  // The error of the first close (none for a peer's plain teardown).
  base::Error closeErr_ GUARDED_BY(mu_);
};

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_CONN_H_
