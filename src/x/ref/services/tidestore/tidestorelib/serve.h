// Serving the store for the bridge: the service options, and the service
// started in process behind a dispatcher, wrapped in a bridge record.
//
//   tidestorelib::Opts opts;                  // every field at its default
//   base::Result<tidestorelib::Served> s = tidestorelib::ServeInProcess(ctx, opts);
//   bridge::Install(s->Bridge);
//
// Until the runtime serves RPC, the record holds no server: the exported
// functions reach the service in process only, and nothing is mounted or
// printed.
#ifndef X_REF_SERVICES_TIDESTORE_TIDESTORELIB_SERVE_H_
#define X_REF_SERVICES_TIDESTORE_TIDESTORELIB_SERVE_H_

#include <memory>
#include <string>

#include "base/result.h"
#include "x/ref/services/tidestore/bridge/bridge.h"
#include "y42/context/context.h"

namespace x::ref::services::tidestore::server {
class service;
}  // namespace x::ref::services::tidestore::server

namespace x::ref::services::tidestore::tidestorelib {

struct Opts {
  std::string Name;              // where the server is mounted; empty: nowhere
  std::string RootDir;           // empty: a fresh temporary directory
  std::string Engine;            // "memstore" or "leveldb"; empty: "leveldb"
  bool SkipPublishInNh = false;  // no neighbourhood advertising
  bool DevMode = false;          // development-only methods allowed
  std::string CpuProfile;        // not supported yet: must be empty
};

struct Served {
  std::shared_ptr<server::service> Service;
  std::shared_ptr<const bridge::Bridge> Bridge;
};

// The service over opts, its dispatcher, and a bridge record whose root
// context is ctx (which must carry the principal).
base::Result<Served> ServeInProcess(const y42::context::Ptr& ctx, const Opts& opts);

}  // namespace x::ref::services::tidestore::tidestorelib

#endif  // X_REF_SERVICES_TIDESTORE_TIDESTORELIB_SERVE_H_
