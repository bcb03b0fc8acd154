// Starts the security agent for a credentials directory as a detached child
// (a session of its own, exactly three environment variables, the agent
// directory as working directory) and waits for it to report "serving" on
// the pipe it gets as descriptor 3.
//
//   base::Error err = launcher::LaunchAgent(creds, "/usr/bin/y42agentd", false,
//                                           {"--timeout=1m0s", "--with-version=0"});
#ifndef X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_LAUNCHER_H_
#define X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_LAUNCHER_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::agent::internal::launcher {

extern const ::y42::yerror::ErrorDef<std::string, base::Error> errAbsFailed;
extern const ::y42::yerror::ErrorDef<std::string, base::Error> errCantCreate;

// Registers the module's errors. Idempotent.
void Init();

// The longest wait for the readiness line: a child that neither writes it
// nor closes descriptor 3 is cleaned up after this long.
inline constexpr base::Duration kReadyLimit = base::Duration::FromNanoseconds(10'000'000'000);

// Launches agent (looked up on PATH when it has no directory part) for
// credentialsDir with flags, then "--daemon=false" and
// "--credentials=<absolute dir>". Nil: the child runs and said "serving";
// it is reaped by a waiting thread when it exits. On failure no child is
// left behind.
base::Error LaunchAgent(const std::string& credentialsDir, const std::string& agent,
                        bool printCredsEnv, const std::vector<std::string>& flags);

namespace internal {
// LaunchAgent with the readiness limit given.
base::Error launchAgent(const std::string& credentialsDir, const std::string& agent,
                        bool printCredsEnv, const std::vector<std::string>& flags,
                        base::Duration readyLimit);
}  // namespace internal

}  // namespace x::ref::services::agent::internal::launcher

#endif  // X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_LAUNCHER_H_
