/*
 * Answers signature and glob requests about the objects behind a server's two dispatchers, and
 * supplies the conversion to invokers and the authorization that they rest on. reservedInvoker
 * builds an invoker over a record holding both dispatchers, then gives the record a weak reference
 * back to it, which must be in place before the record is asked for the framework's own
 * signatures. A glob request becomes a queue of nodes, which are looked up, authorized and turned
 * into invokers; a node then answers for its whole subtree or has its matching children queued.
 * Replies go out on the original call's stream through thin wrappers that change the suffix or the
 * method tags an authorizer sees.
 */
#include "x/ref/runtime/internal/rpc/reserved.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/fmt.h"
#include "x/ref/lib/apilog/apilog.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/naming.h"
#include "y42/rpc/invoker.h"
#include "y42/rpc/reflect_impl.h"
#include "y42/rpc/reserved/errors.h"
#include "y42/security/access/types.h"
#include "y42/security/authorizer.h"
#include "y42/security/call.h"
#include "y42/ydl/convert.h"
#include "y42/ydlroot/signature/signature.h"

namespace x::ref::runtime::internal::rpc {

namespace yrpc = ::y42::rpc;
namespace security = ::y42::security;
namespace access = ::y42::security::access;
namespace naming = ::y42::naming;
namespace glob = ::y42::glob;
namespace ydl = ::y42::ydl;
namespace sig = ::y42::ydlroot::signature;
namespace reserved = ::y42::rpc::reserved;
namespace apilog = ::x::ref::lib::apilog;

namespace {

// The reason that authorize wraps in its NoAccess error when the call has no local principal, so
// this case reaches the caller in the same form as an authorizer's refusal.
const base::SingletonError kNoPrincipal{"the server has no principal"};

// Looks at the start of the string only: "__debug/x" and "__" itself match, while "a/__b" and "_a"
// do not.
bool HasReservedPrefix(std::string_view s) { return s.starts_with(kReservedPrefix); }

// ---------------------------------------------------------------------------
// Derived calls: a call seen with another suffix or other method tags, every
// other operation the wrapped call's. They hold the wrapped call by
// reference: they live within the call they wrap.

// A security call with its own suffix and method tags. The wrapped call may
// be absent (a server call that offers no security view); it then has no
// principal, and authorize refuses it.
class derivedSecurityCall final : public security::Call {
 public:
  derivedSecurityCall(std::shared_ptr<const security::Call> call, std::string suffix,
                      std::vector<ydl::Value> tags)
      : call_(std::move(call)), suffix_(std::move(suffix)), tags_(std::move(tags)) {}

  security::Blessings LocalBlessings() const override {
    return call_ ? call_->LocalBlessings() : security::Blessings();
  }
  const security::DischargeMap& LocalDischarges() const override {
    return call_ ? call_->LocalDischarges() : kNoDischarges;
  }
  naming::Endpoint LocalEndpoint() const override {
    return call_ ? call_->LocalEndpoint() : naming::Endpoint();
  }
  std::shared_ptr<security::Principal> LocalPrincipal() const override {
    return call_ ? call_->LocalPrincipal() : nullptr;
  }
  std::string Method() const override { return call_ ? call_->Method() : std::string(); }
  // Returns the replacement tags, not the wrapped call's; this is how an authorizer comes to judge
  // a glob or signature request by Resolve or Debug. The reference is good only while this object
  // lives.
  const std::vector<ydl::Value>& MethodTags() const override {
    auto done = apilog::LogCall(nullptr);
    done(nullptr, tags_);
    return tags_;
  }
  security::Blessings RemoteBlessings() const override {
    return call_ ? call_->RemoteBlessings() : security::Blessings();
  }
  const security::DischargeMap& RemoteDischarges() const override {
    return call_ ? call_->RemoteDischarges() : kNoDischarges;
  }
  naming::Endpoint RemoteEndpoint() const override {
    return call_ ? call_->RemoteEndpoint() : naming::Endpoint();
  }
  std::string Suffix() const override {
    auto done = apilog::LogCall(nullptr);
    done(nullptr, suffix_);
    return suffix_;
  }
  base::Time Timestamp() const override { return call_ ? call_->Timestamp() : base::Time(); }

 private:
  // The discharge getters return a reference, so an absent call needs a map that outlasts the
  // getter; a temporary built in the return expression would leave the reference dangling.
  static inline const security::DischargeMap kNoDischarges;

