// The connection handshake: versions, transmission unit and shared credit
// agreed; box keys exchanged and the sealed cipher switched on; a channel
// binding signed by each side under its own role's tag; blessings exchanged
// on flow 1; the acceptor authorized by the dialer.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/blessings_flow.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/conn/flow.h"
#include "x/ref/runtime/internal/flow/conn/message_pipe.h"
#include "x/ref/runtime/internal/flow/crypto/crypto.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {

namespace context = ::y42::context;
namespace message = ::y42::flow::message;
namespace security = ::y42::security;
namespace version = ::y42::rpc::version;

// Each role signs behind its own tag, so that a signature cannot be
// reflected back to the side that made it.
const std::string authDialerTag("DIALROLE\0", 9);
// The length of 9 keeps the closing NUL in the tag; built from the literal alone, the string would
// stop after eight letters.
const std::string authAcceptorTag("ACPTROLE\0", 9);

base::Result<Conn::setupResult> Conn::setup(const context::Ptr& ctx,
                                            version::RPCVersionRange versions, bool dialer) {
  crypto::BoxKeyPair keys = crypto::GenerateBoxKeyPair();
  const message::NaClPublicKey& pk = keys.Public;
  message::Setup lSetup;
  lSetup.Versions = versions;
  lSetup.PeerNaClPublicKey = pk;
  lSetup.PeerLocalEndpoint = local_;
  lSetup.Mtu = kDefaultMTU;
  lSetup.SharedTokens = kDefaultBufferSize;
  // Tells the peer which address it was reached at; a side without a local endpoint adopts the
  // peer's view of it below.
  if (!remote_.IsZero()) lSetup.PeerRemoteEndpoint = remote_;

  // Both sides write their Setup first and then read the peer's: a message
  // this small never waits for the peer to read, so no second task is
  // needed to send while this one reads.
  base::Time start;
  {
    base::MutexLock l(&mu_);
    // Taken before the wait for the turn. dialHandshake measures its round trip from here;
    // acceptHandshake takes a later start of its own.
    start = now();
    if (base::Error err = sendMessageLocked(ctx, true, kControlPriority, lSetup)) {
      return NewErrSend(ctx, "setup", remoteText(), err);
    }
  }
  base::Result<message::Message> first = mp_->readMsg(ctx);
  if (!first.ok()) return NewErrRecv(ctx, "unknown", first.error());
  auto* rSetup = std::get_if<message::Setup>(&*first);
  if (rSetup == nullptr) return NewErrUnexpectedMsg(ctx, std::string(message::Name(*first)));

  base::Result<version::RPCVersion> v = version::CommonVersion(ctx, versions, rSetup->Versions);
  if (!v.ok()) return v.error();
  version_ = *v;
  if (local_.IsZero()) local_ = rSetup->PeerRemoteEndpoint;
  // Zero selects the default; any other request is raised to the floor if it is below it. With a
  // floor of 576, a request of 575 becomes 576 and 4096 stays as it is.
  mtu_ = rSetup->Mtu != 0 ? std::max(rSetup->Mtu, kMinMTU) : kDefaultMTU;
  {
    base::MutexLock l(&mu_);
    lshared_ = kDefaultBufferSize;
    // The smaller pool counts, so flows here cannot start with more shared credit than the peer
    // offered; zero keeps the default.
    if (rSetup->SharedTokens != 0) lshared_ = std::min(lshared_, rSetup->SharedTokens);
  }
  if (!rSetup->PeerNaClPublicKey) return NewErrMissingSetupOption(ctx, "peerNaClPublicKey");
  std::string binding;
  {
    // The cipher changes while no message is being written (a close may
    // write a teardown at any time).
    base::MutexLock l(&mu_);
    base::Error err = inTurnLocked(ctx, false, kControlPriority, [&] {
      base::Result<std::string> b =
          mp_->setupEncryption(ctx, keys.Public, keys.Private, *rSetup->PeerNaClPublicKey);
      if (!b.ok()) return b.error();
      binding = std::move(*b);
      return base::Error();
    });
    if (err) return err;
  }
  // From this version on, the two Setup messages themselves are signed, the dialer's first on both
  // sides so that the bytes agree: the dialer appends its own and then the one it read, the
  // acceptor the one it read and then its own. A Setup altered on the way makes the two bindings
  // differ, and the signature check in readRemoteAuth fails.
  if (version_ >= kSetupBindingVersion) {
    binding.clear();
    message::Append(dialer ? lSetup : *rSetup, binding);
    message::Append(dialer ? *rSetup : lSetup, binding);
  }
  // Through a proxy, the inner connection is sealed end to end.
  if (auto* f = dynamic_cast<flw*>(transport_.get())) f->disableEncryption();
  return setupResult{std::move(binding), rSetup->PeerLocalEndpoint, start};
}

