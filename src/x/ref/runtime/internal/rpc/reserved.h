// The reserved methods that every server answers on every name it serves,
// whatever its dispatcher returns: "__Signature", "__MethodSignature" and
// "__Glob", and the pieces of serving a call that they share with the
// server.
//
//   // The server's lookup of a call whose method begins with "__":
//   std::shared_ptr<y42::rpc::Invoker> inv = reservedInvoker(disp, dispReserved);
//   // ...Prepare(ctx, "Glob", n, ...) (the server removes the "__"), then
//   // authorize(ctx, call, AllowEveryone()), then Invoke.
//
// The reserved invoker authorizes what it reveals itself, node by node, with
// the authorizer each node's lookup returns: the glob walker with the access
// tag "Resolve" ("Debug" in the reserved-name dispatcher), and "__Signature"
// and "__MethodSignature" the same way for the one object they describe. So
// the server lets every caller reach it (AllowEveryone), and a caller learns
// nothing of an object its authorizer would refuse to resolve.
//
// The glob walker walks the server's own tree breadth-first from the call's
// suffix, in the task that serves the call: it asks each node's
// AllGlobber or ChildrenGlobber, reports the nodes where the pattern is used
// up as mount entries, and errors as GlobReplyError items; a node its
// authorizer refuses is left out, with one GlobMatchesOmitted error at the
// end. It descends at most 10 levels through a recursive pattern's tail.
//
// Thread safety: a reserved invoker serves one call and is used by the task
// that serves it; objectToInvoker and authorize may be called from any
// thread.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_RESERVED_H_
#define X_REF_RUNTIME_INTERNAL_RPC_RESERVED_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/call_model.h"

namespace x::ref::runtime::internal::rpc {

// The prefix of reserved methods and of reserved-name suffixes.
inline constexpr char kReservedPrefix[] = "__";

// How many levels the glob walker descends through a recursive tail.
inline constexpr int kMaxGlobRecursionDepth = 10;

// The invoker of one reserved call, over the server's dispatcher and its
// reserved-name dispatcher (nullptr when the server has none). It serves the
// methods "Signature", "MethodSignature" and "Glob" (the reserved names
// without their "__") and describes them as the interface "__Reserved".
std::shared_ptr<::y42::rpc::Invoker> reservedInvoker(
    std::shared_ptr<const ::y42::rpc::Dispatcher> dispNormal,
    std::shared_ptr<const ::y42::rpc::Dispatcher> dispReserved);

// The invoker of a looked-up object: the object's own when it is an invoker,
// else a reflection invoker over it; no object fails with errNilObject.
base::Result<std::shared_ptr<::y42::rpc::Invoker>> objectToInvoker(const ::y42::rpc::Object& obj);

// Authorizes a call with `auth`, or with the default authorizer when it is
// nullptr. A refusal is NoAccess wrapping badAuth (the call's suffix and
// method, the authorizer's reason). A call without a local principal is
// refused the same way: with no principal there is nothing to check the
// caller against, and admitting it would skip every check.
base::Error authorize(const ::y42::context::Ptr& ctx, const ::y42::security::Call& call,
                      std::shared_ptr<const ::y42::security::Authorizer> auth);

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_RESERVED_H_