  const std::shared_ptr<const security::Call> call_;
  const std::string suffix_;
  const std::vector<ydl::Value> tags_;
};

std::shared_ptr<const security::Call> securityCallWithSuffix(
    std::shared_ptr<const security::Call> call, std::string suffix) {
  // The tags are copied out before the next line moves `call` away. Keeping them matters to the
  // walker, which sets the tag once and then derives one call per node from the tagged one: each
  // node's call still carries that tag.
  std::vector<ydl::Value> tags = call ? call->MethodTags() : std::vector<ydl::Value>();
  return std::make_shared<derivedSecurityCall>(std::move(call), std::move(suffix), std::move(tags));
}

std::shared_ptr<const security::Call> securityCallWithMethodTags(
    std::shared_ptr<const security::Call> call, std::vector<ydl::Value> tags) {
  // The mirror image of securityCallWithSuffix: the suffix is kept and the tags are replaced. It
  // too must be read before `call` is moved from.
  std::string suffix = call ? call->Suffix() : std::string();
  return std::make_shared<derivedSecurityCall>(std::move(call), std::move(suffix), std::move(tags));
}

// Presents one stream call under another suffix and security view, while Recv and Send go straight
// to the wrapped call, so that items sent on a derived call still reach the original client.
// Wrappers can be stacked: the walker's per-node call wraps the tagged call, which wraps the
// server's.
class derivedServerCall final : public yrpc::StreamServerCall {
 public:
  derivedServerCall(yrpc::StreamServerCall& call, std::string suffix,
                    std::shared_ptr<const security::Call> sec)
      : call_(call), suffix_(std::move(suffix)), security_(std::move(sec)) {}

  security::Blessings GrantedBlessings() const override { return call_.GrantedBlessings(); }
  naming::Endpoint LocalEndpoint() const override { return call_.LocalEndpoint(); }
  naming::Endpoint RemoteEndpoint() const override { return call_.RemoteEndpoint(); }
  std::shared_ptr<const security::Call> Security() const override {
    auto done = apilog::LogCall(nullptr);
    done(nullptr);
    return security_;
  }
  std::shared_ptr<yrpc::Server> Server() const override { return call_.Server(); }
  std::string Suffix() const override {
    auto done = apilog::LogCall(nullptr);
    done(nullptr, suffix_);
    return suffix_;
  }
  base::Error Recv(ydl::ReflectValue item) override { return call_.Recv(item); }
  base::Error Send(ydl::ReflectValue item) override { return call_.Send(item); }

 private:
  // A plain reference, so the wrapped call must outlive this one. In the walker the tagged call is
  // a local of Glob and the node's call a local of one loop pass, which gives the right order of
  // destruction.
  yrpc::StreamServerCall& call_;
  const std::string suffix_;
  const std::shared_ptr<const security::Call> security_;
};

derivedServerCall callWithSuffix(yrpc::StreamServerCall& call, std::string suffix) {
  // The suffix is copied into the security view first and moved into the server call afterwards,
  // so both views of the call report the same suffix.
  auto sec = securityCallWithSuffix(call.Security(), suffix);
  return derivedServerCall(call, std::move(suffix), std::move(sec));
}

derivedServerCall callWithMethodTags(yrpc::StreamServerCall& call, std::vector<ydl::Value> tags) {
  // Tags exist only on the security view, so the server call keeps its suffix and just receives a
  // new security call.
  return derivedServerCall(call, call.Suffix(),
                           securityCallWithMethodTags(call.Security(), std::move(tags)));
}

// The call of a node's Glob__ or GlobChildren__: the node's call, whose
// send stream is a function of the walker's.
template <typename Base, typename Reply>
class globCall final : public Base, public Base::Sender {
 public:
  // Both the call and whatever `send` captures are borrowed: the walker passes lambdas that
  // capture its locals by reference. The object is therefore good only until the globber method it
  // is passed to returns, and a globber must not keep it for later.
  globCall(const yrpc::ServerCall& call, std::function<base::Error(const Reply&)> send)
      : call_(call), send_(std::move(send)) {}

