// The routines the namespace client's operations share (internal).
#ifndef X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_COMMON_H_
#define X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_COMMON_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "y42/context/context.h"
#include "y42/naming/glob_reply.h"
#include "y42/naming/namespace_opt.h"
#include "y42/rpc/call_model.h"
#include "y42/security/blessing_pattern.h"

namespace x::ref::runtime::internal::naming::namespace_ {

// Every name has an address part; the empty list is rooted.
bool rooted(const std::vector<std::string>& names);

// The error says the server asked is no mount table: it lacks the method or
// the object, takes other arguments, or sent a reply that does not decode.
bool notAnMT(const base::Error& err);

// The context limited to 30 seconds when it has no deadline, and the
// function that releases the limit.
std::pair<y42::context::Ptr, y42::context::CancelFunc> withTimeout(const y42::context::Ptr& ctx);

// The namespace options that are call options, in order, a
// NameResolutionAuthorizer turned into a ServerAuthorizer with the same
// authorizer; the mount-flag options are left out.
y42::rpc::CallOpts getCallOpts(const y42::naming::NamespaceOpts& opts);

// The call options for calls to the server a name's blessing pattern
// speaks for: its ServerAuthorizer (or a new one, appended) also requires
// the server's blessings to match the pattern. An empty pattern changes
// nothing.
y42::rpc::CallOpts withServerPattern(y42::rpc::CallOpts opts,
                                     const y42::security::BlessingPattern& pattern);

// The RPC client of the context; an error when there is none.
base::Result<std::shared_ptr<y42::rpc::Client>> clientOf(const y42::context::Ptr& ctx);

// The name is not rooted and its first element parses as an endpoint.
bool hasEndpointPrefix(const std::string& name);

// A mount entry for the verbose log: "{name [server ...] mt leaf}".
std::string entryText(const y42::naming::MountEntry& e);

// Writes an informational line when the context's logger has the verbosity
// level.
void logV(const y42::context::Ptr& ctx, int level, std::string_view format, const auto&... args) {
  if (ctx != nullptr && ctx->V(level)) ctx->Infof(format, args...);
}

}  // namespace x::ref::runtime::internal::naming::namespace_

#endif  // X_REF_RUNTIME_INTERNAL_NAMING_NAMESPACE_COMMON_H_
