// Fuzzes the readers of discovery's compact encodings, which take what a
// nearby peer advertises: packed address lists (raw DEFLATE included),
// packed encryption keys, wrapped keys' ciphertexts and base32hex text. The
// first byte picks the reader. What reads is written again and must read
// back the same; an address list holds no more than an advertiser sends,
// however little DEFLATE it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "footprint.h"
#include "x/ref/lib/discovery/encoding.h"

namespace discovery = ::x::ref::lib::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto addrs = discovery::UnpackAddresses(in);
      if (addrs.ok()) {
        if (fuzz::footprint(*addrs) > fuzz::kMaxAddressesFootprint) __builtin_trap();
        auto again = discovery::UnpackAddresses(discovery::PackAddresses(*addrs));
        if (!again.ok() || *again != *addrs) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto keys = discovery::UnpackEncryptionKeys(in);
      if (keys.ok()) {
        auto again = discovery::UnpackEncryptionKeys(
            discovery::PackEncryptionKeys(std::get<0>(*keys), std::get<1>(*keys)));
        if (!again.ok() || *again != *keys) __builtin_trap();
      }
      break;
    }
    case 2: {
      auto wc = discovery::DecodeWireCiphertext(in);
      if (wc.ok()) {
        auto again = discovery::DecodeWireCiphertext(discovery::EncodeWireCiphertext(*wc));
        if (!again.ok() || *again != *wc) __builtin_trap();
      }
      break;
    }
    default: {
      auto bytes = discovery::Base32HexDecode(in);
      if (bytes.ok()) {
        auto again = discovery::Base32HexDecode(discovery::Base32HexEncode(*bytes));
        if (!again.ok() || *again != *bytes) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
