// The debug dispatcher: maps the names of the debug object tree, below the
// reserved name "__debug", to the process's diagnostic services. Every
// server the runtime makes looks up its reserved names here.
//
//   __debug                  lists logs, perfscope, stats, ytrace
//   __debug/logs[/<name>]    the log reader, for <name>
//   __debug/perfscope[/...]  the profiling service (the rest is ignored)
//   __debug/stats[/<name>]   the statistics service, for <name>
//   __debug/ytrace[/...]     the trace service (the rest is ignored)
//
//   auto d = debuglib::NewDispatcher(securityflag::NewAuthorizerOrDie());
//   auto found = d->Lookup(ctx, "__debug/stats/system/pid");
//
// Every lookup makes new objects; the dispatcher holds only its authorizer,
// which never changes, so lookups from many threads need no lock.
#ifndef X_REF_SERVICES_DEBUG_DEBUGLIB_DISPATCHER_H_
#define X_REF_SERVICES_DEBUG_DEBUGLIB_DISPATCHER_H_

#include <memory>

#include "y42/rpc/call_model.h"

namespace x::ref::services::debug::debuglib {

// The dispatcher of the debug tree; every object it returns comes with
// `auth` (which may be null: the server then applies its default
// authorization). Names outside "__debug" get neither object nor authorizer.
std::shared_ptr<y42::rpc::Dispatcher> NewDispatcher(
    std::shared_ptr<y42::security::Authorizer> auth);

// Starts the modules the debug services use (their errors, types and
// interface tables); idempotent.
void Init();

}  // namespace x::ref::services::debug::debuglib

#endif  // X_REF_SERVICES_DEBUG_DEBUGLIB_DISPATCHER_H_
