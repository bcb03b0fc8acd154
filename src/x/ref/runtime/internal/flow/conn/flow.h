// A flow: one bidirectional message stream multiplexed with others on a
// connection. Internal to the connection module; users see y42::flow::Flow.
//
// A flow has no mutex of its own: the connection's mu_ guards ctx_,
// cancel_, opened_, writing_, the credit fields and the writer links; the
// rest is constant after creation. Reads are served by the read queue; a
// write waits for its turn without mu_ and is cut into pieces within the
// flow's credit and the transmission unit.
//
// Flows that take turns write for one another: a writer that holds the turn
// and finds another flow's write next writes that flow's piece itself, and
// wakes the other flow's task only when its write is over. The order of
// pieces on the wire is the one the turns give; what is saved is a wake-up
// of another task for every piece.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_FLOW_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_FLOW_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/readq.h"
#include "x/ref/runtime/internal/flow/conn/writer.h"
#include "x/ref/runtime/internal/flow/flow.h"

namespace x::ref::runtime::internal::flow::conn {

class blessingsFlow;
struct ConnTestPeer;

class flw final : public ::y42::flow::Flow,
                  public writer,
                  public ::x::ref::runtime::internal::flow::ReadNotifier {
 public:
  // Use Conn::newFlowLocked. keep is null for the connection's own flows
  // (the blessings flow), which must not keep their connection alive.
  flw(::x::ref::runtime::internal::flow::conn::Conn* conn,
      std::shared_ptr<::x::ref::runtime::internal::flow::conn::Conn> keep, uint64_t id,
      ::y42::security::Blessings localBlessings, ::y42::security::Blessings remoteBlessings,
      DischargeMap localDischarges, DischargeMap remoteDischarges, ::y42::naming::Endpoint remote,
      bool dialed, bool preopen, base::Duration channelTimeout, bool sideChannel);

  // y42::flow::Flow.
  base::Error Close() override;
  base::SignalPtr Closed() const override;
  std::shared_ptr<::y42::flow::ManagedConn> Conn() const override;
  ::y42::security::Blessings LocalBlessings() const override { return localBlessings_; }
  DischargeMap LocalDischarges() const override { return localDischarges_; }
  ::y42::naming::Endpoint LocalEndpoint() const override;
  ::y42::flow::IOResult Read(std::span<char> buf) override;
  base::Result<std::string> ReadMsg() override;
  ::y42::security::Blessings RemoteBlessings() const override { return remoteBlessings_; }
  DischargeMap RemoteDischarges() const override { return remoteDischarges_; }
  ::y42::naming::Endpoint RemoteEndpoint() const override { return remote_; }
  ::y42::context::Ptr SetDeadlineContext(const ::y42::context::Ptr& ctx,
                                         base::Time deadline) override;
  ::y42::flow::IOResult Write(std::string_view data) override;
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override;
  ::y42::flow::IOResult WriteMsgAndClose(std::span<const std::string_view> parts) override;

  // writer.
  base::SignalPtr Readable() override { return q_.readable(); }
  int priority() const override { return kFlowPriority; }
  void notify() override { writeCh_.TrySend(true); }

  uint64_t id() const { return id_; }
  bool sideChannel() const { return sideChannel_; }
  base::Duration channelTimeout() const { return channelTimeout_; }
  readq& q() { return q_; }

  // Reads without waiting: end of stream when nothing is queued. For the
  // connection's reading task, which alone can queue more.
  ::y42::flow::IOResult readQueued(std::span<char> buf);
  // Closes the flow (only the first close counts).
  void close(const ::y42::context::Ptr& ctx, bool closedByRemote, base::Error err);
  // Payloads leave unsealed from now on.
  void disableEncryption() { noEncrypt_.store(true); }

  // Credit (flow_control.cc), with the connection's mu_ held. Not checked by
  // the thread-safety analysis: callers hold the mutex as their own
  // connection's, which it cannot tie to this flow's conn_.
  // The credit available now.
  uint64_t tokensLocked() const NO_THREAD_SAFETY_ANALYSIS;
  void deductLocked(uint64_t n) NO_THREAD_SAFETY_ANALYSIS;
  // Grants send credit received from the peer.
  void releaseLocked(uint64_t n) NO_THREAD_SAFETY_ANALYSIS;

  void markUsedLocked() NO_THREAD_SAFETY_ANALYSIS;

 private:
  friend class ::x::ref::runtime::internal::flow::conn::Conn;
  friend class blessingsFlow;
  friend struct ConnTestPeer;

  // A write in progress. It lives on the writing task's stack; while that
  // task waits, the writer holding the turn before it may write its pieces.
  // Guarded by the connection's mu_.
  struct pendingWrite {
    std::deque<Payload> rest;  // the parts not yet sent
    uint64_t totalSize = 0;
    bool alsoClose = false;
    uint64_t bkey = 0;
    uint64_t dkey = 0;
    ::y42::context::Ptr ctx;
    size_t sent = 0;
    base::Error err;
    bool inFlight = false;   // a piece is being written, by whichever task
    bool abandoned = false;  // the writer gave up while a piece was in flight
    bool done = false;       // all sent, failed or abandoned: the writer returns
  };

  ::y42::flow::IOResult writeMsg(bool alsoClose, std::span<const std::string_view> parts);
  ::y42::context::Ptr currentContext() const;

  const uint64_t id_;
  ::x::ref::runtime::internal::flow::conn::Conn* const conn_;
  const std::shared_ptr<::x::ref::runtime::internal::flow::conn::Conn> keep_;
  readq q_;
  const ::y42::security::Blessings localBlessings_;
  const ::y42::security::Blessings remoteBlessings_;
  const DischargeMap localDischarges_;
  const DischargeMap remoteDischarges_;
  std::atomic<bool> noEncrypt_{false};
  const base::Chan<bool> writeCh_{1};  // one pending grant of the turn
  const ::y42::naming::Endpoint remote_;
  const base::Duration channelTimeout_;
  const bool sideChannel_;

  // Guarded by the connection's mu_.
  ::y42::context::Ptr ctx_;
  ::y42::context::CancelFunc cancel_;
  bool opened_;
  bool closeSent_ = false;  // a piece with the close flag went out
  bool writing_ = false;
  pendingWrite* pending_ = nullptr;  // while writing_
  uint64_t released_ = 0;
  uint64_t borrowed_ = 0;
  bool borrowing_;
};

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_FLOW_H_