  security::Blessings GrantedBlessings() const override { return call_.GrantedBlessings(); }
  naming::Endpoint LocalEndpoint() const override { return call_.LocalEndpoint(); }
  naming::Endpoint RemoteEndpoint() const override { return call_.RemoteEndpoint(); }
  std::shared_ptr<const security::Call> Security() const override { return call_.Security(); }
  std::shared_ptr<yrpc::Server> Server() const override { return call_.Server(); }
  std::string Suffix() const override { return call_.Suffix(); }
  // The object is its own sender, so what a globber sends on the stream arrives in Send below and
  // from there in the walker's function.
  typename Base::Sender& SendStream() override { return *this; }
  base::Error Send(const Reply& reply) override { return send_(reply); }

 private:
  const yrpc::ServerCall& call_;
  const std::function<base::Error(const Reply&)> send_;
};
using globServerCall = globCall<yrpc::GlobServerCall, naming::GlobReply>;
using globChildrenServerCall = globCall<yrpc::GlobChildrenServerCall, naming::GlobChildrenReply>;

// Sends a reply on a call; the walker does not look at the result.
base::Error sendReply(yrpc::StreamServerCall& call, naming::GlobReply reply) {
  // When the reply comes from a globber, the walker's send function hands this result back to it,
  // so the globber can see that the stream has failed.
  return call.Send(ydl::ReflectValue::Of(reply));
}
// Reports one node as a mount entry. A failed send is dropped here and does not end the walk; the
// loop in Glob stops on the state of the context instead.
void sendEntry(yrpc::StreamServerCall& call, std::string name, bool isLeaf) {
  naming::MountEntry e;
  e.Name = std::move(name);
  e.IsLeaf = isLeaf;
  (void)sendReply(call, naming::GlobReplyEntry{std::move(e)});
}
void sendError(yrpc::StreamServerCall& call, std::string name, base::Error err) {
  (void)sendReply(call, naming::GlobReplyError{naming::GlobError{std::move(name), std::move(err)}});
}

// ---------------------------------------------------------------------------
// The glob walker.

// One node waiting in the walker's queue.
struct gState {
  std::string name;  // relative to the receiver; empty for the receiver
  glob::Glob glob;   // what is still to be matched below the node
  int depth = 0;     // levels descended through the recursive tail
};

// The walker for one glob request. The struct itself does not change during a walk: the queue and
// the omitted flag are locals of Glob, and node names are kept relative to `receiver`.
struct globInternal {
  std::shared_ptr<const yrpc::Dispatcher> dispNormal;
  std::shared_ptr<const yrpc::Dispatcher> dispReserved;
  std::string receiver;

  base::Error Glob(const context::Ptr& ctx, yrpc::StreamServerCall& call,
                   const std::string& pattern) const;

