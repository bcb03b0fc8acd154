// One call in progress on the client side, and the peer authorizers.

#include <utility>

#include "base/fmt.h"
#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/lib/security/prepare_discharges.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "x/ref/runtime/internal/rpc/client_internal.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/i18n/lang_id.h"
#include "y42/naming/endpoint.h"
#include "y42/runtime.h"
#include "y42/security/blessings.h"
#include "y42/security/names.h"
#include "y42/security/principal.h"
#include "y42/ydl/native.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::rpc {

namespace yerror = ::y42::yerror;
namespace security = ::y42::security;
namespace ytrace = ::y42::ytrace;
namespace ydl = ::y42::ydl;
namespace apilog = ::x::ref::lib::apilog;
namespace yom = ::y42::yom;
using ::y42::ydl::ReflectValue;

namespace {

// Describes a request for error messages; the deadline, the granted blessings and the trace
// request are left out.
std::string requestText(const ::y42::rpc::Request& r) {
  return base::Sprintf(
      "rpc.Request{Suffix:%q, Method:%q, NumPosArgs:0x%x, EndStreamArgs:%v, Language:%q}", r.Suffix,
      r.Method, r.NumPosArgs, r.EndStreamArgs, r.Language);
}

}  // namespace

// Chooses the ID under which a failed read is reported and returns it with the untouched error,
// for the caller to wrap.
std::pair<yerror::IDAction, base::Error> decodeNetError(const context::Ptr& ctx,
                                                        const base::Error& e) {
  // A flow's read ends with its context's error when it times out or is
  // cancelled; a cancelled read surfaces as a time-out.
  if (e == context::DeadlineExceeded() || e == context::Canceled()) {
    // The context decides, not the error: if it was cancelled the result is ErrCanceled, otherwise
    // ErrTimeout, even where e itself says cancelled.
    if (context::Err(ctx) == context::Canceled()) return {yerror::ErrCanceled, e};
    return {yerror::ErrTimeout, e};
  }
  yerror::ID id = yerror::IDOf(e);
  // An error without a usable ID came from decoding or the transport, so it counts as a protocol
  // failure; others keep their own ID and action.
  if (id.empty() || id == yerror::ErrUnknown.ID) return {yerror::ErrBadProtocol, e};
  return {yerror::IDAction{id, yerror::ActionOf(e)}, e};
}

// ---------------------------------------------------------------------------
// flowClient

flowClient::flowClient(const context::Ptr& ctx, std::shared_ptr<flow::conn::BufferingFlow> flow)
    : ctx_(ctx), flow_(std::move(flow)) {}

flowClient::~flowClient() {
  // A call dropped without Finish still has to release its flow. Once Finish has begun, the
  // destructor leaves the flow alone.
  if (!finished_) (void)flow_->Close();
}

base::Result<std::shared_ptr<flowClient>> flowClient::New(
    const context::Ptr& ctx, std::shared_ptr<yflow::Flow> f,
    std::shared_ptr<yom::TypeEncoder> typeEnc, std::shared_ptr<yom::TypeDecoder> typeDec) {
  std::shared_ptr<flow::conn::BufferingFlow> bf = flow::conn::NewBufferingFlow(ctx, f);
  // The kind byte must be the first thing on the flow, ahead of what the encoder writes. On
  // failure no flowClient exists yet to close the flow, so it is closed here.
  if (base::Error err = bf->Write(std::string_view(&dataFlow, 1)).err) {
    (void)f->Close();
    return err;
  }
  auto fc = std::make_shared<flowClient>(ctx, bf);
  fc->dec_ =
      yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(bf), std::move(typeDec), ctx);
  fc->enc_ = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(bf), std::move(typeEnc));
  return fc;
}

