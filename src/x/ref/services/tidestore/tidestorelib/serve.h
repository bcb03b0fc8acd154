// Serving the store: the service options, and Serve, which starts the
// database service behind an RPC server made by the runtime. The exported
// start-up (y42_tidestore_Init) runs the runtime and Serve with every option
// at its default, apart from the NTP host the environment may name
// (kNtpHostEnv); the program tidestored runs Serve with its own flags.
//
//   auto [ctx, shutdown] = y42::Init();
//   tidestorelib::Opts opts;                    // every field at its default
//   tidestorelib::Served s = tidestorelib::Serve(ctx, opts);
//   // "ENDPOINT=<name>\n" is on standard output; s.Server serves s.Dispatcher
//   s.Cleanup();                                // only a program that stops
//
// A failing step logs at FATAL ("server.NewService() failed: " and the
// error, and so on) and ends the process: a host sees start-up fail by the
// process ending.
#ifndef X_REF_SERVICES_TIDESTORE_TIDESTORELIB_SERVE_H_
#define X_REF_SERVICES_TIDESTORE_TIDESTORELIB_SERVE_H_

#include <functional>
#include <memory>
#include <string>

#include "y42/context/context.h"
#include "y42/rpc/model.h"

namespace x::ref::services::tidestore::tidestorelib {

struct Opts {
  std::string Name;              // where the server is mounted; empty: nowhere
  std::string RootDir;           // empty: a fresh temporary directory
  std::string Engine;            // "memstore" or "leveldb"; empty: "leveldb"
  bool SkipPublishInNh = false;  // no neighbourhood advertising
  bool DevMode = false;          // development-only methods allowed
  std::string CpuProfile;        // when set, a CPU profile of Serve goes to this file
  // The clock daemon's NTP server, "name:port"; empty: none (development
  // mode never has one).
  std::string NtpHost = "pool.ntp.org:123";
};

// The environment setting that replaces the exported start-up's NTP host
// when it is set; set empty, the clock asks no NTP server (what the hosts
// that tests start use, so that no test reaches a public server).
inline constexpr char kNtpHostEnv[] = "Y42_TIDESTORE_NTP_HOST";

struct Served {
  std::shared_ptr<y42::rpc::Server> Server;
  std::shared_ptr<y42::rpc::Dispatcher> Dispatcher;
  // Cancels the serving context, waits until the server has closed, then
  // closes the service. Call at most once.
  std::function<void()> Cleanup;
  // Ends the sync engine's threads and nothing else: for a process that is
  // ending without Cleanup, before its static objects are destroyed under
  // threads that still use them.
  std::function<void()> StopSync;
};

// Serves the database service over opts through the runtime of ctx (which
// must come from y42::Init). The permissions come from the permissions
// flags (absent: the local principal may do everything). Never fails: a
// failure ends the process.
Served Serve(const y42::context::Ptr& ctx, Opts opts);

}  // namespace x::ref::services::tidestore::tidestorelib

#endif  // X_REF_SERVICES_TIDESTORE_TIDESTORELIB_SERVE_H_