 private:
  // Hands a node to its AllGlobber, which answers for everything below it.
  void allGlob(const context::Ptr& ctx, derivedServerCall& call, const gState& node,
               yrpc::AllGlobber& globber) const;
  // Lists a node's children through its ChildrenGlobber, queueing those
  // that match.
  void childrenGlob(const context::Ptr& ctx, derivedServerCall& call, const gState& node,
                    yrpc::ChildrenGlobber& globber, std::deque<gState>* queue) const;
};

// Returns an error only when the walk cannot start, because of a bad pattern or no dispatcher.
// Once it has started, a node's failure is sent as an item under that node's name and the walk
// goes on with the next node.
base::Error globInternal::Glob(const context::Ptr& ctx, yrpc::StreamServerCall& call,
                               const std::string& pattern) const {
  ctx->VI(3)->Infof("rpc Glob: Incoming request: %q.Glob(%q)", receiver, pattern);
  base::Result<glob::Glob> g = glob::Parse(pattern);
  if (!g.ok()) return g.error();
  bool useReserved =
      HasReservedPrefix(receiver) || (receiver.empty() && HasReservedPrefix(pattern));
  const std::shared_ptr<const yrpc::Dispatcher>& disp = useReserved ? dispReserved : dispNormal;
  const access::Tag& tag = useReserved ? access::Debug : access::Resolve;
  if (disp == nullptr) return reserved::NewErrGlobNotImplemented(ctx);
  // The authorizers of the nodes must judge whether the caller may resolve or debug them, so the
  // tag replaces those that came with the incoming call.
  derivedServerCall tagged = callWithMethodTags(call, {ydl::ValueOf(tag)});

  std::deque<gState> queue;
  queue.push_back(gState{"", *g, 0});
  bool someMatchesOmitted = false;
  while (!queue.empty()) {
    // When the context has ended the walk stops without an error, the nodes still queued are
    // dropped, and the closing notice about omitted matches is not sent.
    if (context::Err(ctx)) return base::Error();
    // Moved out of the queue before the pop, since childrenGlob appends to the same queue while it
    // still reads this node.
    gState node = std::move(queue.front());
    queue.pop_front();
    // Lookup and authorization need the full name, while replies carry the name relative to the
    // receiver. With receiver "a" and node "b/c" the suffix is "a/b/c", but the client is told
    // "b/c".
    derivedServerCall nodeCall = callWithSuffix(tagged, naming::Join(receiver, node.name));
    const std::string suffix = nodeCall.Suffix();
    // Depth 10 is still served, and a node at depth 11 gets the error instead of a lookup. This
    // bounds a recursive pattern over a tree that never ends, for instance one whose objects list
    // themselves as children.
    if (node.depth > kMaxGlobRecursionDepth) {
      ctx->Errorf("rpc Glob: exceeded recursion limit (%d): %q", kMaxGlobRecursionDepth, suffix);
      sendError(nodeCall, node.name, reserved::NewErrGlobMaxRecursionReached(ctx));
      continue;
    }
    auto found = disp->Lookup(ctx, suffix);
    if (!found.ok()) {
      ctx->VI(3)->Infof("rpc Glob: Lookup failed for %q: %v", suffix, found.error());
      sendError(nodeCall, node.name, yerror::Convert(yerror::ErrNoExist, ctx, found.error()));
      continue;
    }
    auto& [obj, auth] = *found;
    if (obj.Empty()) {
      ctx->VI(3)->Infof("rpc Glob: object not found for %q", suffix);
      sendError(nodeCall, node.name, yerror::ErrNoExist.New(ctx, std::string("nil object")));
      continue;
    }
    // A refused node is not named to the client, since an error under its name would disclose that
    // it exists. Only the flag is set, and because the node is dropped here its children are never
    // listed either.
    if (base::Error err = authorize(ctx, *nodeCall.Security(), auth)) {
      someMatchesOmitted = true;
      ctx->VI(3)->Infof("rpc Glob: client is not authorized for %q: %v", suffix, err);
      continue;
    }
    auto inv = objectToInvoker(obj);
    if (!inv.ok()) {
      ctx->VI(3)->Infof("rpc Glob: object for %q cannot be converted to invoker: %v", suffix,
                        inv.error());
      sendError(nodeCall, node.name, yerror::Convert(yerror::ErrInternal, ctx, inv.error()));
      continue;
    }
    std::shared_ptr<yrpc::GlobState> gs = (*inv)->Globber();
    // An object without a globber has nothing to list below it. If the pattern is used up here,
    // the node is itself a match and is reported as a leaf; if elements remain, they cannot be
    // matched and the client gets an error for this name.
    if (gs == nullptr || (gs->AllGlobber == nullptr && gs->ChildrenGlobber == nullptr)) {
      if (node.glob.Len() == 0) {
        sendEntry(nodeCall, node.name, /*isLeaf=*/true);
      } else {
        sendError(nodeCall, node.name, reserved::NewErrGlobNotImplemented(ctx));
      }
      continue;
    }
    // AllGlobber wins when an object offers both. Its subtree is then not queued, so the lookups,
    // authorizers and depth limit of this loop do not apply to what lies below the node.
    if (gs->AllGlobber != nullptr) {
      allGlob(ctx, nodeCall, node, *gs->AllGlobber);
    } else {
      childrenGlob(ctx, nodeCall, node, *gs->ChildrenGlobber, &queue);
    }
  }
  // Sent once, under the empty name, however many nodes were refused, so it tells neither which
  // names are missing nor how many.
  if (someMatchesOmitted) sendError(tagged, "", reserved::NewErrGlobMatchesOmitted(ctx));
  return base::Error();
}

// Passes the unmatched rest of the pattern to the object and relays its replies as they come,
// rewriting their names. Nothing is buffered, so replies sent before a failure stay sent and the
// failure follows as one more item.
void globInternal::allGlob(const context::Ptr& ctx, derivedServerCall& call, const gState& node,
                           yrpc::AllGlobber& globber) const {
  const std::string suffix = call.Suffix();
  ctx->VI(3)->Infof("rpc Glob: %q implements AllGlobber", suffix);
  globServerCall gcall(call, [&](const naming::GlobReply& reply) -> base::Error {
    // The error tells the globber that nobody is listening any more, so that a long listing can
    // end early.
    if (context::Err(ctx)) return yerror::ErrAborted.New(ctx);
    // The reply arrives const and its name must change, hence the copy. The globber names things
    // relative to its own node: for the node "a" its "b/c" goes out as "a/b/c". Errors are renamed
    // in the same way.
    naming::GlobReply out = reply;
    if (auto* e = out.Get<naming::GlobReplyEntry>()) {
      e->Value.Name = naming::Join(node.name, e->Value.Name);
    } else if (auto* e = out.Get<naming::GlobReplyError>()) {
      e->Value.Name = naming::Join(node.name, e->Value.Name);
    } else {
      // A reply that is neither an entry nor an error is skipped, and the globber is told that the
      // send succeeded.
      return base::Error();
    }
    return sendReply(call, std::move(out));
  });
  if (base::Error err = globber.Glob__(ctx, gcall, &node.glob)) {
    ctx->VI(3)->Infof("rpc Glob: %q.Glob(%q) failed: %v", suffix, node.glob.String(), err);
    sendError(call, node.name, yerror::Convert(yerror::ErrInternal, ctx, err));
  }
}

void globInternal::childrenGlob(const context::Ptr& ctx, derivedServerCall& call,
                                const gState& node, yrpc::ChildrenGlobber& globber,
                                std::deque<gState>* queue) const {
  ctx->VI(3)->Infof("rpc Glob: %q implements ChildrenGlobber", call.Suffix());
  int depth = node.depth;
  // With no element left the node is itself a match, and an inner one, so it is reported before
  // its children. Without a recursive tail the work ends here and the globber is not called.
  if (node.glob.Len() == 0) {
    sendEntry(call, node.name, /*isLeaf=*/false);
    if (!node.glob.Recursive()) return;
    // Only steps through the recursive tail count towards the limit. A pattern with twelve fixed
    // elements thus reaches its twelfth level at depth 0, and counting starts below the first node
    // where the fixed elements are used up.
    ++depth;
  }
  const glob::Element matcher = node.glob.Head();
  const glob::Glob tail = node.glob.Tail();
  globChildrenServerCall gcall(call, [&](const naming::GlobChildrenReply& reply) -> base::Error {
    if (context::Err(ctx)) return yerror::ErrAborted.New(ctx);
    if (const auto* n = reply.Get<naming::GlobChildrenReplyName>()) {
      const std::string& child = n->Value;
      // A child must be exactly one level down. A name such as "b/c" would jump over "b", whose
      // authorizer would then not be asked, and an empty name adds no level at all.
      if (child.empty() || child.find('/') != std::string::npos) {
        return yerror::ErrBadArg.New(ctx, base::Sprintf("invalid child name: %q", child));
      }
      // The globber is given the matcher but may ignore it, so the match is checked again. The
      // error goes back to the globber and reaches the client only if the globber returns it from
      // GlobChildren__.
      if (!matcher.Match(child)) {
        return yerror::ErrBadArg.New(ctx, base::Sprintf("child name does not match: %q", child));
      }
      // The child is only queued here. Its lookup, its authorization and any entry for it wait
      // until Glob takes it from the queue, so a globber may list children that the caller turns
      // out not to be allowed to see.
      queue->push_back(gState{naming::Join(node.name, child), tail, depth});
      return base::Error();
    }
    if (const auto* e = reply.Get<naming::GlobChildrenReplyError>()) {
      naming::GlobError out = e->Value;
      out.Name = naming::Join(node.name, out.Name);
      return sendReply(call, naming::GlobReplyError{std::move(out)});
    }
    return base::Error();
  });
  // A failure is reported under the parent's name. Children queued before it are kept and are
  // still walked.
  if (base::Error err = globber.GlobChildren__(ctx, gcall, &matcher)) {
    sendError(call, node.name, yerror::Convert(yerror::ErrInternal, ctx, err));
  }
}

// ---------------------------------------------------------------------------
// The reserved methods.

std::vector<yrpc::InterfaceDesc> reservedDescription() {
  yrpc::InterfaceDesc d;
  d.Name = "__Reserved";
  d.Doc =
      "Reserved methods implemented by the RPC framework.  Each method name is prefixed with a "
      "double underscore \"__\".";
  auto method = [](std::string name, std::string doc, std::vector<yrpc::ArgDesc> in,
                   std::vector<yrpc::ArgDesc> out) {
    yrpc::MethodDesc m;
    m.Name = std::move(name);
    m.Doc = std::move(doc);
    m.InArgs = std::move(in);
    m.OutArgs = std::move(out);
    return m;
  };
  // The names stand without "__", as in YRPC_OPERATIONS below, because the server strips the
  // prefix before it calls the invoker. Signature puts it back for the client.
  d.Methods = {
      method("Glob", "Glob returns all entries matching the pattern.", {{"pattern", ""}}, {}),
      method("MethodSignature", "MethodSignature returns the signature for the given method.",
             {{"method", "Method name whose signature will be returned."}},
             {{"", "Method signature for the given method."}}),
      method("Signature", "Signature returns all interface signatures implemented by the object.",
             {}, {{"", "All interface signatures implemented by the object."}}),
  };
  return {d};
}

class reservedMethods final : public yrpc::Describer {
 public:
  reservedMethods(std::shared_ptr<const yrpc::Dispatcher> dispNormal,
                  std::shared_ptr<const yrpc::Dispatcher> dispReserved)
      : dispNormal_(std::move(dispNormal)), dispReserved_(std::move(dispReserved)) {}

