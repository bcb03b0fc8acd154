// Login: turns an OAuth access token into blessings for the process's
// principal, by one HTTPS exchange with the identity service, and makes them
// the principal's default blessings.
//
//   if (base::Error err = SetBlessings(ctx, "quillon", token)) return err;
//   // Every later call and every connection to a peer presents the new
//   // blessings.
//
// The request is
//   GET <service>/auth/quillon/bless?output_format=base64yom&public_key=<K>&token=<T>
// with K the principal's public key in PKIX DER form, in padded URL-safe
// base64; the answer's body is padded URL-safe base64 of the one-shot
// encoding of one Blessings value.
//
// The token is a secret: it travels only over https (a redirect to any other
// scheme is refused, as it would carry the token in the clear), it never
// appears in a log line or an error text, and it is kept nowhere. The
// exchange is bounded by the context's deadline and cancellation and, when
// the context has no deadline, by a time limit of its own.
//
// Every error is a plain error (no identifier). The principal is unchanged
// by every failure before the blessings are installed. Safe to call from
// any thread.
#ifndef X_REF_SERVICES_TIDESTORE_BRIDGE_LOGIN_H_
#define X_REF_SERVICES_TIDESTORE_BRIDGE_LOGIN_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/context/context.h"
#include "y42/security/blessings.h"
#include "y42/security/keys.h"

namespace x::ref::services::tidestore::bridge {

// Where the token is exchanged.
struct IdentityService {
  // Scheme, host and port (any path or query is replaced); must be https.
  std::string BaseURL;
  // PEM file of the certificate authorities trusted for the service; empty:
  // the system's.
  std::string CAFile;
  // The limit of one exchange when the context sets no deadline.
  base::Duration Timeout;
};

// The identity service this library logs in with.
const IdentityService& DefaultIdentityService();

// Logs the context's principal in with provider's token (provider "quillon",
// in any letter case, is the only one supported).
base::Error SetBlessings(const ::y42::context::Ptr& ctx, std::string_view oauthProvider,
                         std::string_view token);
base::Error SetBlessings(const ::y42::context::Ptr& ctx, const IdentityService& service,
                         std::string_view oauthProvider, std::string_view token);

// The blessings the service grants key for token.
base::Result<::y42::security::Blessings> token2blessings(const ::y42::context::Ptr& ctx,
                                                         const IdentityService& service,
                                                         std::string_view token,
                                                         const ::y42::security::PublicKey& key);

// The full request address.
base::Result<std::string> token2blessingURL(const IdentityService& service, std::string_view token,
                                            const ::y42::security::PublicKey& key);

namespace internal {
// Query text of one key or value: unreserved bytes unchanged, space as "+",
// every other byte as %XX.
std::string QueryEscape(std::string_view s);
}  // namespace internal

}  // namespace x::ref::services::tidestore::bridge

#endif  // X_REF_SERVICES_TIDESTORE_BRIDGE_LOGIN_H_
