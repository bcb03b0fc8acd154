// The server's side of one call: accepting flows, reading the request,
// finding and authorizing the object, invoking the method, answering.

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "x/ref/runtime/internal/flow/conn/buffering_flow.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/rpc/call_pool.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/header_wait.h"
#include "x/ref/runtime/internal/rpc/reserved.h"
#include "x/ref/runtime/internal/rpc/server_internal.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/i18n/lang_id.h"
#include "y42/rpc/invoker.h"
#include "y42/runtime.h"
#include "y42/security/access/types.h"
#include "y42/security/authorizer.h"
#include "y42/security/blessings.h"
#include "y42/security/keys.h"
#include "y42/security/principal.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/native.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/ytrace/ytrace.h"

namespace x::ref::runtime::internal::rpc {

namespace flow = ::y42::flow;
namespace ydl = ::y42::ydl;
namespace yom = ::y42::yom;
namespace ytrace = ::y42::ytrace;
namespace access = ::y42::security::access;

namespace {

bool hasReservedPrefix(const std::string& s) { return s.starts_with(kReservedPrefix); }

std::string trimLeadingSlashes(const std::string& s) {
  size_t i = s.find_first_not_of('/');
  return i == std::string::npos ? std::string() : s.substr(i);
}

}  // namespace

// ---------------------------------------------------------------------------
// The leaf dispatcher.

base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> leafDispatcher::Lookup(
    const context::Ptr& ctx, const std::string& suffix) const {
  ctx->VI(1)->Infof("leafDispatcher.Lookup(suffix=%.10s...)", suffix);
  if (!suffix.empty()) return yerror::ErrUnknownSuffix.New(nullptr, suffix);
  return std::make_pair(invoker_, auth_);
}

// ---------------------------------------------------------------------------
// Accepting.

base::Error acceptLoop(const context::Ptr& ctx, flow::Manager& mgr,
                       const std::shared_ptr<const serveState>& state) {
  // A call that blocks for as long as its stream lasts holds up nothing but
  // its own thread of the pool; a flow whose request header has not come
  // holds none. The pool takes only the arriving flows the wait hands it,
  // and its threads end before the wait goes.
  std::shared_ptr<headerWait> arrivals;
  callPool pool(
      state->budget,
      [state, &arrivals](std::shared_ptr<flow::Flow> f) {
        serveArriving(std::static_pointer_cast<arrivingFlow>(std::move(f)), state, *arrivals);
      },
      [state](std::shared_ptr<flow::Flow> f) { refuseFlow(std::move(f), state); });
  arrivals = std::make_shared<headerWait>(pool, state->budget.RequestTimeout);
  // The connections' reading tasks hand their new flows straight to the
  // wait, which costs no thread on the way; what the manager queued before
  // still comes through Accept.
  std::function<void()> endHandOver = ::x::ref::runtime::internal::flow::manager::HandOverFlows(
      mgr, [arrivals](std::shared_ptr<flow::Flow> f) { arrivals->Submit(std::move(f)); });
  base::Error err;
  for (;;) {
    base::Result<std::shared_ptr<flow::Flow>> f = mgr.Accept(ctx);
    if (!f.ok()) {
      ctx->VI(10)->Infof("rpc: Accept failed: %v", f.error());
      err = f.error();
      break;
    }
    arrivals->Submit(std::move(*f));
  }
  if (endHandOver) endHandOver();
  arrivals->Close();
  pool.Close();
  ctx->VI(1)->Infof("rpc: Stopped accepting");
  return err;
}

namespace {

// Reads the flow's first byte within the time allowed for it. A call flow
// keeps that limit until its request header is in; any other flow has it
// lifted.
base::Result<char> readFlowKind(const std::shared_ptr<flow::Flow>& f, const serveState& state) {
  (void)f->SetDeadlineContext(state.ctx, base::Now().Add(state.budget.RequestTimeout));
  char kind = 0;
  flow::IOResult r = f->Read(std::span<char>(&kind, 1));
  if (r.n != 1) return r.err ? r.err : base::UnexpectedEndOfStream();
  if (kind != dataFlow) (void)f->SetDeadlineContext(state.ctx, base::Time());
  return kind;
}

}  // namespace

void serveArriving(std::shared_ptr<arrivingFlow> f, const std::shared_ptr<const serveState>& state,
                   headerWait& arrivals) {
  arrivingFlow::arrival a = f->arrive(*state->types);
  if (a.wait != nullptr) {
    arrivals.Park(std::move(f), std::move(a.wait));
  } else if (a.ended) {
    (void)f->Close();
  } else {
    serveFlow(std::move(f), state);
  }
}

void serveFlow(std::shared_ptr<flow::Flow> f, const std::shared_ptr<const serveState>& state) {
  base::Result<char> kind = readFlowKind(f, *state);
  if (!kind.ok()) {
    state->ctx->VI(1)->Infof("failed to read flow type: %v", kind.error());
    return;
  }
  switch (static_cast<uint8_t>(*kind)) {
    case static_cast<uint8_t>(dataFlow): {
      auto fs = std::make_shared<flowServer>(std::move(f), state);
      if (base::Error err = fs->serve(); err && err != base::EndOfStream()) {
        state->ctx->VI(2)->Infof("Flow.serve failed: %v", err);
      }
      return;
    }
    case static_cast<uint8_t>(typeFlow): {
      if (auto write = state->types->writer(f->Conn()); write) write(f, nullptr);
      return;
    }
    default:
      // Neither answered nor closed: the peer speaks something else.
      return;
  }
}

void refuseFlow(std::shared_ptr<flow::Flow> f, const std::shared_ptr<const serveState>& state) {
  // The refusing thread serves every refusal: each may wait only briefly.
  constexpr base::Duration kRefusalTime = base::Second;
  const CallBudget& b = state->budget;
  (void)f->SetDeadlineContext(state->ctx,
                              base::Now().Add(std::min(kRefusalTime, b.RequestTimeout)));
  char kind = 0;
  flow::IOResult r = f->Read(std::span<char>(&kind, 1));
  if (r.n != 1) {
    (void)f->Close();
    return;
  }
  if (kind == typeFlow) {
    // A connection's one type flow costs no thread once set up, and every
    // call of the connection needs it: it is never refused.
    (void)f->SetDeadlineContext(state->ctx, base::Time());
    if (auto write = state->types->writer(f->Conn()); write) write(f, nullptr);
    return;
  }
  if (kind != dataFlow) return;  // as when served: left alone
  auto bf = ::x::ref::runtime::internal::flow::conn::NewBufferingFlow(state->ctx, f);
  context::Ptr ctx = bf->SetDeadlineContext(state->ctx, base::Now().Add(kRefusalTime));
  base::Result<typeCoders> coders = state->types->get(ctx, f->Conn());
  if (coders.ok()) {
    auto enc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(bf), coders->enc);
    yrpc::Response resp;
    resp.Error = yerror::New(errTooManyCalls, ctx, static_cast<int64_t>(b.MaxCalls),
                             static_cast<int64_t>(b.MaxCallsPerConn));
    resp.EndStreamResults = true;
    (void)enc->Encode(resp);
  }
  (void)bf->Close();
}

