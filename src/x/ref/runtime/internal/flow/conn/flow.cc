#include "x/ref/runtime/internal/flow/conn/flow.h"

#include <deque>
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
  uint64_t bkey = 0, dkey = 0;
  if (conn_->blessingsFlow_ != nullptr) {
    auto keys = conn_->blessingsFlow_->send(ctx, localBlessings_, localDischarges_, {});
    if (!keys.ok()) return {0, keys.error()};
    bkey = keys->bkey;
    dkey = keys->dkey;
  }
  if (base::Error cerr = ctx->Err()) {
    close(ctx, false, cerr);
    return {0, base::EndOfStream()};
  }
  uint64_t totalSize = 0;
  // The caller's bytes are written before this returns: borrow them.
  std::deque<Payload> rest;
  for (std::string_view p : parts) {
    totalSize += p.size();
    rest.push_back(Payload::Borrow(p));
  }
  size_t sent = 0;
  base::Error err;
  conn_->mu_.Lock();
  markUsedLocked();
  writing_ = true;
  conn_->writers_.activate(this);
  while (!err && !rest.empty()) {
    conn_->writers_.notifyNext(this);
    conn_->mu_.Unlock();
    base::Select().Recv(writeCh_).OnSignal(ctx->Done(), [&] { err = base::EndOfStream(); }).Run();
    conn_->mu_.Lock();
    if (err) break;
    bool opened = opened_;
    uint64_t tokens = tokensLocked();
    if (opened && (tokens == 0 || (noEncrypt_.load() && tokens < totalSize))) {
      conn_->writers_.deactivate(this);
      continue;
    }
    std::vector<Payload> piece;
    uint64_t taken = popFront(rest, piece, tokens);
    deductLocked(taken);
    conn_->mu_.Unlock();
    uint64_t flags = 0;
    if (alsoClose && rest.empty()) flags |= message::CloseFlag;
    if (noEncrypt_.load()) flags |= message::DisableEncryptionFlag;
    if (opened) {
      err = conn_->mp_->writeMsg(ctx, message::Data{.ID = id_, .Flags = flags, .Payload = piece});
    } else {
      err = conn_->mp_->writeMsg(ctx, message::OpenFlow{.ID = id_,
                                                        .InitialCounters = kDefaultBufferSize,
                                                        .BlessingsKey = bkey,
                                                        .DischargeKey = dkey,
                                                        .Flags = flags,
                                                        .Payload = piece});
    }
    sent += taken;
    conn_->mu_.Lock();
    if (!opened) {
      conn_->doneUnopenedLocked();
      opened_ = true;
    }
  }
  writing_ = false;
  conn_->writers_.deactivate(this);
  conn_->writers_.notifyNext(this);
  // Out of every ring and not holding the turn: a grant still pending is
  // stale, and must not let a later write skip its wait.
  writeCh_.TryRecv();
  conn_->mu_.Unlock();
  if (alsoClose || err) close(ctx, false, err);
  return {sent, err};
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
    } else if (!closedByRemote && conn_->status_ < Status::Closing) {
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
    }
  }
  if (serr) ctx->VI(2)->Infof("Could not send close flow message: %v", serr.ToString());
}

}  // namespace x::ref::runtime::internal::flow::conn
