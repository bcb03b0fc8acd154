/*
 * Gives the discovery types, the module's errors and the Directory interface their out-of-line
 * definitions, and enters them in the type and error registries. Each error definition holds a
 * name, a retry action and a message pattern, and the NewErr functions bind one to a context and,
 * where it has one, a parameter. Init first brings up the packages this one builds on, then
 * registers the errors listed in kErrors and the named types, so it has to run before these are
 * looked up by name.
 */
#include "x/ref/lib/discovery/types.h"

#include <mutex>

#include "base/hex.h"
#include "x/ref/lib/security/bcrypter/wire.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::lib::discovery {

namespace yerror = ::y42::yerror;
namespace ydl = ::y42::ydl;

YDL_DEFINE_NAMED(Uuid);
YDL_DEFINE_NAMED(EncryptionAlgorithm);
YDL_DEFINE_NAMED(EncryptionKey);
YDL_DEFINE_NAMED(AdStatus);
YDL_DEFINE_NAMED(AdHash);
YDL_DEFINE_RECORD(AdInfo);

YRPC_DEFINE_INTERFACE(Directory, X_REF_LIB_DISCOVERY_DIRECTORY);

namespace {
// An error's identifier is this path, a dot and its name, for example
// yx/x/ref/lib/discovery.BadQuery.
constexpr yerror::Package kPkg{"yx/x/ref/lib/discovery"};
}  // namespace

// In these patterns {1:} and {2:} take the component and the operation, and {3} the parameter
// given to New.
const yerror::ErrorDef<ydisc::AdId> ErrAdvertisementNotFound{
    kPkg, "AdvertisementNotFound", yerror::NoRetry, "{1:}{2:} advertisement not found: {3}"};
const yerror::ErrorDef<ydisc::AdId> ErrAlreadyBeingAdvertised{
    kPkg, "AlreadyBeingAdvertised", yerror::NoRetry, "{1:}{2:} already being advertised: {3}"};
const yerror::ErrorDef<base::Error> ErrBadAdvertisement{kPkg, "BadAdvertisement", yerror::NoRetry,
                                                        "{1:}{2:} invalid advertisement: {3}"};
const yerror::ErrorDef<base::Error> ErrBadQuery{kPkg, "BadQuery", yerror::NoRetry,
                                                "{1:}{2:} invalid query: {3}"};
const yerror::ErrorDef<> ErrDiscoveryClosed{kPkg, "DiscoveryClosed", yerror::NoRetry,
                                            "{1:}{2:} discovery closed"};
const yerror::ErrorDef<> ErrNoDiscoveryPlugin{kPkg, "NoDiscoveryPlugin", yerror::NoRetry,
                                              "{1:}{2:} no discovery plugin"};

base::Error NewErrAdvertisementNotFound(const ::y42::context::Ptr& ctx, const ydisc::AdId& id) {
  return ErrAdvertisementNotFound.New(ctx, id);
}
base::Error NewErrAlreadyBeingAdvertised(const ::y42::context::Ptr& ctx, const ydisc::AdId& id) {
  return ErrAlreadyBeingAdvertised.New(ctx, id);
}
base::Error NewErrBadAdvertisement(const ::y42::context::Ptr& ctx, const base::Error& cause) {
  return ErrBadAdvertisement.New(ctx, cause);
}
base::Error NewErrBadQuery(const ::y42::context::Ptr& ctx, const base::Error& cause) {
  return ErrBadQuery.New(ctx, cause);
}
base::Error NewErrDiscoveryClosed(const ::y42::context::Ptr& ctx) {
  return ErrDiscoveryClosed.New(ctx);
}
base::Error NewErrNoDiscoveryPlugin(const ::y42::context::Ptr& ctx) {
  return ErrNoDiscoveryPlugin.New(ctx);
}

// Sixteen bytes make 32 hex digits, cut at 8, 12, 16 and 20 into groups of 8-4-4-4-12.
std::string Uuid::String() const {
  std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(data()), size()));
  // The type is a vector, so its length is not fixed: another length comes back as undivided hex,
  // and substr would throw on a short one.
  if (hex.size() != 32) return hex;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace {

// A newly defined error has to be listed here as well, or Init does not register it.
const yerror::ErrorDefBase* const kErrors[] = {
    &ErrAdvertisementNotFound, &ErrAlreadyBeingAdvertised, &ErrBadAdvertisement, &ErrBadQuery,
    &ErrDiscoveryClosed,       &ErrNoDiscoveryPlugin,
};

}  // namespace

// Concurrent callers wait in call_once until the first run has finished, so each returns with the
// registrations in place.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    yerror::Init();
    ::y42::rpc::Init();
    ::y42::security::access::Init();
    ydisc::Init();
    security::bcrypter::Init();
    yerror::RegisterAll(kErrors);
    ydl::Register<Uuid>();
    ydl::Register<EncryptionAlgorithm>();
    ydl::Register<EncryptionKey>();
    ydl::Register<AdStatus>();
    ydl::Register<AdHash>();
    ydl::Register<AdInfo>();
    (void)DirectoryDesc();
  });
}

}  // namespace x::ref::lib::discovery
