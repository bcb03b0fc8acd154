// The choice of the runtime's principal.
#include "x/ref/lib/security/principal.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

#include "base/fmt.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/exec/config.h"
#include "x/ref/runtime/internal/rt/internal.h"
#include "x/ref/runtime/internal/rt/runtime.h"
#include "x/ref/services/agent/agentlib/client.h"
#include "x/ref/services/agent/agentlib/loader.h"
#include "y42/runtime.h"

namespace x::ref::runtime::internal::rt {

namespace ysec = ::y42::security;
namespace lsec = ::x::ref::lib::security;

namespace {

namespace agentlib = ::x::ref::services::agent::agentlib;

// The security agent client of this system: a credentials directory through
// its agent (launched when none answers) or in-process under its locks, an
// agent socket through the forwarding principal.
class agentlibClient final : public AgentClient {
 public:
  base::Result<Loaded> LoadPrincipal(const context::Ptr&, const std::string& dir) override {
    return loaded(agentlib::LoadPrincipal(dir));
  }
  base::Result<Loaded> NewAgentPrincipal(const context::Ptr&,
                                         const std::string& socketPath) override {
    return loaded(agentlib::NewAgentPrincipalX(socketPath));
  }

 private:
  // Turns an agent principal into the pair the runtime uses. The close function shares ownership,
  // so the principal lives at least as long as that function, and it logs a failed close because
  // it has no way to return one.
  static base::Result<Loaded> loaded(
      base::Result<std::shared_ptr<::x::ref::services::agent::Principal>> p) {
    if (!p.ok()) return p.error();
    std::shared_ptr<::x::ref::services::agent::Principal> held = *p;
    return Loaded{held, [held] {
                    if (base::Error err = held->Close()) {
                      ::x::lib::ylog::Errorf("closing the agent principal: %v", err);
                    }
                  }};
  }
};

// Guards the pointer that agentClient returns by reference, so callers of that function must hold
// it.
std::mutex agentMu;
std::shared_ptr<AgentClient>& agentClient() {
  // Allocated once and not deleted, so the pointer can still be used while static objects are
  // being destroyed at exit.
  static auto* a = new std::shared_ptr<AgentClient>(std::make_shared<agentlibClient>());
  return *a;
}

// Hands out a copy of the pointer, so a client in use survives being replaced by SetAgentClient.
std::shared_ptr<AgentClient> currentAgent() {
  std::lock_guard<std::mutex> l(agentMu);
  return agentClient();
}

}  // namespace

// Swaps in the new client and returns the previous one, so a caller can put it back later. With
// null, credentials directories are loaded without an agent and agent sockets are not used.
std::shared_ptr<AgentClient> SetAgentClient(std::shared_ptr<AgentClient> agent) {
  std::lock_guard<std::mutex> l(agentMu);
  std::swap(agentClient(), agent);
  return agent;
}

namespace internal {

// Builds a name from a fruit, the process id and the host: the third fruit, pid 4242 and host
// "box" give "anonymous-cherry-4242@box". The seed has a resolution of one second, so processes
// started together may share a fruit, and the pid tells them apart.
std::string defaultBlessingName(const std::string& host) {
  static const char* const kFruits[] = {"apple",      "banana", "cherry", "dragonfruit",
                                        "elderberry", "fig",    "grape",  "honeydew"};
  std::mt19937 gen(static_cast<uint32_t>(std::time(nullptr)));
  // Both bounds are inclusive and must match the eight entries of the table.
  std::uniform_int_distribution<int> pick(0, 7);
  std::string name = base::Sprintf("anonymous-%s-%d", kFruits[pick(gen)], getpid());
  if (host.empty() || host == "(none)") return name;
  return name + "@" + host;
}

}  // namespace internal

namespace {

// The principal behind the agent socket that the launch configuration (or,
// without one, Y42_AGENT_PATH) names. None when no socket is named, or when
// no agent client is configured in this process: the choice then falls
// through to a principal of its own.
principalChoice ipcAgent(const context::Ptr& ctx) {
  auto cfg = ::x::ref::lib::exec::ReadConfigFromOSEnv();
  if (!cfg.ok()) return {nullptr, nullptr, cfg.error()};
  std::string path;
  // Once there is a configuration, the environment variable is not consulted, even if the
  // configuration names no socket.
  if (*cfg) {
    auto v = (*cfg)->Get("MGMT_SECURITY_AGENT_PATH");
    if (v.ok()) path = *v;
  } else if (const char* env = std::getenv("Y42_AGENT_PATH")) {
    path = env;
  }
  if (path.empty()) return {};
  std::shared_ptr<AgentClient> agent = currentAgent();
  if (!agent) {
    ctx->Infof("no security agent client configured; not using the agent at %q", path);
    return {};
  }
  auto loaded = agent->NewAgentPrincipal(ctx, path);
  if (!loaded.ok()) return {nullptr, nullptr, loaded.error()};
  return {loaded->principal, loaded->close, base::Error()};
}

}  // namespace

// Tries the sources in order: a principal already on the context, the credentials directory, the
// agent socket, and last a new principal with default blessings. A source that was named but fails
// ends the choice with its error, rather than falling through to a weaker identity.
principalChoice initPrincipal(const context::Ptr& ctx, const std::string& credentials) {
  // The stop function does nothing, because whoever put the principal on the context still owns
  // it.
  if (std::shared_ptr<ysec::Principal> p = ::y42::GetPrincipal(ctx)) return {p, [] {}, {}};
  if (!credentials.empty()) {
    if (std::shared_ptr<AgentClient> agent = currentAgent()) {
      auto loaded = agent->LoadPrincipal(ctx, credentials);
      if (!loaded.ok())
        return {nullptr, nullptr, errCredentialsInit.New(ctx, credentials, loaded.error())};
      return {loaded->principal, loaded->close, base::Error()};
    }
    auto p = lsec::LoadPersistentPrincipal(credentials, "");
    if (!p.ok()) return {nullptr, nullptr, errCredentialsInit.New(ctx, credentials, p.error())};
    return {*p, [] {}, base::Error()};
  }
  principalChoice agent = ipcAgent(ctx);
  // A result with neither error nor principal means that no agent applies, and the choice goes on.
  if (agent.err || agent.principal) return agent;

  auto p = lsec::NewPrincipal();
  if (!p.ok()) return {nullptr, nullptr, p.error()};
  // The zeroed buffer and the size less one leave a terminator even if the host name is cut short.
  // If the call fails, the name is built without a host.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  base::Error err = lsec::InitDefaultBlessings(**p, internal::defaultBlessingName(host));
  return {*p, [] {}, err};
}

}  // namespace x::ref::runtime::internal::rt
