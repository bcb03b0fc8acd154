/*
 * Implements the byte-level parts of advertisement ids and the one-time registration that
 * discovery needs. NewAdId fills an id from OpenSSL's random generator, IsValid tells it from the
 * all-zero id, and String prints it as hex. Init runs the setup of ydl and yerror before adding
 * this module's own error and types.
 */
#include "y42/discovery/discovery.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "base/hex.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"
#include "y42/yerror/yerror.h"

namespace y42::discovery {

YDL_DEFINE_NAMED(AdId);
YDL_DEFINE_NAMED(Attributes);
YDL_DEFINE_NAMED(Attachments);
YDL_DEFINE_RECORD(Advertisement);

namespace {

constexpr yerror::Package kPkg{"yx/y42/discovery"};
// No operation raises it; it is registered so that peers' errors of that
// identifier read with their message.
const yerror::ErrorDef<> errAdIdSizeMismatch{kPkg, "errAdIdSizeMismatch", yerror::NoRetry,
                                             "id string size mismatch"};

}  // namespace

bool AdId::IsValid() const {
  return std::any_of(begin(), end(), [](uint8_t b) { return b != 0; });
}

std::string AdId::String() const {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(data()), size()));
}

base::Result<AdId> NewAdId() {
  AdId id;
  // RAND_bytes returns 1 only on success, so 0 and -1 both become an error and no partly filled id
  // escapes.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return base::NewError("discovery: the random source failed");
  }
  return id;
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    yerror::Init();
    yerror::RegisterAll({&errAdIdSizeMismatch});
    ydl::Register<AdId>();
    ydl::Register<Attributes>();
    ydl::Register<Attachments>();
    ydl::Register<Advertisement>();
  });
}

}  // namespace y42::discovery
