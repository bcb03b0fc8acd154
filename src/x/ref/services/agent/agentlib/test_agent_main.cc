// A test agent: serves the principal of a credentials directory over the
// agent protocol, as the agent program the client launches would. Built for
// tests only; a test puts it on a PATH as "y42agentd".
//
//   y42agentd --metadata                      metadata XML with the version keys
//   y42agentd [--timeout=1m] [--with-version=0] --daemon=false --credentials=DIR
//
// Serving, it listens on DIR/agent/sock, writes "serving" to descriptor 3
// when that is a pipe (the launcher's), and exits on SIGINT or SIGTERM,
// or after the time-out passes without a connection. Flags for tests that
// need a misbehaving agent: --no-discharge2, --no-dump, --bad-public-key.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "base/time.h"
#include "x/lib/metadata/metadata.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/agent/agentlib/agent_server_testutil.h"
#include "x/ref/services/agent/internal/ipc/ipc.h"

namespace {

namespace ipc = x::ref::services::agent::internal::ipc;
namespace testing = x::ref::services::agent::agentlib::testing;

// "--name=value" and "--name" (value "true").
std::map<std::string, std::string> parseFlags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    a = a.substr(2);
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
      flags[a] = "true";
    } else {
      flags[a.substr(0, eq)] = a.substr(eq + 1);
    }
  }
  return flags;
}

// "90s", "1m", "2h"; zero (no time-out) for anything else.
std::chrono::seconds parseTimeout(const std::string& s) {
  if (s.size() < 2) return std::chrono::seconds(0);
  long n = strtol(s.c_str(), nullptr, 10);
  switch (s.back()) {
    case 's':
      return std::chrono::seconds(n);
    case 'm':
      return std::chrono::minutes(n);
    case 'h':
      return std::chrono::hours(n);
  }
  return std::chrono::seconds(0);
}

int fail(const std::string& what) {
  fprintf(stderr, "y42agentd: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags = parseFlags(argc, argv);
  if (flags.count("metadata") != 0) {
    x::lib::metadata::T md;
    md.Insert("y42agentd.VersionMin", "0");
    md.Insert("y42agentd.VersionMax", "0");
    fputs(md.ToXML().c_str(), stdout);
    return 0;
  }
  std::string creds = flags["credentials"];
  if (creds.empty()) return fail("--credentials is required");

  // Signals are taken by sigtimedwait below, on this thread only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  x::ref::lib::security::Init();
  auto p = x::ref::lib::security::LoadPersistentPrincipal(creds, "");
  if (!p.ok()) return fail("loading " + creds + ": " + p.error().ToString());

  testing::ServerOptions opts;
  opts.noDischarge2 = flags.count("no-discharge2") != 0;
  opts.noDump = flags.count("no-dump") != 0;
  opts.badPublicKey = flags.count("bad-public-key") != 0;

  std::string dir = creds + "/agent";
  mkdir(dir.c_str(), 0700);
  std::string sock = dir + "/sock";
  // A socket left by an agent that died.
  unlink(sock.c_str());
  std::shared_ptr<ipc::IPC> endpoint = ipc::IPC::New();
  if (base::Error err = endpoint->Serve(testing::PrincipalMethods(*p, opts))) {
    return fail(err.ToString());
  }
  if (base::Error err = endpoint->Listen(sock)) return fail(err.ToString());

  // Only the launcher's pipe: run by hand, descriptor 3 is whatever the
  // shell left open there (a file, the program itself).
  struct stat fd3;
  if (fstat(3, &fd3) == 0 && S_ISFIFO(fd3.st_mode)) {
    static const char kServing[] = "serving\n";
    if (write(3, kServing, sizeof(kServing) - 1) < 0) perror("y42agentd: write to fd 3");
    close(3);
  }

  std::chrono::seconds timeout = parseTimeout(flags["timeout"]);
  timespec tick{0, 200 * 1000 * 1000};
  while (true) {
    int sig = sigtimedwait(&stop, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (timeout.count() == 0) continue;
    base::Time idle = endpoint->IdleStartTime();
    if (idle != base::Time() && base::Now().Sub(idle) >= base::Duration::FromChrono(timeout)) {
      break;
    }
  }
  endpoint->Close();
  unlink(sock.c_str());
  return 0;
}
