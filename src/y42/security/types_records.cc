// The definitions of the schema types declared in types.h.
#include "y42/security/types.h"
#include "y42/ydl/record_impl.h"

namespace y42::security {

YDL_DEFINE_NAMED(Hash);
YDL_DEFINE_NAMED(BlessingPattern);
YDL_DEFINE_RECORD(Signature);
YDL_DEFINE_RECORD(Caveat);
YDL_DEFINE_RECORD(CaveatDescriptor);
YDL_DEFINE_NAMED(nonce);
YDL_DEFINE_RECORD(Certificate);
YDL_DEFINE_RECORD(WireBlessings);
YDL_DEFINE_RECORD(RejectedBlessing);
YDL_DEFINE_RECORD(ThirdPartyRequirements);
YDL_DEFINE_RECORD(publicKeyThirdPartyCaveatParam);
YDL_DEFINE_RECORD(PublicKeyDischarge);
// validateDischarge in validators.cc reads this union through publicKey(). A null result there
// ends the validation with errInvalidDischarge, before the discharger's key is fetched or the
// discharge is checked against it.
YDL_DEFINE_UNION(WireDischarge);
YDL_DEFINE_RECORD(DischargeImpetus);

}  // namespace y42::security
