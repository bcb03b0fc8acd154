// Restricting an advertisement to a visibility: its addresses are sealed
// (secretbox) with a fresh 32-byte shared key, and that key is wrapped once
// per blessing pattern by the blessings-based crypter found on the context,
// so only principals whose blessings match a pattern can open them. The
// interface name, attributes and attachments stay readable.
#ifndef X_REF_LIB_DISCOVERY_ENCRYPTION_H_
#define X_REF_LIB_DISCOVERY_ENCRYPTION_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"

namespace x::ref::lib::discovery {

inline constexpr size_t kSharedKeySize = 32;

// An empty visibility sets EncryptionAlgorithmNone and changes nothing
// else. Otherwise sets EncryptionAlgorithmIbe, one wrapped key per pattern
// and the sealed addresses; errNoCrypter without a crypter on ctx. On
// failure the record is to be discarded.
base::Error encrypt(const ::y42::context::Ptr& ctx, AdInfo* info,
                    const std::vector<::y42::security::BlessingPattern>& visibility);
// Opens the addresses of an EncryptionAlgorithmIbe record (no change for
// EncryptionAlgorithmNone); errNoPermission when no key unwraps.
base::Error decrypt(const ::y42::context::Ptr& ctx, AdInfo* info);

base::Result<EncryptionKey> wrapSharedKey(const ::y42::context::Ptr& ctx,
                                          const std::string& sharedKey,
                                          const ::y42::security::BlessingPattern& pattern);
base::Result<std::string> unwrapSharedKey(const ::y42::context::Ptr& ctx, const EncryptionKey& key);

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_ENCRYPTION_H_
