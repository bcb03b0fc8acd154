// The process-wide table of transport protocols, and the flow layer's
// errors. The interfaces themselves are in model.h.
//
// Transports register while the process starts, before anything looks them
// up; later the table is only read (by dialing and listening tasks):
//
//   flow::RegisterProtocol("tcp", tcp, {"tcp", "tcp4", "tcp6"});
//   flow::RegisterUnknownProtocol("wsh", wsh);  // endpoints with no protocol
//   flow::RegisteredProtocolEntry e = flow::RegisteredProtocol(ep.Protocol);
//   if (!e.Protocol) ...                          // not registered
//
// The table is guarded by one reader/writer lock, held only for the map
// access and never while a transport runs.
#ifndef Y42_FLOW_FLOW_H_
#define Y42_FLOW_FLOW_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/flow/model.h"
#include "y42/yerror/yerror.h"

namespace y42::flow {

// Stores protocol's transport with its fall-back protocol names (the
// protocol's own name when none are given), replacing an earlier entry.
// Returns whether the name had an entry before.
bool RegisterProtocol(const std::string& protocol, std::shared_ptr<Protocol> obj,
                      std::vector<std::string> protocols = {});

// Makes the entry of the empty protocol name serve endpoints that name no
// protocol with the transport registered as `protocol`, which is handed
// `protocol` as the protocol name. A protocol with no entry is a start-up
// fault and stops the process. Returns what RegisterProtocol returns.
bool RegisterUnknownProtocol(const std::string& protocol, std::shared_ptr<Protocol> obj);

struct RegisteredProtocolEntry {
  std::shared_ptr<flow::Protocol> Protocol;  // null: not registered
  std::vector<std::string> Names;
};
// The entry of a protocol name; empty for a name never registered.
RegisteredProtocolEntry RegisteredProtocol(const std::string& protocol);

// The flow layer's errors, all NoRetry, each with the causing error as its
// one parameter.
extern const yerror::ErrorDef<base::Error> ErrAuth;
extern const yerror::ErrorDef<base::Error> ErrNotTrusted;
extern const yerror::ErrorDef<base::Error> ErrNetwork;
extern const yerror::ErrorDef<base::Error> ErrDialFailed;
extern const yerror::ErrorDef<base::Error> ErrResolveFailed;
extern const yerror::ErrorDef<base::Error> ErrProxy;
extern const yerror::ErrorDef<base::Error> ErrBadArg;
extern const yerror::ErrorDef<base::Error> ErrBadState;
extern const yerror::ErrorDef<base::Error> ErrAborted;

base::Error NewErrNetwork(const context::Ptr& ctx, const base::Error& err);
base::Error NewErrBadArg(const context::Ptr& ctx, const base::Error& err);
base::Error NewErrBadState(const context::Ptr& ctx, const base::Error& err);

// Registers the module's errors (and the version module's); idempotent.
void Init();

}  // namespace y42::flow

#endif  // Y42_FLOW_FLOW_H_
