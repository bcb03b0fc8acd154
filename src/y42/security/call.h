// The security view of one call, and the authorizer interface.
//
//   CallParams p;
//   p.Method = "Get";
//   p.RemoteBlessings = peer;
//   std::shared_ptr<const Call> call = NewCall(p);   // stamps the current time
//   base::Error err = authorizer->Authorize(ctx, *call);
//
// A call made by NewCall never changes; the tag list and discharge maps it
// hands out are its own and are only read by callers.
#ifndef Y42_SECURITY_CALL_H_
#define Y42_SECURITY_CALL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "y42/context/context.h"
#include "y42/naming/endpoint.h"
#include "y42/security/blessings.h"
#include "y42/security/discharge.h"
#include "y42/ydl/value.h"

namespace y42::security {

class Principal;
using DischargeMap = std::map<std::string, Discharge>;

class Call {
 public:
  virtual ~Call() = default;
  virtual Blessings LocalBlessings() const = 0;
  virtual const DischargeMap& LocalDischarges() const = 0;
  virtual naming::Endpoint LocalEndpoint() const = 0;
  virtual std::shared_ptr<Principal> LocalPrincipal() const = 0;
  virtual std::string Method() const = 0;
  virtual const std::vector<ydl::Value>& MethodTags() const = 0;
  virtual Blessings RemoteBlessings() const = 0;
  virtual const DischargeMap& RemoteDischarges() const = 0;
  virtual naming::Endpoint RemoteEndpoint() const = 0;
  virtual std::string Suffix() const = 0;
  virtual base::Time Timestamp() const = 0;
};

struct CallParams {
  base::Time Timestamp;
  std::string Method;
  std::vector<ydl::Value> MethodTags;
  std::string Suffix;
  std::shared_ptr<Principal> LocalPrincipal;
  Blessings LocalBlessings;
  naming::Endpoint LocalEndpoint;
  Blessings RemoteBlessings;
  DischargeMap RemoteDischarges;
  DischargeMap LocalDischarges;
  naming::Endpoint RemoteEndpoint;

  // Fills the record from a call: deep copies of the tags, new maps.
  void Copy(const Call& call);
};

// A call over a copy of params; a zero Timestamp becomes the current time.
std::shared_ptr<const Call> NewCall(CallParams params);

// Decides whether a call is allowed: nil when it is, else the reason.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual base::Error Authorize(const context::Ptr& ctx, const Call& call) const = 0;
};

}  // namespace y42::security

#endif  // Y42_SECURITY_CALL_H_