  // Set once, right after the invoker over this record is made; a weak
  // reference, since the invoker holds the record.
  void setSelfInvoker(const std::shared_ptr<yrpc::Invoker>& inv) { selfInvoker_ = inv; }

  std::vector<yrpc::InterfaceDesc> Describe__() const override {
    auto done = apilog::LogCall(nullptr);
    done(nullptr);
    return reservedDescription();
  }

  // Joins the signatures of the named object with those of the reserved methods. The object comes
  // first and must pass its authorizer, so a refused caller gets the error alone and not even the
  // reserved part.
  base::Result<std::vector<sig::Interface>> Signature(const context::Ptr& ctx,
                                                      const yrpc::ServerCall& call) {
    const std::string suffix = call.Suffix();
    auto inv =
        lookupAndAuthorize(ctx, call, [&] { return yerror::ErrUnknownSuffix.New(ctx, suffix); });
    if (!inv.ok()) return inv.error();
    auto ifaces = (*inv)->Signature(ctx, call);
    if (!ifaces.ok()) return ifaces.error();
    auto self = self_();
    // This is the Signature of the invoker built over this record, which describes the reserved
    // methods, and not a call back into this method.
    auto own = self->Signature(ctx, call);
    if (!own.ok()) return own.error();
    for (sig::Interface& i : *own) {
      // Clients call these methods by their prefixed names, so "Glob" is shown as "__Glob". The
      // interface's own name, "__Reserved", is left as it is.
      for (sig::Method& m : i.Methods) m.Name = kReservedPrefix + m.Name;
    }
    std::vector<sig::Interface> all = std::move(*ifaces);
    for (sig::Interface& i : *own) all.push_back(std::move(i));
    return sig::CleanInterfaces(all);
  }

