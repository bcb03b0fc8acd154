/*
 * Fills the registries that the security module relies on, in one pass however many threads ask
 * for it. The modules underneath start first, and the security errors follow. Native conversions
 * for blessings and discharges come next, then the schema types, and last the caveat kinds and
 * standard validators.
 */
#include "y42/security/init.h"

#include <mutex>

#include "y42/naming/errors.h"
#include "y42/security/blessings.h"
#include "y42/security/caveat.h"
#include "y42/security/discharge.h"
#include "y42/security/errors.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ydl/native.h"
#include "y42/ydl/type.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/init.h"

namespace y42::security {

void Init() {
  static std::once_flag once;
  // Callers arriving during the first run wait here until it ends, so none returns with
  // half-filled registries. Nothing called inside may call Init again, since it would wait on
  // itself.
  std::call_once(once, [] {
    ydl::Init();
    ydl::NativeInit();
    yerror::Init();
    uniqueid::Init();
    ydlroot::time::Init();
    yom::Init();
    naming::Init();
    internal::RegisterErrors();
    // The native forms first: the records below hold them.
    ydl::RegisterNative<WireBlessings, Blessings>(&WireBlessingsToNative, &WireBlessingsFromNative);
    ydl::RegisterNative<WireDischarge, Discharge>(&WireDischargeToNative, &WireDischargeFromNative);
    ydl::Register<Hash>();
    ydl::Register<Signature>();
    ydl::Register<Caveat>();
    ydl::Register<CaveatDescriptor>();
    ydl::Register<nonce>();
    ydl::Register<Certificate>();
    ydl::Register<WireBlessings>();
    ydl::Register<RejectedBlessing>();
    ydl::Register<BlessingPattern>();
    ydl::Register<ThirdPartyRequirements>();
    ydl::Register<publicKeyThirdPartyCaveatParam>();
    ydl::Register<PublicKeyDischarge>();
    ydl::Register<WireDischarge>();
    ydl::Register<DischargeImpetus>();
    internal::InitCaveats();
    internal::RegisterStandardValidators();
  });
}

}  // namespace y42::security
