// yom::Version, the version byte that opens a stream, alone: what a header
// that names the version of its bytes needs, without the type-message
// records of wire_type.h.
//
//   raw.Version == yom::Version81;
//   raw.Version.String();  // "Version81"
#ifndef Y42_YOM_VERSION_H_
#define Y42_YOM_VERSION_H_

#include <cstdint>
#include <string>

#include "base/fmt.h"
#include "y42/ydl/record.h"

namespace y42::yom {

// The version byte that opens a stream.
struct Version : ydl::Scalar<uint8_t> {
  using Scalar::Scalar;
  YDL_NAMED(Version, "yx/y42/yom.Version", ydl::Scalar<uint8_t>)

  constexpr uint8_t Byte() const { return value(); }
  // "Version" and the byte in lower-case hexadecimal: "Version81".
  std::string String() const;
  friend void FormatValue(base::FormatState& f, const Version& v) { f.WriteDefault(v.String()); }
};

// The one version of the format.
inline constexpr Version Version81{0x81};

}  // namespace y42::yom

#endif  // Y42_YOM_VERSION_H_
