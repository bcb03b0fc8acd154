/*
 * Defines the wire records and registers them with the crypter's errors, once per process and
 * after the ydl and yerror layers are initialised; concurrent callers of Init wait until it is
 * done.
 */
#include "x/ref/lib/security/bcrypter/wire.h"

#include <mutex>

#include "x/ref/lib/security/bcrypter/crypter.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::lib::security::bcrypter {

YDL_DEFINE_RECORD(WireCiphertext);
YDL_DEFINE_RECORD(WireParams);
YDL_DEFINE_RECORD(WirePrivateKey);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::y42::ydl::NativeInit();
    ::y42::yerror::Init();
    internal::RegisterErrors();
    ::y42::ydl::Register<WireCiphertext>();
    ::y42::ydl::Register<WirePrivateKey>();  // and WireParams
  });
}

}  // namespace x::ref::lib::security::bcrypter
