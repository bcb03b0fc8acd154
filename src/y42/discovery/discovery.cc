#include "y42/discovery/discovery.h"

#include <algorithm>
#include <string_view>

#include "base/hex.h"

namespace y42::discovery {

bool AdId::IsValid() const {
  return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

std::string AdId::String() const {
  return base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace y42::discovery