void Conn::makeBlessingsFlow(const context::Ptr& ctx, bool dialer) {
  std::shared_ptr<flw> f;
  {
    base::MutexLock l(&mu_);
    f = newFlowLocked(ctx, kBlessingsFlowID, security::Blessings(), security::Blessings(), {}, {},
                      ::y42::naming::Endpoint(), true, true, base::Duration(), true);
    // Gives the dialer's end credit of its own at once; releaseLocked also ends borrowing, so
    // blessings sent from here do not draw on the shared pool.
    if (dialer) f->releaseLocked(kDefaultBufferSize);
  }
  auto bf = std::make_unique<blessingsFlow>(ctx, std::move(f));
  base::MutexLock l(&mu_);
  blessingsFlow_ = std::move(bf);
}

// The dialer reads the acceptor's Auth before it sends its own, while acceptHandshake sends first;
// if both read first, each would wait for the other. The order also lets the dialer turn an
// acceptor away before showing its own blessings. A failure is returned in res.err, and fields
// filled by then keep their values.
Conn::handshakeResult Conn::dialHandshake(
    const context::Ptr& ctx, version::RPCVersionRange versions,
    const std::shared_ptr<::y42::flow::PeerAuthorizer>& auth) {
  handshakeResult res;
  base::Result<setupResult> s = setup(ctx, versions, true);
  if (!s.ok()) {
    res.err = s.error();
    return res;
  }
  ::y42::naming::Endpoint dialed = remote_;
  remote_.RoutingID = s->remote.RoutingID;
  makeBlessingsFlow(ctx, true);
  base::Result<remoteAuth> ra = readRemoteAuth(ctx, s->binding, true);
  if (!ra.ok()) {
    res.err = ra.error();
    return res;
  }
  res.rtt = ra->arrival.Sub(s->rttStart);
  if (ra->blessings.IsZero()) {
    res.err = NewErrAcceptorBlessingsMissing(ctx);
    return res;
  }
  // Authorizes when no particular routing ID was dialed or when the one dialed answered. Any other
  // ID skips the block, and names and rejected stay empty.
  if (dialed.RoutingID == ::y42::naming::NullRoutingID || dialed.RoutingID == remote_.RoutingID) {
    // An acceptor nobody vetted is never trusted.
    if (auth == nullptr) {
      res.err = ::y42::yerror::ErrNotTrusted.New(ctx, "no peer authorizer");
      return res;
    }
    base::Result<::y42::flow::PeerAuthorization> a =
        auth->AuthorizePeer(ctx, local_, remote_, ra->blessings, ra->discharges);
    if (!a.ok()) {
      res.err = MaybeWrapError(::y42::yerror::ErrNotTrusted, ctx, a.error());
      return res;
    }
    res.names = std::move(a->Names);
    res.rejected = std::move(a->Rejected);
  }
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
  base::Result<security::Signature> sig = p->Sign(authDialerTag + s->binding);
  if (!sig.ok()) {
    res.err = sig.error();
    return res;
  }
  security::Blessings local;
  {
    base::MutexLock l(&mu_);
    local = localBlessings_;
  }
  // The blessings go out before the Auth that names them by key, since the peer looks that key up
  // once it has read the Auth.
  base::Result<blessingsFlow::keys> k = blessingsFlow_->send(ctx, local, {}, {});
  if (!k.ok()) {
    res.err = k.error();
    return res;
  }
  base::MutexLock l(&mu_);
  res.err = sendMessageLocked(
      ctx, true, kControlPriority,
      message::Auth{.BlessingsKey = k->bkey, .DischargeKey = 0, .ChannelBinding = *sig});
  return res;
}

