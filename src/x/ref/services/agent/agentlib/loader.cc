/*
 * Obtains the principal for a credentials directory, preferring a connection to an agent over
 * loading the keys into this process. Control runs through loadPrincipal's loop: connect to the
 * directory's socket, and if that fails, find the agent binary, launch it and connect again. When
 * finding or launching fails, or the environment rules agents out, loadPrincipalLocally takes over
 * and its result ends the loop. An in-process principal carries the agent directory's lock, so its
 * holder has to call Close before another process can load the same directory. If the fallback
 * fails too, the returned error carries its cause, together with the find or launch error if there
 * was one.
 */
#include "x/ref/services/agent/agentlib/loader.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/fmt.h"
#include "x/lib/metadata/metadata.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/services/agent/agentlib/client.h"
#include "x/ref/services/agent/internal/cache/cache.h"
#include "x/ref/services/agent/internal/constants/constants.h"
#include "x/ref/services/agent/internal/launcher/launcher.h"
#include "x/ref/services/agent/internal/launcher/process.h"
#include "x/ref/services/agent/internal/lock/lock.h"

namespace x::ref::services::agent::agentlib {

namespace yerror = ::y42::yerror;
namespace ylog = ::x::lib::ylog;
namespace ysec = ::y42::security;
namespace constants = ::x::ref::services::agent::internal::constants;
namespace launcher = ::x::ref::services::agent::internal::launcher;
namespace lock = ::x::ref::services::agent::internal::lock;
namespace version = ::x::ref::services::agent::internal::version;

namespace {

constexpr yerror::Package kPkg{"yx/x/ref/services/agent/agentlib"};
constexpr const char* kNoAgentEnv = "Y42_CREDENTIALS_NO_AGENT";
constexpr const char* kAgentBinary = "y42agentd";
constexpr int kMaxLaunches = 5;

}  // namespace

const yerror::ErrorDef<std::string> errInvalidProtocol{kPkg, "errInvalidProtocol", yerror::NoRetry,
                                                       "{1:}{2:} invalid agent protocol {3}"};
const yerror::ErrorDef<std::string> errNotADirectory{kPkg, "errNotADirectory", yerror::NoRetry,
                                                     "{1:}{2:} {3} is not a directory{:_}"};
// Arguments to New start at {3}, so {3} is the find error and {4} the in-process one. The text
// prints them in the opposite order, so swapping the arguments at the call would mislabel both
// causes.
const yerror::ErrorDef<base::Error, base::Error> errFindAgent{
    kPkg, "errFindAgent", yerror::NoRetry,
    "{1:}{2:} couldn't load credentials ({4}) or start an agent ({3})"};
const yerror::ErrorDef<base::Error, base::Error> errLaunchAgent{
    kPkg, "errLaunchAgent", yerror::NoRetry,
    "{1:}{2:} couldn't launch agent ({3}) or load principal locally ({4})"};
// The cause has no number in the text; {:_} is where it gets appended, after a colon.
const yerror::ErrorDef<base::Error> errLoadLocally{
    kPkg, "errLoadLocally", yerror::NoRetry,
    "{1:}{2:} couldn't load principal in the address space of the current process{:_}"};

void Init() {
  // Concurrent first callers block here until the whole list has run, so none goes on with errors
  // still unregistered.
  static std::once_flag once;
  std::call_once(once, [] {
    agent::Init();
    ::x::ref::services::agent::internal::cache::Init();
    version::Init();
    launcher::Init();
    ::x::ref::lib::security::Init();
    yerror::RegisterAll(
        {&errInvalidProtocol, &errNotADirectory, &errFindAgent, &errLaunchAgent, &errLoadLocally});
  });
}

namespace {

// A principal loaded into this process; it holds the agent directory's lock
// until Close.
class localPrincipal final : public agent::ForwardingPrincipal {
 public:
  localPrincipal(std::shared_ptr<ysec::Principal> p, std::shared_ptr<lock::TryLockerSafe> l)
      : ForwardingPrincipal(std::move(p)), lock_(std::move(l)) {}

  // Only the lock is given up here. A second Close returns Unlock's error, since the lock file is
  // already gone.
  base::Error Close() override { return lock_->Unlock(); }