  base::Result<sig::Method> MethodSignature(const context::Ptr& ctx, const yrpc::ServerCall& call,
                                            const std::string& method) {
    // A reserved method is the same on every object, so it is described without any lookup or
    // authorization: "__Glob" is cut to "Glob" and asked of the record's own invoker. Other names
    // go to the object that the suffix names.
    if (HasReservedPrefix(method)) {
      // The string_view gives the prefix's length as 2; sizeof on the array would count the
      // terminating zero and cut one character too many.
      return self_()->MethodSignature(ctx, call,
                                      method.substr(std::string_view(kReservedPrefix).size()));
    }
    // The error for a missing object names "__MethodSignature" and not the method asked about,
    // whereas Signature reports an unknown suffix in the same situation.
    auto inv = lookupAndAuthorize(
        ctx, call, [&] { return yerror::ErrUnknownMethod.New(ctx, "__MethodSignature"); });
    if (!inv.ok()) return inv.error();
    return (*inv)->MethodSignature(ctx, call, method);
  }

  base::Error Glob(const context::Ptr& ctx, yrpc::StreamServerCall& call,
                   const std::string& pattern) {
    // The walker is built anew for each request, with the call's suffix as the root of the walk.
    globInternal g{dispNormal_, dispReserved_, call.Suffix()};
    return g.Glob(ctx, call, pattern);
  }

