// The trace interface: read one collected request trace by its id, or all
// of them. The debug tree serves it below "__debug/ytrace"
// (x/ref/services/internal/ytracelib).
#ifndef Y42_SERVICES_YTRACE_STORE_H_
#define Y42_SERVICES_YTRACE_STORE_H_

#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ytrace/ytrace.h"

namespace y42::services::ytrace {

namespace access = security::access;

#define Y42_SERVICES_YTRACE_STORE(M, X)                                                       \
  M(X, Trace,                                                                                 \
    "// Trace returns the trace that matches the given Id.\n"                                 \
    "// Will return a NoExists error if no matching trace was found.",                        \
    (access::Debug), ((::y42::uniqueid::Id, id)), ((::y42::ytrace::TraceRecord, )), NOSTREAM) \
  M(X, AllTraces,                                                                             \
    "// AllTraces returns TraceRecords for all traces the server currently\n"                 \
    "// knows about.",                                                                        \
    (access::Debug), (), (), STREAM(::y42::ytrace::TraceRecord, void))
YRPC_INTERFACE(Store, "yx/y42/services/ytrace", "", (), Y42_SERVICES_YTRACE_STORE);

// Builds the interface table; idempotent.
void Init();

}  // namespace y42::services::ytrace

#endif  // Y42_SERVICES_YTRACE_STORE_H_