// ---------------------------------------------------------------------------
// The flow server.

flowServer::flowServer(std::shared_ptr<flow::Flow> f, std::shared_ptr<const serveState> server)
    : server_(std::move(server)),
      flow_(::x::ref::runtime::internal::flow::conn::NewBufferingFlow(server_->ctx, f)),
      localDischarges_(f->LocalDischarges()),
      remoteDischarges_(f->RemoteDischarges()) {}

flowServer::~flowServer() = default;

::y42::naming::Endpoint flowServer::LocalEndpoint() const { return flow_->LocalEndpoint(); }
::y42::naming::Endpoint flowServer::RemoteEndpoint() const { return flow_->RemoteEndpoint(); }
security::Blessings flowServer::LocalBlessings() const { return flow_->LocalBlessings(); }
security::Blessings flowServer::RemoteBlessings() const { return flow_->RemoteBlessings(); }

std::shared_ptr<security::Principal> flowServer::LocalPrincipal() const {
  return ::y42::GetPrincipal(server_->ctx);
}

std::shared_ptr<const security::Call> flowServer::Security() const {
  return std::shared_ptr<const security::Call>(shared_from_this(), this);
}

base::Error flowServer::serve() {
  processed p = processRequest();
  if (ytrace::SpanPtr span = ytrace::GetSpan(p.ctx); span) span->Finish();

  yrpc::Response resp;
  resp.TraceResponse = ytrace::GetResponse(p.ctx);
  if (resp.TraceResponse.Flags != ytrace::TraceFlags(0) && authorizeYtrace(p.ctx)) {
    resp.TraceResponse = ytrace::Response();
  }
  base::Error ret;
  if (p.err && enc_ == nullptr) {
    // The connection's encoders never came: there is nothing to answer with.
    ret = p.err;
  } else {
    resp.Error = p.err;
    resp.EndStreamResults = true;
    resp.NumPosResults = p.results.size();
    if (base::Error err = enc_->Encode(resp); err) {
      ret = err == base::EndOfStream()
                ? err
                : yerror::New(errResponseEncoding, p.ctx, flow_->LocalEndpoint().String(),
                              flow_->RemoteEndpoint().String(), err);
    } else if (p.err) {
      ret = p.err;
    } else {
      for (size_t i = 0; i < p.results.size(); ++i) {
        ydl::ReflectValue rv = ydl::ReflectValue::ValueOf(p.results[i]);
        if (base::Error err = ydl::WriteReflect(enc_->SchemaEncoder(), rv); err) {
          ret = err == base::EndOfStream()
                    ? err
                    : yerror::New(errResultEncoding, p.ctx, static_cast<uint64_t>(i),
                                  base::Sprintf("%T=%v", p.results[i], p.results[i]), err);
          break;
        }
      }
    }
  }
  // Closing sends what is still buffered together with the close.
  (void)flow_->Close();
  return ret;
}

