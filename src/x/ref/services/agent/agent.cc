/*
 * Defines the agent protocol's records, registers them with the type system, and implements the
 * principal wrapper that hands each operation to the signer it holds. The wrapper keeps no state
 * besides that pointer and returns the signer's results and errors unchanged. Close is not defined
 * here, so a concrete wrapper has to supply it.
 */
#include "x/ref/services/agent/agent.h"

#include <mutex>

#include "y42/security/init.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::services::agent {

YDL_DEFINE_RECORD(ConnInfo);
YDL_DEFINE_RECORD(RpcRequest);
YDL_DEFINE_RECORD(RpcResponse);
YDL_DEFINE_UNION(RpcMessage);

void Init() {
  static std::once_flag once;
  // Concurrent callers block until the first one finishes, so the records are registered by the
  // time Init returns to each of them.
  std::call_once(once, [] {
    ::y42::security::Init();
    ::y42::ydl::Register<ConnInfo>();
    ::y42::ydl::Register<RpcRequest>();
    ::y42::ydl::Register<RpcResponse>();
    ::y42::ydl::Register<RpcMessage>();
  });
}

namespace ysec = ::y42::security;

// This runs wholly inside the signer, which must not be null. A subclass that overrides
// BlessingStore or Roots changes what its own callers get, not what the signer consults here.
base::Result<ysec::Blessings> ForwardingPrincipal::Bless(
    const ysec::PublicKeyPtr& key, const ysec::Blessings& with, std::string_view extension,
    const ysec::Caveat& caveat, const std::vector<ysec::Caveat>& additional) const {
  return signer_->Bless(key, with, extension, caveat, additional);
}
base::Result<ysec::Blessings> ForwardingPrincipal::BlessSelf(
    std::string_view name, const std::vector<ysec::Caveat>& caveats) const {
  return signer_->BlessSelf(name, caveats);
}
std::shared_ptr<ysec::BlessingStore> ForwardingPrincipal::BlessingStore() const {
  return signer_->BlessingStore();
}
base::Result<ysec::Discharge> ForwardingPrincipal::MintDischarge(
    const ysec::Caveat& forCaveat, const ysec::Caveat& caveatOnDischarge,
    const std::vector<ysec::Caveat>& additional) const {
  return signer_->MintDischarge(forCaveat, caveatOnDischarge, additional);
}
ysec::PublicKeyPtr ForwardingPrincipal::PublicKey() const { return signer_->PublicKey(); }
std::shared_ptr<ysec::BlessingRoots> ForwardingPrincipal::Roots() const { return signer_->Roots(); }
base::Result<ysec::Signature> ForwardingPrincipal::Sign(std::string_view message) const {
  return signer_->Sign(message);
}

}  // namespace x::ref::services::agent