// Sends the request header and the positional arguments, and with closeSend also the end marker,
// in one flush. Security comes first, because the header carries the granted blessings.
base::Error flowClient::start(const std::string& suffix, const std::string& method,
                              const std::vector<ReflectValue>& args,
                              const ::y42::rpc::CallOpts& opts, bool closeSend) {
  base::Result<security::Blessings> granted = initSecurity(ctx_, method, suffix, opts);
  if (!granted.ok()) return close(yerror::ErrNotTrusted.New(ctx_, granted.error()));
  ::y42::rpc::Request req;
  req.Suffix = suffix;
  req.Method = method;
  req.NumPosArgs = args.size();
  // Without a deadline on the context the field keeps its default value.
  if (std::optional<base::Time> d = context::Deadline(ctx_)) req.Deadline.Time = *d;
  req.GrantedBlessings = *granted;
  req.TraceRequest = ytrace::GetRequest(ctx_);
  req.Language = std::string(::y42::i18n::GetLangID(ctx_));
  // Held until the flush is done, so a Send or CloseSend from another thread cannot put its
  // messages between the arguments. The error paths below run under it too, so close and answerOr
  // must not take this lock.
  base::MutexLock l(&sendClosedMu_);
  if (base::Error err = enc_->Encode(req)) {
    return close(
        yerror::ErrBadProtocol.New(ctx_, errRequestEncoding.New(ctx_, requestText(req), err)));
  }
  for (size_t i = 0; i < args.size(); i++) {
    if (base::Error err = ydl::WriteReflect(enc_->SchemaEncoder(), args[i])) {
      // End of stream on a write means the other side has finished with the flow, possibly after
      // sending a response that says why.
      if (err == base::EndOfStream()) return answerOr(err);
      return close(errArgEncoding.New(ctx_, static_cast<int64_t>(i), err));
    }
  }
  if (closeSend) {
    // As closeSendLocked, without a flush of its own; its encoding error is
    // not reported either.
    ::y42::rpc::Request end;
    // Written before the flush below, so the marker leaves together with the arguments.
    end.EndStreamArgs = true;
    (void)enc_->Encode(end);
    sendClosed_ = true;
  }
  if (base::Error err = flow_->Flush()) return answerOr(err);
  return base::Error();
}

// Turns a write cut off by the server into the server's own error where one can be read. If the
// context has ended, or no response with an error arrives, err is reported instead.
base::Error flowClient::answerOr(const base::Error& err) {
  if (err == base::EndOfStream() && !context::Err(ctx_)) {
    response_ = ::y42::rpc::Response();
    if (!dec_->Decode(&response_) && response_.Error) return close(serverError(response_.Error));
  }
  return close(err);
}

// Collects blessings from the Granter options and fills remoteBNames_ and secCall_. With no
// Granter the result is zero blessings, which is no error.
base::Result<security::Blessings> flowClient::initSecurity(const context::Ptr& ctx,
                                                           const std::string& method,
                                                           const std::string& suffix,
                                                           const ::y42::rpc::CallOpts& opts) {
  security::CallParams params;
  params.LocalPrincipal = ::y42::GetPrincipal(ctx);
  params.LocalBlessings = flow_->LocalBlessings();
  params.RemoteBlessings = flow_->RemoteBlessings();
  params.LocalEndpoint = flow_->LocalEndpoint();
  params.RemoteEndpoint = flow_->RemoteEndpoint();
  params.LocalDischarges = flow_->LocalDischarges();
  params.RemoteDischarges = flow_->RemoteDischarges();
  // Granters see a call without method and suffix; these are added to params only for the call
  // that Security() returns.
  std::shared_ptr<const security::Call> call = security::NewCall(params);
  security::Blessings granted;
  for (const auto& o : opts) {
    auto* g = dynamic_cast<const ::y42::rpc::Granter*>(o.get());
    if (!g) continue;
    base::Result<security::Blessings> b = g->Grant(ctx, *call);
    if (!b.ok()) return errBlessingGrant.New(ctx, b.error());
    // Nothing to unite with yet: the first grant is taken as it is, and later ones are joined to
    // it.
    if (granted.IsZero()) {
      granted = *b;
      continue;
    }
    base::Result<security::Blessings> u = security::UnionOfBlessings({granted, *b});
    if (!u.ok()) return errBlessingAdd.New(ctx, u.error());
    granted = *u;
  }
  remoteBNames_ = security::RemoteBlessingNames(ctx, call.get()).first;
  params.Method = method;
  params.Suffix = suffix;
  secCall_ = security::NewCall(std::move(params));
  return granted;
}

base::Error flowClient::Send(ReflectValue item) {
  auto done = apilog::LogCallf(ctx_, "item=");
  base::Error err = send(item);
  done(ctx_, "err=%v", err);
  return err;
}

base::Error flowClient::send(ReflectValue item) {
  // Keeps the header and its item together on the wire when several threads send, and keeps
  // CloseSend from slipping in between.
  base::MutexLock l(&sendClosedMu_);
  if (sendClosed_) return yerror::ErrAborted.New(ctx_);
  ::y42::rpc::Request empty;
  // Each stream item follows a Request of its own; with EndStreamArgs unset it announces an item
  // and not the end.
  if (base::Error err = enc_->Encode(empty)) {
    return close(errRequestEncoding.New(ctx_, requestText(empty), err));
  }
  if (base::Error err = ydl::WriteReflect(enc_->SchemaEncoder(), item)) {
    // start reports the argument's position here; a stream item has none, hence -1.
    return close(errArgEncoding.New(ctx_, int64_t{-1}, err));
  }
  return flow_->Flush();
}