flowServer::processed flowServer::processRequest() {
  starttime_ = base::Now();
  processed p;
  p.ctx = flow_->SetDeadlineContext(server_->ctx, starttime_.Add(server_->budget.RequestTimeout));

  base::Result<typeCoders> coders = server_->types->get(p.ctx, flow_->Conn());
  if (!coders.ok()) {
    p.err = coders.error();
    return p;
  }
  enc_ = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(flow_), coders->enc);
  dec_ = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(flow_), coders->dec, p.ctx);

  base::Result<yrpc::Request> req = readRPCRequest(p.ctx);
  if (!req.ok()) {
    p.ctx = ytrace::WithNewSpan(p.ctx, base::Sprintf("\"%s\".UNKNOWN", suffix_)).ctx;
    p.err = req.error();
    return p;
  }

  p.ctx = server_->ctx;  // the request has come: its time limit ends
  method_ = req->Method;
  suffix_ = trimLeadingSlashes(req->Suffix);
  if (!req->Language.empty()) p.ctx = ::y42::i18n::WithLangID(p.ctx, req->Language);
  p.ctx = ytrace::WithContinuedTrace(p.ctx, base::Sprintf("\"%s\".%s", suffix_, method_),
                                     req->TraceRequest)
              .ctx;
  p.ctx = flow_->SetDeadlineContext(p.ctx, req->Deadline.Time);
  // Setting the flow's context canceled the one the decoder was made with:
  // a wait for the arguments' types would otherwise end at once.
  dec_->SetContext(p.ctx);

  // Nothing of the arguments is read before the caller is authorized, nor
  // when the call fails before that: the flow closes with the answer, so a
  // caller admitted to nothing cannot make the server read or decode them.
  auto fail = [&](base::Error err) {
    p.err = std::move(err);
    return p;
  };
  if (base::Error err = readGrantedBlessings(p.ctx, *req); err) return fail(err);
  auto found = lookup(p.ctx, suffix_, method_);
  if (!found.ok()) return fail(found.error());
  auto [invoker, auth] = std::move(*found);

  std::string name = hasReservedPrefix(method_) ? method_.substr(2) : method_;
  std::vector<ydl::NewValue> args;
  std::vector<ydl::Value> tags;
  base::Error perr = invoker->Prepare(p.ctx, name, req->NumPosArgs, &args, &tags);
  tags_ = std::move(tags);
  if (perr) return fail(perr);
  if (req->NumPosArgs != args.size()) {
    return fail(newErrBadNumInputArgs(p.ctx, suffix_, method_, req->NumPosArgs, args.size()));
  }
  if (base::Error err = authorize(p.ctx, *this, auth); err) return fail(err);
  for (size_t i = 0; i < args.size(); ++i) {
    if (base::Error err = ydl::ReadReflect(dec_->SchemaDecoder(), args[i].rv()); err) {
      return fail(newErrBadInputArg(p.ctx, suffix_, method_, i, err));
    }
  }
  p.err = invoker->Invoke(p.ctx, *this, name, args, &p.results);
  server_->stats->record(method_, base::Now().Sub(starttime_));
  if (p.err) p.results.clear();
  return p;
}

