#include "x/ref/runtime/internal/flow/conn/flow.h"

#include <deque>
#include <limits>
#include <vector>

#include "base/select.h"
#include "x/ref/runtime/internal/flow/conn/blessings_flow.h"
#include "x/ref/runtime/internal/flow/conn/message_pipe.h"

namespace x::ref::runtime::internal::flow::conn {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace security = ::y42::security;
using ::y42::flow::IOResult;

flw::flw(::x::ref::runtime::internal::flow::conn::Conn* conn,
         std::shared_ptr<::x::ref::runtime::internal::flow::conn::Conn> keep, uint64_t id,
         security::Blessings localBlessings, security::Blessings remoteBlessings,
         DischargeMap localDischarges, DischargeMap remoteDischarges,
         ::y42::naming::Endpoint remote, bool dialed, bool preopen, base::Duration channelTimeout,
         bool sideChannel)
    : id_(id),
      conn_(conn),
      keep_(std::move(keep)),
      q_(id, conn),
      localBlessings_(std::move(localBlessings)),
      remoteBlessings_(std::move(remoteBlessings)),
      localDischarges_(std::move(localDischarges)),
      remoteDischarges_(std::move(remoteDischarges)),
      remote_(std::move(remote)),
      channelTimeout_(channelTimeout),
      sideChannel_(sideChannel),
      opened_(preopen),
      borrowing_(dialed) {}

std::shared_ptr<flw> Conn::newFlowLocked(const context::Ptr& ctx, uint64_t id,
                                         security::Blessings localBlessings,
                                         security::Blessings remoteBlessings,
                                         DischargeMap localDischarges,
                                         DischargeMap remoteDischarges,
                                         ::y42::naming::Endpoint remote, bool dialed, bool preopen,
                                         base::Duration channelTimeout, bool sideChannel) {
  // The connection's own flows must not keep it alive.
  std::shared_ptr<Conn> keep = id < kDialerFirstFlowID ? nullptr : shared_from_this();
  auto f = std::make_shared<flw>(this, std::move(keep), id, std::move(localBlessings),
                                 std::move(remoteBlessings), std::move(localDischarges),
                                 std::move(remoteDischarges), std::move(remote), dialed, preopen,
                                 channelTimeout, sideChannel);
  std::tie(f->ctx_, f->cancel_) = context::WithCancel(ctx);
  if (!preopen) addUnopenedLocked();
  flows_[id] = f;
  healthCheckNewFlowLocked(ctx, channelTimeout);
  return f;
}

void Conn::addUnopenedLocked() {
  if (unopenedFlows_++ == 0) unopenedZero_ = base::NewSignal();
}

void Conn::doneUnopenedLocked() {
  if (--unopenedFlows_ == 0) unopenedZero_->Close();
}

context::Ptr flw::currentContext() const {
  base::MutexLock l(&conn_->mu_);
  return ctx_;
}

base::Error flw::Close() {
  close(currentContext(), false, base::Error());
  return base::Error();
}

base::SignalPtr flw::Closed() const { return currentContext()->Done(); }

std::shared_ptr<::y42::flow::ManagedConn> flw::Conn() const { return conn_->shared_from_this(); }

::y42::naming::Endpoint flw::LocalEndpoint() const { return conn_->LocalEndpoint(); }

void flw::markUsedLocked() {
  if (!sideChannel_ && id_ >= kDialerFirstFlowID) conn_->markUsedLocked();
}

IOResult flw::Read(std::span<char> buf) {
  context::Ptr ctx;
  {
    base::MutexLock l(&conn_->mu_);
    ctx = ctx_;
    markUsedLocked();
  }
  auto [n, err] = q_.read(ctx, buf);
  if (err) close(ctx, false, err);
  return {n, err};
}

IOResult flw::readQueued(std::span<char> buf) {
  context::Ptr ctx = currentContext();
  auto [n, err] = q_.read(ctx, buf, /*wait=*/false);
  if (err && err != errNothingQueued()) close(ctx, false, err);
  return {n, err};
}

base::Result<std::string> flw::ReadMsg() {
  context::Ptr ctx;
  {
    base::MutexLock l(&conn_->mu_);
    ctx = ctx_;
    markUsedLocked();
  }
  base::Result<Payload> p = q_.get(ctx);
  if (!p.ok()) {
    close(ctx, false, p.error());
    return p.error();
  }
  return p->ToString();
}

context::Ptr flw::SetDeadlineContext(const context::Ptr& ctx, base::Time deadline) {
  base::MutexLock l(&conn_->mu_);
  if (cancel_) cancel_();
  if (deadline.IsZero()) {
    std::tie(ctx_, cancel_) = context::WithCancel(ctx);
  } else {
    std::tie(ctx_, cancel_) = context::WithDeadline(ctx, deadline, conn_->clock_);
  }
  return ctx_;
}

IOResult flw::Write(std::string_view data) { return writeMsg(false, {&data, 1}); }

IOResult flw::WriteMsg(std::span<const std::string_view> parts) { return writeMsg(false, parts); }

IOResult flw::WriteMsgAndClose(std::span<const std::string_view> parts) {
  return writeMsg(true, parts);
}

IOResult flw::writeMsg(bool alsoClose, std::span<const std::string_view> parts) {
  context::Ptr ctx = currentContext();
  pendingWrite pw;
  if (conn_->blessingsFlow_ != nullptr) {
    auto keys = conn_->blessingsFlow_->send(ctx, localBlessings_, localDischarges_, {});
    if (!keys.ok()) return {0, keys.error()};
    pw.bkey = keys->bkey;
    pw.dkey = keys->dkey;
  }
  if (base::Error cerr = ctx->Err()) {
    close(ctx, false, cerr);
    return {0, base::EndOfStream()};
  }
  // The caller's bytes are written before this returns: borrow them.
  for (std::string_view p : parts) {
    pw.totalSize += p.size();
    pw.rest.push_back(Payload::Borrow(p));
  }
  pw.alsoClose = alsoClose;
  pw.ctx = ctx;
  ::x::ref::runtime::internal::flow::conn::Conn& c = *conn_;
  const bool hasParts = !pw.rest.empty();
  c.mu_.Lock();
  markUsedLocked();
  if (hasParts) {
    writing_ = true;
    pending_ = &pw;
    c.writers_.activate(this);
    // Offers the turn (passes it on once this flow has written a piece),
    // writing for the flows it reaches first.
    writer* next = c.writers_.grantNext(this);
    for (;;) {
      next = c.serveFlowsLocked(next, this, ctx, std::numeric_limits<size_t>::max());
      if (next == this) {
        if (ctx->Err()) {
          pw.err = base::EndOfStream();
          break;
        }
        c.writePieceLocked(this);
        if (pw.done) break;
        next = c.writers_.grantNext(this);
        continue;
      }
      if (next != nullptr) next->notify();
      bool ended = false;
      c.mu_.Unlock();
      base::Select().Recv(writeCh_).OnSignal(ctx->Done(), [&] { ended = true; }).Run();
      c.mu_.Lock();
      if (pw.done) break;
      if (ended) {
        // A piece another task writes for this flow is counted first.
        if (pw.inFlight) {
          pw.abandoned = true;
          while (!pw.done) {
            c.mu_.Unlock();
            writeCh_.Recv();
            c.mu_.Lock();
          }
        }
        // Written in full before the flow ended (a fast peer may answer and
        // close it while the piece is on its way): the write succeeded.
        if (!pw.err && !pw.rest.empty()) pw.err = base::EndOfStream();
        break;
      }
      // A grant another task acts on, or a stale one, is no turn of ours.
      next = (c.writers_.writing() == this && !pw.inFlight) ? this : nullptr;
    }
    writing_ = false;
    pending_ = nullptr;
  }
  c.writers_.deactivate(this);
  writer* next = c.writers_.grantNext(this);
  if (hasParts && !pw.err) {
    // One more round for the flows waiting now: the next one's task need
    // not wake before the connection writes again. (It wakes when its write
    // is over, while this task writes on.)
    next = c.serveFlowsLocked(next, this, ctx, c.writers_.ringSize(kFlowPriority));
  }
  if (next != nullptr) next->notify();
  // Out of every ring and not holding the turn: a grant still pending is
  // stale, and must not let a later write skip its wait.
  writeCh_.TryRecv();
  c.mu_.Unlock();
  if (alsoClose || pw.err) close(ctx, false, pw.err);
  return {pw.sent, pw.err};
}

void Conn::writePieceLocked(flw* f) {
  flw::pendingWrite& pw = *f->pending_;
  const bool opened = f->opened_;
  const bool noEncrypt = f->noEncrypt_.load();
  const uint64_t tokens = f->tokensLocked();
  if (opened && (tokens == 0 || (noEncrypt && tokens < pw.totalSize))) {
    // Back in the ring when the peer grants credit.
    writers_.deactivate(f);
    return;
  }
  std::vector<Payload> piece;
  const uint64_t taken = popFront(pw.rest, piece, tokens);
  f->deductLocked(taken);
  uint64_t flags = 0;
  if (pw.alsoClose && pw.rest.empty()) flags |= message::CloseFlag;
  if (noEncrypt) flags |= message::DisableEncryptionFlag;
  pw.inFlight = true;
  mu_.Unlock();
  base::Error err;
  if (opened) {
    err = mp_->writeMsg(pw.ctx, message::Data{.ID = f->id_, .Flags = flags, .Payload = piece});
  } else {
    err = mp_->writeMsg(pw.ctx, message::OpenFlow{.ID = f->id_,
                                                  .InitialCounters = kDefaultBufferSize,
                                                  .BlessingsKey = pw.bkey,
                                                  .DischargeKey = pw.dkey,
                                                  .Flags = flags,
                                                  .Payload = piece});
  }
  mu_.Lock();
  pw.inFlight = false;
  pw.sent += taken;
  if (!err && (flags & message::CloseFlag)) f->closeSent_ = true;
  // The peer's close of the flow may have been read while its announcement
  // was on its way, and counted it as opened already.
  if (!opened && !f->opened_) {
    doneUnopenedLocked();
    f->opened_ = true;
  }
  if (err) pw.err = err;
  if (err || pw.rest.empty() || pw.abandoned) {
    pw.done = true;
    writers_.deactivate(f);
  }
}

writer* Conn::serveFlowsLocked(writer* next, const writer* self, const context::Ptr& ctx,
                               size_t limit) {
  for (size_t served = 0; next != nullptr && next != self && served < limit && !ctx->Err();
       ++served) {
    auto* f = dynamic_cast<flw*>(next);
    // A flow whose context ended hears of it on its own task.
    if (f == nullptr || f->pending_ == nullptr || f->pending_->done || f->pending_->ctx->Err()) {
      break;
    }
    writePieceLocked(f);
    // Its task sleeps until its write is over.
    if (f->pending_->done) f->notify();
    next = writers_.grantNext(f);
  }
  return next;
}

void flw::close(const context::Ptr& ctx, bool closedByRemote, base::Error err) {
  context::CancelFunc cancel;
  {
    base::MutexLock l(&conn_->mu_);
    cancel = cancel_;
  }
  if (!q_.close(ctx)) return;
  ctx->VI(2)->Infof("closing flow %d: %v", id_, err.ToString());
  if (cancel) cancel();
  base::Error serr;
  std::shared_ptr<flw> self;  // dropped after mu_, whoever held the last reference
  {
    base::MutexLock l(&conn_->mu_);
    if (!opened_) {
      conn_->doneUnopenedLocked();
      opened_ = true;
    } else if (!closedByRemote && !closeSent_ && conn_->status_ < Status::Closing) {
      // A flow whose last data carried the close has told the peer already.
      serr = conn_->sendMessageLocked(
          ctx, false, kControlPriority,
          message::Data{.ID = id_, .Flags = message::CloseFlag, .Payload = {}});
    }
    if (closedByRemote) {
      conn_->lshared_ += borrowed_;
      borrowed_ = 0;
    } else if (borrowed_ != 0 && conn_->status_ < Status::Closing) {
      conn_->outstandingBorrowed_[id_] += borrowed_;
      borrowed_ = 0;
    }
    auto it = conn_->flows_.find(id_);
    if (it != conn_->flows_.end() && it->second.get() == this) {
      self = std::move(it->second);
      conn_->flows_.erase(it);
      if (conn_->peerFlowLocked(id_)) --conn_->peerFlows_;
    }
  }
  if (serr) ctx->VI(2)->Infof("Could not send close flow message: %v", serr.ToString());
}

}  // namespace x::ref::runtime::internal::flow::conn
