// tidestored: the database service in a process of its own, started
// through the runtime and served as the library serves it (no mount name),
// which prints "ENDPOINT=<name>" on standard output. It serves until its
// standard input ends, its application cycle is asked to stop, or it gets
// SIGTERM or SIGINT (logged); then it stops the server, letting the calls in
// progress finish within the lame-duck time, closes the service and shuts
// the runtime down. A second such signal while it stops ends it at once.
// Every few seconds it hands the memory its allocator keeps free back to
// the system.
// --help (or -h) prints the flags and their defaults and exits with 0.
// --name mounts the server under that name in the namespace roots; the
// store's engine and the sync engine's neighbourhood advertising follow
// --engine and --skip-publish-in-nh.
//
//   tidestored --root-dir=/data/ts --y42.tcp.protocol=tcp --y42.tcp.address=127.0.0.1:0
//              --y42.credentials=/creds --y42.permissions.literal='{"Admin":{"In":["..."]}}'
//              --name=i1 --y42.namespace.root=/@6@tcp@127.0.0.1:4000@@@m@@@ --skip-publish-in-nh
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/flag.h"
#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"
#include "base/time.h"
#include "x/ref/lib/signals/signals.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/tidestore/tidestorelib/serve.h"
#include "y42/appcycle.h"
#include "y42/context/context.h"
#include "y42/root.h"

namespace lib = ::x::ref::services::tidestore::tidestorelib;
namespace signals = ::x::ref::lib::signals;

namespace {

// The allocator keeps the memory that a burst of work freed (an exchange
// with a peer that was long behind, a large commit, many calls at once)
// resident in its arenas, each thread's arena up to its own highest mark:
// under steady sync the process grew with its history while the memory in
// use stayed flat. The free pages go back to the system this often, so
// that resident memory follows what is in use.
constexpr base::Duration kReleaseFreedEvery = 5 * base::Second;

// Gives the allocator's free pages back every kReleaseFreedEvery until done
// fires; with another C library, whose allocator keeps what it keeps, no
// task.
base::Task releaseFreedMemory(base::SignalPtr done) {
#ifdef __GLIBC__
  return base::Go("release-freed", [done] {
    for (bool stop = false; !stop;) {
      base::Select().OnSignal(done, [&] { stop = true; }).After(kReleaseFreedEvery).Run();
      if (!stop) malloc_trim(0);
    }
  });
#else
  return base::Task();
#endif
}

// Whether the command line asks for help, read as the flag parser reads it:
// flags up to "--" or the first argument that is not one, a flag that takes
// a value and has none after "=" taking the next argument.
bool helpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a.substr(0, a.find('='));
    const base::Flag* f = base::CommandLine().Lookup(name);
    if (f == nullptr) return name == "help" || name == "h";
    if (name.size() == a.size() && !f->value->IsBoolFlag()) ++i;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  lib::Opts opts;
  base::CommandLine().StringVar(&opts.RootDir, "root-dir", "",
                                "directory of the stored databases; empty: a fresh one");
  base::CommandLine().BoolVar(&opts.DevMode, "dev-mode", true,
                              "keep the virtual clock off the network");
  base::CommandLine().StringVar(&opts.Name, "name", "",
                                "name to mount the server under; empty: not mounted");
  base::CommandLine().StringVar(&opts.Engine, "engine", "",
                                "storage engine, leveldb or memstore; empty: leveldb");
  base::CommandLine().BoolVar(&opts.SkipPublishInNh, "skip-publish-in-nh", false,
                              "keep the sync engine from advertising in the neighbourhood");
  x::ref::runtime::internal::InitModules();
  if (helpAsked(argc, argv)) {
    std::string text = "Usage of tidestored:\n" + base::CommandLine().DefaultsText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  auto [ctx, shutdown] = y42::Init();

  // From here on a termination request stops the program as the end of its
  // input does.
  base::Chan<int> sigs(1);
  for (int sig : {SIGTERM, SIGINT}) {
    if (base::Error err = signals::Notify(sigs, sig)) {
      ctx->Fatalf("tidestored: cannot handle signal %v: %v", signals::Name(sig), err);
    }
  }
  lib::Served s = lib::Serve(ctx, opts);
  base::SignalPtr released = base::NewSignal();
  base::Task release = releaseFreedMemory(released);

  // Stop when standard input ends, the application cycle says so, or a
  // signal comes.
  base::Chan<std::string> stop(2);
  y42::GetAppCycle(ctx)->WaitForStop(ctx, stop);
  base::Go("stdin", [stop] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    stop.TrySend("stdin");
  }).Detach();
  base::Select()
      .Recv(stop, [](std::optional<std::string>) {})
      .Recv(sigs,
            [c = ctx](std::optional<int> sig) {
              if (sig) c->Infof("Received signal %v", signals::Name(*sig));
            })
      .Run();
  signals::Stop(sigs);
  released->Close();
  if (release.joinable()) release.Join();

  s.Cleanup();
  shutdown();
  return 0;
}