base::Result<yrpc::Request> flowServer::readRPCRequest(const context::Ptr& ctx) {
  yrpc::Request req;
  if (base::Error err = dec_->Decode(&req); err) {
    return yerror::ErrBadProtocol.New(ctx, newErrBadRequest(ctx, err));
  }
  return req;
}

base::Error flowServer::readGrantedBlessings(const context::Ptr& ctx, const yrpc::Request& req) {
  if (req.GrantedBlessings.IsZero()) return base::Error();
  std::shared_ptr<security::Principal> p = LocalPrincipal();
  // Blessings granted for another key are of no use to this server and
  // would let a caller pass them off as the server's.
  if (p == nullptr || !req.GrantedBlessings.PublicKey()->Equal(*p->PublicKey())) {
    std::string mine = p ? p->PublicKey()->String() : std::string("<nil>");
    return yerror::ErrNoAccess.New(
        ctx,
        yerror::New(errBlessingsNotBound, ctx, req.GrantedBlessings.PublicKey()->String(), mine));
  }
  grantedBlessings_ = req.GrantedBlessings;
  return base::Error();
}

base::Result<std::pair<std::shared_ptr<yrpc::Invoker>, std::shared_ptr<security::Authorizer>>>
flowServer::lookup(const context::Ptr& ctx, const std::string& suffix, const std::string& method) {
  if (hasReservedPrefix(method)) {
    // The reserved methods authorize what they reach themselves.
    return std::make_pair(reservedInvoker(server_->disp, server_->dispReserved),
                          std::const_pointer_cast<security::Authorizer>(security::AllowEveryone()));
  }
  std::shared_ptr<yrpc::Dispatcher> disp;
  if (hasReservedPrefix(suffix)) {
    disp = server_->dispReserved;
  } else if (server_->isLeaf && !suffix.empty()) {
    return yerror::ErrUnknownSuffix.New(ctx, suffix, yerror::New(errUnexpectedSuffix, ctx, suffix));
  } else {
    disp = server_->disp;
  }
  if (disp == nullptr) return yerror::ErrUnknownSuffix.New(ctx, suffix);
  auto found = disp->Lookup(ctx, suffix);
  if (!found.ok()) return found.error();
  if (found->first.Empty()) return yerror::ErrUnknownSuffix.New(ctx, suffix);
  base::Result<std::shared_ptr<yrpc::Invoker>> inv = objectToInvoker(found->first);
  if (!inv.ok()) {
    return yerror::ErrInternal.New(ctx, std::string("invalid received object"), inv.error());
  }
  return std::make_pair(std::move(*inv), std::move(found->second));
}

base::Error flowServer::authorizeYtrace(const context::Ptr& ctx) {
  security::CallParams params;
  params.Copy(*this);
  params.Method = "Trace";
  params.MethodTags = {ydl::ValueOf(access::Debug)};
  params.Suffix = "__debug/ytrace";
  std::shared_ptr<security::Authorizer> auth;
  if (server_->dispReserved) {
    auto found = server_->dispReserved->Lookup(ctx, "__debug/ytrace");
    if (found.ok()) auth = found->second;
  }
  return authorize(ctx, *security::NewCall(std::move(params)), auth);
}

base::Error flowServer::Send(ydl::ReflectValue item) {
  if (base::Error err = enc_->Encode(yrpc::Response()); err) return err;
  if (base::Error err = ydl::WriteReflect(enc_->SchemaEncoder(), item); err) return err;
  return flow_->Flush();
}

base::Error flowServer::Recv(ydl::ReflectValue item) {
  if (endStreamArgs_) return base::EndOfStream();
  yrpc::Request req;
  if (base::Error err = dec_->Decode(&req); err) return err;
  if (req.EndStreamArgs) {
    endStreamArgs_ = true;
    return base::EndOfStream();
  }
  return ydl::ReadReflect(dec_->SchemaDecoder(), item);
}

}  // namespace x::ref::runtime::internal::rpc
