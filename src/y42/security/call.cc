/*
 * Holds the facts about one call that authorizers and caveat validators read. A caller fills a
 * CallParams, by hand or with Copy from an existing call, and NewCall moves it into an immutable
 * object behind the Call interface. To change one fact of a call, copy it into a CallParams, edit
 * that and build a new call.
 */
#include "y42/security/call.h"

#include "base/fmt.h"
#include "y42/security/principal.h"
#include "y42/ydl/value.h"

namespace y42::security {
namespace {

class ctxImpl final : public Call {
 public:
  explicit ctxImpl(CallParams params) : params_(std::move(params)) {}
  Blessings LocalBlessings() const override { return params_.LocalBlessings; }
  // Returns a reference into params_, as MethodTags and RemoteDischarges do, so the result must
  // not be used after the call object is gone.
  const DischargeMap& LocalDischarges() const override { return params_.LocalDischarges; }
  naming::Endpoint LocalEndpoint() const override { return params_.LocalEndpoint; }
  std::shared_ptr<Principal> LocalPrincipal() const override { return params_.LocalPrincipal; }
  std::string Method() const override { return params_.Method; }
  const std::vector<ydl::Value>& MethodTags() const override { return params_.MethodTags; }
  Blessings RemoteBlessings() const override { return params_.RemoteBlessings; }
  const DischargeMap& RemoteDischarges() const override { return params_.RemoteDischarges; }
  naming::Endpoint RemoteEndpoint() const override { return params_.RemoteEndpoint; }
  std::string Suffix() const override { return params_.Suffix; }
  base::Time Timestamp() const override { return params_.Timestamp; }

  // Leaves out the principal, the method tags and both discharge maps.
  std::string String() const {
    return base::Sprintf(
        "{Timestamp:%v Method:%v Suffix:%v LocalBlessings:%v LocalEndpoint:%v RemoteBlessings:%v "
        "RemoteEndpoint:%v}",
        params_.Timestamp.String(), params_.Method, params_.Suffix, params_.LocalBlessings.String(),
        params_.LocalEndpoint.String(), params_.RemoteBlessings.String(),
        params_.RemoteEndpoint.String());
  }

 private:
  // Being const, the record cannot change under the references handed out above.
  const CallParams params_;
};

}  // namespace

void CallParams::Copy(const Call& call) {
  Timestamp = call.Timestamp();
  Method = call.Method();
  // Tags are appended below, so without this a CallParams used twice would keep the tags of the
  // earlier call.
  MethodTags.clear();
  for (const ydl::Value& v : call.MethodTags()) MethodTags.push_back(ydl::CopyValue(v));
  Suffix = call.Suffix();
  LocalPrincipal = call.LocalPrincipal();
  LocalBlessings = call.LocalBlessings();
  LocalEndpoint = call.LocalEndpoint();
  RemoteBlessings = call.RemoteBlessings();
  LocalDischarges = call.LocalDischarges();
  RemoteDischarges = call.RemoteDischarges();
  RemoteEndpoint = call.RemoteEndpoint();
}

std::shared_ptr<const Call> NewCall(CallParams params) {
  // Only a zero time is replaced, so a time set by the caller, or taken over by Copy, is kept.
  if (params.Timestamp.IsZero()) params.Timestamp = base::Now();
  return std::make_shared<ctxImpl>(std::move(params));
}

}  // namespace y42::security