Conn::handshakeResult Conn::acceptHandshake(const context::Ptr& ctx,
                                            version::RPCVersionRange versions,
                                            const std::vector<security::BlessingPattern>& peers) {
  handshakeResult res;
  base::Result<setupResult> s = setup(ctx, versions, false);
  if (!s.ok()) {
    res.err = s.error();
    return res;
  }
  remote_ = s->remote;
  makeBlessingsFlow(ctx, false);
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
  base::Result<security::Signature> sig = p->Sign(authAcceptorTag + s->binding);
  if (!sig.ok()) {
    res.err = sig.error();
    return res;
  }
  security::Blessings lb;
  DischargeMap ld;
  {
    base::MutexLock l(&mu_);
    lb = localBlessings_;
    ld = localDischarges_;
  }
  base::Result<blessingsFlow::keys> k = blessingsFlow_->send(ctx, lb, ld, peers);
  if (!k.ok()) {
    res.err = k.error();
    return res;
  }
  base::Time start;
  {
    base::MutexLock l(&mu_);
    // The clock starts once the blessings are sent, so signing and sending them do not count; the
    // wait for the turn to write the Auth does.
    start = now();
    res.err = sendMessageLocked(
        ctx, true, kControlPriority,
        message::Auth{.BlessingsKey = k->bkey, .DischargeKey = k->dkey, .ChannelBinding = *sig});
  }
  if (res.err) return res;
  base::Result<remoteAuth> ra = readRemoteAuth(ctx, s->binding, false);
  if (!ra.ok()) {
    res.err = ra.error();
    return res;
  }
  res.rtt = ra->arrival.Sub(start);
  return res;
}

base::Result<Conn::remoteAuth> Conn::readRemoteAuth(const context::Ptr& ctx,
                                                    const std::string& binding, bool dialer) {
  // The tag is that of the peer's role, not of this side's: a dialer expects the acceptor's.
  const std::string& tag = dialer ? authAcceptorTag : authDialerTag;
  message::Auth auth;
  base::Time arrival;
  for (;;) {
    base::Result<message::Message> m = mp_->readMsg(ctx);
    if (!m.ok()) return NewErrRecv(ctx, remoteText(), m.error());
    if (auto* a = std::get_if<message::Auth>(&*m)) {
      // Noted before the blessings are looked up and verified, to keep that work out of the round
      // trip.
      arrival = now();
      auth = std::move(*a);
      break;
    }
    // Whatever precedes the Auth is handled here, which lets in the blessings sent on flow 1 that
    // the Auth will name. An error, as for a flow opened too early, ends the handshake.
    if (base::Error err = handleMessage(ctx, *m)) return err;
  }
  base::Result<blessingsFlow::remote> rem =
      blessingsFlow_->getRemote(ctx, auth.BlessingsKey, auth.DischargeKey);
  if (!rem.ok()) return rem.error();
  security::PublicKeyPtr key = rem->blessings.PublicKey();
  {
    // These fields are no proof of identity yet: peerAuthenticated_ is set only after the
    // signature and the check of earlier blessings have passed.
    base::MutexLock l(&mu_);
    rPublicKey_ = key;
    remoteBlessings_ = rem->blessings;
    remoteDischarges_ = rem->discharges;
    remoteValid_ = base::NewSignal();
  }
  if (key == nullptr) return NewErrNoPublicKey(ctx);
  // Ties the blessings to this connection: a peer showing another's blessings lacks the private
  // key, and a signature made for another connection covers a different binding.
  if (!auth.ChannelBinding.Verify(*key, tag + binding)) return NewErrInvalidChannelBinding(ctx);
  // Whatever the peer sent on flow 1 before its key was known must be bound
  // to that key too.
  if (base::Error err = blessingsFlow_->checkBound(ctx, key)) return err;
  {
    base::MutexLock l(&mu_);
    peerAuthenticated_ = true;
  }
  // A transport that limits reads has its limit lifted only once the peer has proved its key.
  if (auto* rl = dynamic_cast<ReadLimiter*>(transport_.get())) rl->SetReadLimit(SIZE_MAX);
  return remoteAuth{std::move(rem->blessings), std::move(rem->discharges), arrival};
}

}  // namespace x::ref::runtime::internal::flow::conn