  YRPC_OPERATIONS(reservedMethods, Glob, MethodSignature, Signature)

 private:
  std::shared_ptr<yrpc::Invoker> self_() const {
    std::shared_ptr<yrpc::Invoker> inv = selfInvoker_.lock();
    // The invoker that runs a method of this record is alive while it runs.
    if (inv == nullptr) base::Fatal("rpc: reserved methods used without their invoker");
    return inv;
  }

  // The invoker of the object the call's suffix names, once the object's
  // own authorizer has admitted the caller with the tag the glob walker
  // uses. `missing` makes the error for no dispatcher or no object.
  base::Result<std::shared_ptr<yrpc::Invoker>> lookupAndAuthorize(
      const context::Ptr& ctx, const yrpc::ServerCall& call,
      const std::function<base::Error()>& missing) const {
    const std::string suffix = call.Suffix();
    // There is no pattern here, so the suffix alone picks the dispatcher, and with it the tag
    // below.
    const bool useReserved = HasReservedPrefix(suffix);
    const auto& disp = useReserved ? dispReserved_ : dispNormal_;
    if (disp == nullptr) return missing();
    auto found = disp->Lookup(ctx, suffix);
    if (!found.ok()) return found.error();
    auto& [obj, auth] = *found;
    // Checked before authorization, since a lookup without an object leaves nothing to protect;
    // the caller gets the same answer as when there is no dispatcher.
    if (obj.Empty()) return missing();
    const access::Tag& tag = useReserved ? access::Debug : access::Resolve;
    // The authorizer sees the tag in place of the request's own method tags. Without this, the
    // signature methods and the glob walker could give one caller different answers for the same
    // object.
    auto sec = securityCallWithMethodTags(call.Security(), {ydl::ValueOf(tag)});
    if (base::Error err = authorize(ctx, *sec, auth)) return err;
    return objectToInvoker(obj);
  }

  const std::shared_ptr<const yrpc::Dispatcher> dispNormal_;
  const std::shared_ptr<const yrpc::Dispatcher> dispReserved_;
  // A shared pointer here would form a cycle with the invoker, which holds this record, and
  // neither would ever be freed.
  std::weak_ptr<yrpc::Invoker> selfInvoker_;
};
YRPC_DEFINE_OPERATIONS(reservedMethods);

}  // namespace

std::shared_ptr<yrpc::Invoker> reservedInvoker(
    std::shared_ptr<const yrpc::Dispatcher> dispNormal,
    std::shared_ptr<const yrpc::Dispatcher> dispReserved) {
  auto m = std::make_shared<reservedMethods>(std::move(dispNormal), std::move(dispReserved));
  // The returned invoker is what keeps the record alive once `m` goes out of scope. The back
  // reference can be set only after the invoker exists, and must be set before the invoker is
  // handed out, or self_ would end the process.
  std::shared_ptr<yrpc::Invoker> inv = yrpc::ReflectInvokerOrDie(yrpc::ObjectOf(m));
  m->setSelfInvoker(inv);
  return inv;
}

base::Result<std::shared_ptr<yrpc::Invoker>> objectToInvoker(const yrpc::Object& obj) {
  if (obj.Empty()) return errNilObject.New(nullptr);
  // An invoker supplied by the object takes precedence, so reflection is used only for plain
  // objects, and its failure is passed on to the caller.
  if (obj.Invoker != nullptr) return obj.Invoker;
  return yrpc::ReflectInvoker(obj);
}

// An empty error means that the caller is admitted. Each refusal takes one form, NoAccess around a
// reason with the suffix and method, and since the walker passes the node's derived call, the
// suffix is the node's full name.
base::Error authorize(const context::Ptr& ctx, const security::Call& call,
                      std::shared_ptr<const security::Authorizer> auth) {
  base::Error refusal;
  // Tested before an authorizer is chosen, so that even an authorizer that admits everyone cannot
  // let through a call that has no local principal.
  if (call.LocalPrincipal() == nullptr) {
    refusal = kNoPrincipal();
  } else {
    if (auth == nullptr) auth = security::DefaultAuthorizer();
    refusal = auth->Authorize(ctx, call);
  }
  if (!refusal) return base::Error();
  return yerror::ErrNoAccess.New(ctx, newErrBadAuth(ctx, call.Suffix(), call.Method(), refusal));
}

}  // namespace x::ref::runtime::internal::rpc
