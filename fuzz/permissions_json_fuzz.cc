// Reads permissions JSON as a peer or a flag file could give it. Nothing may
// crash or grow without bound, and what was read writes back to a text that
// reads back to the same permissions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "y42/security/access/access.h"

namespace acl = y42::security::access;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    acl::Init();
    return true;
  }();
  (void)init;
  auto perms = acl::ReadPermissions(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!perms.ok()) return 0;
  std::string once;
  acl::WritePermissions(&once, perms->get());
  auto again = acl::ReadPermissions(once);
  if (!again.ok()) __builtin_trap();
  std::string twice;
  acl::WritePermissions(&twice, again->get());
  if (once != twice) __builtin_trap();
  return 0;
}
