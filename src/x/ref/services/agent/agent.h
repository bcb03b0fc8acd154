// The agent protocol's records and the interface of every principal held
// through an agent or loaded from a credentials directory.
//
// On a socket each direction is one stream of the binary encoding: a
// ConnInfo first, then RpcMessage values, each followed by as many argument
// or result values as its header's NumArgs.
#ifndef X_REF_SERVICES_AGENT_AGENT_H_
#define X_REF_SERVICES_AGENT_AGENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/security/principal.h"
#include "y42/ydl/record.h"

namespace x::ref::services::agent {

// The socket-protocol versions one end accepts.
struct ConnInfo {
  int32_t MinVersion = 0;
  int32_t MaxVersion = 0;
  YDL_RECORD(ConnInfo, "yx/x/ref/services/agent.ConnInfo", MinVersion, MaxVersion)
};

// The header of a call; Id is unique among the calling end's calls.
struct RpcRequest {
  uint64_t Id = 0;
  std::string Method;
  uint32_t NumArgs = 0;
  YDL_RECORD(RpcRequest, "yx/x/ref/services/agent.RpcRequest", Id, Method, NumArgs)
};

// The header of an answer; Err is empty on success.
struct RpcResponse {
  uint64_t Id = 0;
  base::Error Err;
  uint32_t NumArgs = 0;
  YDL_RECORD(RpcResponse, "yx/x/ref/services/agent.RpcResponse", Id, Err, NumArgs)
};

YDL_UNION(RpcMessage, "yx/x/ref/services/agent.RpcMessage", (Req, RpcRequest), (Resp, RpcResponse));

// A principal obtained through the agent client: the security principal plus
// Close, which releases its agent connection or its directory lock.
class Principal : public ::y42::security::Principal {
 public:
  virtual base::Error Close() = 0;
};

// A principal whose every operation is signer's, for the wrappers that
// change only where the blessing store and roots come from (override them)
// and what Close releases.
class ForwardingPrincipal : public Principal {
 public:
  explicit ForwardingPrincipal(std::shared_ptr<const ::y42::security::Principal> signer)
      : signer_(std::move(signer)) {}

  base::Result<::y42::security::Blessings> Bless(
      const ::y42::security::PublicKeyPtr& key, const ::y42::security::Blessings& with,
      std::string_view extension, const ::y42::security::Caveat& caveat,
      const std::vector<::y42::security::Caveat>& additional) const override;
  base::Result<::y42::security::Blessings> BlessSelf(
      std::string_view name, const std::vector<::y42::security::Caveat>& caveats) const override;
  std::shared_ptr<::y42::security::BlessingStore> BlessingStore() const override;
  base::Result<::y42::security::Discharge> MintDischarge(
      const ::y42::security::Caveat& forCaveat, const ::y42::security::Caveat& caveatOnDischarge,
      const std::vector<::y42::security::Caveat>& additional) const override;
  ::y42::security::PublicKeyPtr PublicKey() const override;
  std::shared_ptr<::y42::security::BlessingRoots> Roots() const override;
  base::Result<::y42::security::Signature> Sign(std::string_view message) const override;

 private:
  const std::shared_ptr<const ::y42::security::Principal> signer_;
};

// Registers the records with the type system, once.
void Init();

}  // namespace x::ref::services::agent

#endif  // X_REF_SERVICES_AGENT_AGENT_H_