 private:
  const std::shared_ptr<lock::TryLockerSafe> lock_;
};

}  // namespace

base::Result<std::shared_ptr<agent::Principal>> LoadPrincipal(const std::string& credentialsDir) {
  return internal::loadPrincipal(credentialsDir, internal::Limits{});
}

namespace internal {

// Runs the binary with --metadata and picks a protocol version both sides support. For example, an
// agent reporting 1 to 2 against a supported range of 0 to 0 is rejected, while 0 to 0 yields
// version 0.
base::Result<foundAgent> findAgent(base::Duration metadataLimit) {
  auto path = launcher::LookPath(kAgentBinary);
  if (!path.ok()) {
    return base::NewError(base::Sprintf("failed to find %v: %v", kAgentBinary, path.error()));
  }
  // Used only in messages; the run below gets the path and its argument separately.
  const std::vector<std::string> argv{*path, "--metadata"};
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  auto run = launcher::RunForOutput(*path, {"--metadata"}, ec ? "/" : tmp, metadataLimit);
  if (!run.ok()) return base::NewError(base::Sprintf("failed to run %v: %v", argv, run.error()));
  // No status means the limit passed with the child still running. It is killed and then waited
  // for, so that no zombie stays behind.
  if (!run->status) {
    launcher::Process& p = *run->proc;
    if (base::Error err = p.Signal(SIGKILL)) {
      ylog::Errorf("Failed to kill %v (PID:%d): %v", argv, p.Pid(), err);
    }
    int st = p.Wait();
    if (!launcher::Succeeded(st)) {
      ylog::Errorf("%v failed: %v", argv, launcher::StatusText(st));
    }
    return base::NewError(
        base::Sprintf("%v failed to complete in %v", argv, metadataLimit.String()));
  }
  if (!launcher::Succeeded(*run->status)) {
    return base::NewError(base::Sprintf("%v failed: %v", argv, launcher::StatusText(*run->status)));
  }
  auto md = ::x::lib::metadata::FromXML(run->out);
  if (!md.ok()) {
    return base::NewError(
        base::Sprintf("%v output failed to parse as XML metadata: %v", argv, md.error()));
  }
  auto range = version::RangeFromString(nullptr, md->Lookup("y42agentd.VersionMin"),
                                        md->Lookup("y42agentd.VersionMax"));
  if (!range.ok()) {
    return base::NewError(
        base::Sprintf("%v output does not contain a valid version range: %v", argv, range.error()));
  }
  auto v = version::Common(nullptr, *range, version::Supported);
  if (!v.ok()) {
    return base::NewError(base::Sprintf("%v version incompatible: %v", argv, v.error()));
  }
  return foundAgent{*path, *v};
}

// Loads the keys first, so a directory without a usable principal fails before any lock is taken
// or the agent directory is created.
base::Result<std::shared_ptr<agent::Principal>> loadPrincipalLocally(
    const std::string& credentialsDir) {
  auto p = ::x::ref::lib::security::LoadPersistentPrincipal(credentialsDir, "");
  if (!p.ok()) return p.error();
  const std::string agentDir = constants::AgentDir(credentialsDir);
  auto dirLock = lock::NewDirLock(credentialsDir);
  auto agentLock = lock::NewDirLock(agentDir);
  // Held only while the agent directory is set up and its own lock is tried. The guard below
  // releases it on every later return, whereas agentLock lives on in the returned principal.
  if (base::Error err = dirLock->Lock()) return err;
  struct unlocker {
    lock::TryLockerSafe& l;
    ~unlocker() { l.Unlock().IgnoreError(); }
  } unlockDir{*dirLock};
  std::error_code ec;
  std::filesystem::create_directories(agentDir, ec);
  if (ec) {
    return base::NewError(base::Sprintf("mkdir %s: %s", agentDir, ec.message()));
  }
  // Also reached when the directory already existed, because create_directories reports no error
  // for that.
  chmod(agentDir.c_str(), 0700);
  // Does not wait for a holder: an error means the attempt itself failed, while false means
  // another process has the lock.
  auto took = agentLock->TryLock();
  if (!took.ok()) return took.error();
  if (!*took) {
    return base::NewError(base::Sprintf(
        "principal already locked by another process. Examine the contents of the lock file in "
        "%v for details",
        agentDir));
  }
  return std::shared_ptr<agent::Principal>(std::make_shared<localPrincipal>(*p, agentLock));
}

base::Result<std::shared_ptr<agent::Principal>> loadPrincipal(const std::string& credentialsDir,
                                                              const Limits& limits) {
  Init();
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes. A missing path and a plain file
  // give the same error.
  if (stat(credentialsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errNotADirectory.New(nullptr, credentialsDir);
  }
  const std::string sock = constants::SocketPath(credentialsDir);
  const char* env = std::getenv(kNoAgentEnv);
  const bool noAgent = env != nullptr && *env != '\0';
  int tries = 0;
  // Kept across iterations, so the metadata run happens once however many launches follow.
  std::optional<foundAgent> found;
  for (;;) {
    // An agent that does not answer counts as one that refused.
    auto p = internal::newAgentPrincipal(sock, base::Duration(), limits.construct);
    if (p.ok()) return p;
    // Tested after connecting, so the last launch still gets its attempt: with a limit of 5 there
    // are up to six connection attempts and five launches, and then the sixth connection error is
    // returned.
    if (tries == kMaxLaunches) return p.error();
    if (noAgent) {
      auto local = loadPrincipalLocally(credentialsDir);
      if (!local.ok()) return errLoadLocally.New(nullptr, local.error());
      return local;
    }
    tries++;
    if (!found) {
      auto f = findAgent(limits.metadata);
      if (!f.ok()) {
        auto local = loadPrincipalLocally(credentialsDir);
        if (!local.ok()) return errFindAgent.New(nullptr, f.error(), local.error());
        ylog::Infof(
            "Couldn't find a suitable agent binary (%v); loaded principal in the current process' "
            "address space.",
            f.error());
        return local;
      }
      found = *f;
    }
    // Success only leads back to the top of the loop, where the connection is made. The agent is
    // given a timeout of 60 s and the agreed version as a number, such as --with-version=0.
    base::Error err = launcher::internal::launchAgent(
        credentialsDir, found->path, false,
        {base::Sprintf("--%s=%s", "timeout",
                       base::Duration::FromNanoseconds(60'000'000'000).String()),
         base::Sprintf("--%s=%v", "with-version", static_cast<uint32_t>(found->version))},
        limits.ready);
    // A failed launch is not retried; the further rounds are for agents that launched but could
    // not be connected to.
    if (err) {
      auto local = loadPrincipalLocally(credentialsDir);
      if (!local.ok()) return errLaunchAgent.New(nullptr, err, local.error());
      ylog::Infof(
          "Couldn't launch agent (%v); loaded principal in the current process' address space.",
          err);
      return local;
    }
  }
}

}  // namespace internal

}  // namespace x::ref::services::agent::agentlib
