#include "x/ref/services/tidestore/tidestorelib/serve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/fatal.h"
#include "base/go.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/security/securityflag/securityflag.h"
#include "x/ref/runtime/factories/roaming/roaming.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/internal/perfscopelib/perfscope.h"
#include "x/ref/services/tidestore/bridge/bridge.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/service.h"
#include "x/ref/services/tidestore/server/types.h"
#include "x/ref/services/tidestore/tidestorelib/stream.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/appcycle.h"
#include "y42/exit.h"
#include "y42/naming/endpoint.h"
#include "y42/root.h"

namespace x::ref::services::tidestore::tidestorelib {

namespace {

namespace perfscopelib = ::x::ref::services::internal::perfscopelib;

// Logs "<what><err>" at FATAL, which ends the process.
[[noreturn]] void fatal(const y42::context::Ptr& ctx, std::string_view what,
                        const std::string& err) {
  ctx->Fatalf("%s%s", what, err);
  base::Fatal(std::string(what) + err);  // not reached: a FATAL log ends the process
}

// The CPU profile of Serve: recorded from construction to destruction into
// the named file, closed at the end.
class startupProfile {
 public:
  startupProfile(const y42::context::Ptr& ctx, const std::string& path) {
    if (path.empty()) return;
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) fatal(ctx, "Unable to create the cpu profile file: ", std::strerror(errno));
    std::FILE* f = f_;
    base::Error err = perfscopelib::ProcessProfiler().StartCPUProfile([f](std::string_view piece) {
      if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
        return base::NewError("cpu profile: short write");
      }
      return base::Error();
    });
    if (err) fatal(ctx, "StartCPUProfile failed: ", err.ToString());
  }
  ~startupProfile() {
    if (f_ == nullptr) return;
    perfscopelib::ProcessProfiler().StopCPUProfile();
    std::fclose(f_);
  }
  startupProfile(const startupProfile&) = delete;
  startupProfile& operator=(const startupProfile&) = delete;

 private:
  std::FILE* f_ = nullptr;
};

}  // namespace

Served Serve(const y42::context::Ptr& ctx, Opts opts) {
  startupProfile profile(ctx, opts.CpuProfile);

  auto perms = x::ref::lib::security::securityflag::PermissionsFromFlag();
  if (!perms.ok())
    fatal(ctx, "securityflag.PermissionsFromFlag() failed: ", perms.error().ToString());
  server::ServiceOptions so;
  if (*perms) {
    ctx->Infof("Read permissions from command line flag: %v", server::PermsString(ctx, **perms));
    so.Perms = **perms;
  }
  so.RootDir = opts.RootDir;
  so.Engine = opts.Engine;
  so.SkipPublishInNh = opts.SkipPublishInNh;
  so.DevMode = opts.DevMode;
  so.NtpHost = opts.NtpHost;
  base::Result<std::shared_ptr<server::service>> svc = server::NewService(ctx, so);
  if (!svc.ok()) fatal(ctx, "server.NewService() failed: ", svc.error().ToString());
  auto disp = std::make_shared<server::dispatcher>(*svc);

  auto [sctx, cancel] = y42::context::WithCancel(ctx);
  y42::ServerResult s = y42::WithNewDispatchingServer(sctx, opts.Name, disp, {});
  if (s.err) fatal(ctx, "y42.WithNewDispatchingServer() failed: ", s.err.ToString());
  if (base::Error err = (*svc)->AddNames(s.ctx, s.server.get())) {
    fatal(ctx, "AddNames failed: ", err.ToString());
  }
  if (!opts.Name.empty()) ctx->Infof("Mounted at: %s", opts.Name);

  y42::rpc::ServerStatus st = s.server->Status();
  if (!st.Endpoints.empty()) {
    std::printf("ENDPOINT=%s\n", st.Endpoints[0].Name().c_str());
    std::fflush(stdout);
  }

  Served out;
  out.Server = s.server;
  out.Dispatcher = disp;
  out.Cleanup = [cancel, srv = s.server, svc = *svc] {
    cancel();
    srv->Closed()->Wait();
    svc->Close();
  };
  out.StopSync = [svc = *svc] {
    if (const auto& engine = svc->syncEngine()) ysync::Close(*engine);
  };
  return out;
}

}  // namespace x::ref::services::tidestore::tidestorelib

namespace {

// The framework asks to end the process on a stop that nobody receives, a
// forced stop or a misuse of the root API. Inside a host that is not the
// library's to do: the request is logged and the asking thread is parked for
// good. Returning is not allowed (the caller relies on not coming back, and
// Exit would end the process itself), and unwinding the thread would cross
// frames that expect no exception.
[[noreturn]] void refuseExit(int code) {
  x::lib::ylog::Errorf(
      "tidestore: the framework asked to end the process (code %d); the host process decides "
      "that, so it goes on and the asking thread stops here",
      code);
  // pause, not a wait on a static condition variable: the host may still
  // end normally, and destroying a condition variable that a thread waits
  // on would hold up its exit.
  for (;;) pause();
}

// A stop asked through the application cycle (a remote Stop) is logged;
// the host goes on.
void logStops(const y42::context::Ptr& ctx) {
  base::Chan<std::string> stops(1);
  y42::GetAppCycle(ctx)->WaitForStop(ctx, stops);
  base::Go("tidestore.stops", [stops] {
    while (std::optional<std::string> s = stops.Recv()) {
      x::lib::ylog::Errorf("tidestore: stop asked (%s); the host process decides when to end", *s);
    }
  }).Detach();
}

void start() {
  namespace lib = ::x::ref::services::tidestore::tidestorelib;
  namespace bridge = ::x::ref::services::tidestore::bridge;
  // The host's arguments are its own, never the runtime's flags.
  x::ref::runtime::factories::roaming::UseArgs({});
  x::ref::runtime::internal::InitModules();
  auto [ctx, shutdown] = y42::Init();
  (void)shutdown;  // the library lives as long as the process
  logStops(ctx);
  lib::Opts opts;
  if (const char* ntp = std::getenv(lib::kNtpHostEnv)) opts.NtpHost = ntp;
  static lib::Served* const served = new lib::Served(lib::Serve(ctx, opts));  // never freed
  bridge::Install(std::make_shared<bridge::Bridge>(ctx, served->Server, served->Dispatcher));
  // The host may end the process while the library runs: the engine's
  // periodic threads stop first, since the library's static objects are
  // destroyed after this handler (registered after they were made) runs.
  std::atexit([] {
    served->StopSync();
    lib::EndStreamsAtExit(2 * base::Second);
  });
  // A start-up that fails ends the process (the host cannot go on without
  // the library); once started, the framework no longer may.
  y42::SetExitHook(refuseExit);
}

}  // namespace

// The library has one life per process: a second call finds it started.
extern "C" void y42_tidestore_Init(void) {
  static std::once_flag once;
  std::call_once(once, start);
}
