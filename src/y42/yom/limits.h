// Limits that the YOM encoder and decoder share: whatever a decoder would
// refuse, an encoder refuses to write, so that nothing written is unreadable.
#ifndef Y42_YOM_LIMITS_H_
#define Y42_YOM_LIMITS_H_

#include <cstdint>

namespace y42::yom {

// The deepest nesting of values: each value started inside another counts one
// level, values held in an any and scalars included. Readers and writers of
// values recurse per level: a value this deep needs about 2.7 MB of stack to
// be written and read in a sanitizer build, within a default 8 MiB thread
// stack, and several times less in a release build.
inline constexpr int64_t kMaxValueDepth = 1000;

}  // namespace y42::yom

#endif  // Y42_YOM_LIMITS_H_