// The caller holds sendClosedMu_. A second call does nothing, so Finish can run it after CloseSend
// or after a start that already sent the marker. Write errors are dropped, and sending counts as
// closed even then.
void flowClient::closeSendLocked() {
  if (sendClosed_) return;
  ::y42::rpc::Request end;
  end.EndStreamArgs = true;
  if (!enc_->Encode(end)) (void)flow_->Flush();
  sendClosed_ = true;
}

base::Error flowClient::CloseSend() {
  auto done = apilog::LogCall(ctx_);
  {
    base::MutexLock l(&sendClosedMu_);
    closeSendLocked();
  }
  done(ctx_);
  return base::Error();
}

base::Error flowClient::readResponse() {
  // Starts from an empty response so that nothing of the previous one remains if decoding stops
  // early.
  response_ = ::y42::rpc::Response();
  if (base::Error err = dec_->Decode(&response_)) {
    auto [id, e] = decodeNetError(ctx_, err);
    return close(yerror::New(id, ctx_, errResponseDecoding.New(ctx_, e)));
  }
  return base::Error();
}

base::Error flowClient::Recv(ReflectValue item) {
  auto done = apilog::LogCallf(ctx_, "itemptr=");
  base::Error err = recv(item);
  done(ctx_, "err=%v", err);
  return err;
}

// Reads one response header and, unless it reports an error or the end, the item behind it. The
// header stays in response_, where the next recv and Finish find out how the stream stands.
base::Error flowClient::recv(ReflectValue item) {
  // The server's error was already handed out by the recv that read it; reading on after that is a
  // protocol error that wraps it.
  if (response_.Error) return yerror::ErrBadProtocol.New(ctx_, response_.Error);
  // The end has been seen, so further calls repeat it without touching the flow.
  if (response_.EndStreamResults) return base::EndOfStream();
  if (base::Error err = readResponse()) return err;
  if (response_.Error) return response_.Error;
  if (response_.EndStreamResults) return base::EndOfStream();
  if (base::Error err = ydl::ReadReflect(dec_->SchemaDecoder(), item)) {
    auto [id, e] = decodeNetError(ctx_, err);
    // Stored so that a later recv or Finish sees the failure and does not go on decoding in the
    // middle of an item.
    response_.Error = yerror::New(id, ctx_, errResponseDecoding.New(ctx_, e));
    return close(response_.Error);
  }
  return base::Error();
}

base::Error flowClient::Finish(std::vector<ReflectValue> results) {
  auto done = apilog::LogCallf(ctx_, "resultptrs...=%v", results.size());
  // The body is a lambda so that each of its returns still passes through the span's end and the
  // log line below.
  base::Error err = [&]() -> base::Error {
    if (finished_) {
      return close(yerror::ErrBadState.New(ctx_, errClientFinishAlreadyCalled.New(ctx_)));
    }
    // Set before any work, so a second Finish is refused even if this one fails.
    finished_ = true;
    {
      base::MutexLock l(&sendClosedMu_);
      closeSendLocked();
    }
    // Recv may already have read the final response; reading again would then wait for one that is
    // not coming.
    if (!response_.Error && !response_.EndStreamResults) {
      if (base::Error err = readResponse()) return err;
      // The header read announces another stream item. If the server sent two items and the caller
      // received one, Finish meets the second here and fails.
      if (!response_.Error && !response_.EndStreamResults) {
        return close(errRemainingStreamResults.New(ctx_));
      }
    }
    // Merged before the error check, so the server's trace is kept for failed calls as well.
    if (ytrace::StorePtr store = ytrace::GetStore(ctx_)) store->Merge(response_.TraceResponse);
    if (const base::Error& serr = response_.Error) return close(serverError(serr));
    // Checked before decoding, because a wrong count would make the reads below run past the
    // results or leave some unread.
    if (response_.NumPosResults != results.size()) {
      return close(yerror::ErrBadProtocol.New(
          ctx_, errMismatchedResults.New(ctx_, response_.NumPosResults,
                                         static_cast<uint64_t>(results.size()))));
    }
    for (size_t i = 0; i < results.size(); i++) {
      if (base::Error err = ydl::ReadReflect(dec_->SchemaDecoder(), results[i])) {
        auto [id, e] = decodeNetError(ctx_, err);
        return close(
            yerror::New(id, ctx_, errResultDecoding.New(ctx_, static_cast<uint64_t>(i), e)));
      }
    }
    return base::Error();
  }();
  if (ytrace::SpanPtr span = ytrace::GetSpan(ctx_)) span->Finish();
  done(ctx_, "err=%v", err);
  return err;
}

// Translates an error the server reported into the one the caller gets.
base::Error flowClient::serverError(const base::Error& serr) {
  if (hasID(serr, yerror::ErrNoAccess)) {
    // A discharge the server refused must not be presented again.
    std::vector<security::Discharge> ds;
    // All local discharges of the flow are gathered, since the check does not tell which one was
    // refused.
    for (const auto& [id, d] : flow_->LocalDischarges()) ds.push_back(d);
    ctx_->VI(3)->Infof("Discarding %d discharges as RPC failed with %v", ds.size(), serr);
    if (auto p = ::y42::GetPrincipal(ctx_)) {
      if (auto store = p->BlessingStore()) store->ClearDischarges(ds);
    }
  }
  // The server could not take the arguments as sent, which the client side reports as a mismatch
  // of protocol.
  if (hasID(serr, errBadNumInputArgs) || hasID(serr, errBadInputArg)) {
    return yerror::ErrBadProtocol.New(ctx_, serr);
  }
  return yerror::Convert(yerror::ErrInternal, ctx_, serr);
}

std::pair<std::vector<std::string>, security::Blessings> flowClient::RemoteBlessings() const {
  auto done = apilog::LogCall(ctx_);
  std::pair<std::vector<std::string>, security::Blessings> r{remoteBNames_,
                                                             flow_->RemoteBlessings()};
  done(ctx_);
  return r;
}

std::shared_ptr<const security::Call> flowClient::Security() const {
  auto done = apilog::LogCall(ctx_);
  done(ctx_);
  return secCall_;
}

// Closes the flow and settles which error the caller sees. An ended context outranks other causes:
// if the deadline passes and the read then fails to decode, the result is ErrTimeout, with the
// decoding error and the remote endpoint attached as a sub-error.
base::Error flowClient::close(const base::Error& e) {
  yerror::SubErr sub{"remote=" + flow_->RemoteEndpoint().String(), e, yerror::ShowInMessage};
  (void)flow_->Close();
  if (hasID(e, yerror::ErrCanceled)) return e;
  base::Error cerr = context::Err(ctx_);
  // A cancelled read can arrive as a time-out, so the context is asked before the time-out is
  // believed.
  if (hasID(e, yerror::ErrTimeout)) {
    if (cerr == context::Canceled()) {
      return yerror::AddSubErrs(yerror::ErrCanceled.New(ctx_), ctx_, {sub});
    }
    return e;
  }
  if (cerr == context::DeadlineExceeded()) {
    return yerror::AddSubErrs(yerror::ErrTimeout.New(ctx_), ctx_, {sub});
  }
  if (cerr == context::Canceled()) {
    return yerror::AddSubErrs(yerror::ErrCanceled.New(ctx_), ctx_, {sub});
  }
  // With the context still live, failures to encode or decode get the public ErrBadProtocol around
  // the internal ID.
  if (hasID(e, errRequestEncoding) || hasID(e, errArgEncoding) || hasID(e, errResponseDecoding)) {
    return yerror::ErrBadProtocol.New(ctx_, e);
  }
  return e;
}

// ---------------------------------------------------------------------------
// Peer authorizers

base::Result<yflow::PeerAuthorization> peerAuthorizer::AuthorizePeer(
    const context::Ptr& ctx, const ::y42::naming::Endpoint& localEndpoint,
    const ::y42::naming::Endpoint& remoteEndpoint, const security::Blessings& remoteBlessings,
    const yflow::Discharges& remoteDischarges) {
  std::shared_ptr<const security::Call> call =
      security::NewCall(::x::ref::runtime::internal::flow::PeerCallParams(
          ctx, localEndpoint, remoteEndpoint, remoteBlessings, remoteDischarges));
  // The names are worked out only for a peer that passed; a refusal carries its blessings and the
  // reason.
  if (base::Error err = auth_->Authorize(ctx, *call)) {
    return errPeerAuthorizeFailed.New(ctx, remoteBlessings.String(), err);
  }
  auto [names, rejected] = security::RemoteBlessingNames(ctx, call.get());
  return yflow::PeerAuthorization{std::move(names), std::move(rejected)};
}

// Selects the client's blessings by the peer's names, then prepares the discharges those blessings
// need for this method and its arguments. Without a principal it fails before the store is
// touched.
base::Result<yflow::PeerBlessings> peerAuthorizer::BlessingsForPeer(
    const context::Ptr& ctx, const std::vector<std::string>& peerNames) {
  std::shared_ptr<security::Principal> p = ::y42::GetPrincipal(ctx);
  if (!p) return yerror::ErrNoAccess.New(ctx, std::string("no principal to present"));
  yflow::PeerBlessings out;
  out.Blessings = p->BlessingStore()->ForPeer(peerNames);
  out.Discharges =
      ::x::ref::lib::security::PrepareDischarges(ctx, out.Blessings, peerNames, method_, args_)
          .first;
  return out;
}

}  // namespace x::ref::runtime::internal::rpc
