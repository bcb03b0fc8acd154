#include "x/ref/services/tidestore/bridge/value_form.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "y42/yom/binary_util.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::bridge {

namespace {

namespace yom = ::y42::yom;

// The start of a one-shot encoding that Encode was seen to write: the
// version byte, the type messages and the value message's type id, for a
// value of `type`; then the length of the value's bytes when hasLen, then
// those bytes. For a RawBytes of that type with no tables and a value that
// is not nil, Encode writes the same start and a length or none whatever
// the value: only the value's bytes and their length vary.
struct knownStart {
  std::string start;
  const y42::ydl::Type* type = nullptr;
  bool hasLen = false;
};

constexpr size_t kKnownStarts = 8;

struct knownStarts {
  std::array<knownStart, kKnownStarts> slots;
  size_t next = 0;
};

knownStarts& Known() {
  thread_local knownStarts k;
  return k;
}

// The values whose encoding is start, length, data: no any and no type
// object inside (no tables), not the nil form Encode writes its own way.
bool plain(const yom::RawBytes& raw) {
  return raw.Version == yom::Version81 && raw.Type != nullptr && raw.RefTypes.empty() &&
         raw.AnyLengths.empty() &&
         !(raw.Data.size() == 1 && static_cast<uint8_t>(raw.Data[0]) == yom::WireCtrlNil);
}

// Whether value is k.start, the shortest form of data's length when
// k.hasLen, then data, and nothing else.
bool matches(std::string_view value, const knownStart& k, std::string_view data) {
  uint8_t len[yom::kMaxUintLen] = {};
  const size_t n = k.hasLen ? static_cast<size_t>(yom::binaryPutUint(len, data.size()) - len) : 0;
  if (value.size() != k.start.size() + n + data.size()) return false;
  return value.starts_with(k.start) && std::memcmp(value.data() + k.start.size(), len, n) == 0 &&
         value.ends_with(data);
}

// Learns the start of value, which Encode(raw) gave byte for byte.
void learn(std::string_view value, const yom::RawBytes& raw) {
  base::Result<size_t> types = yom::computeTypeDecoderCacheKey(value);
  if (!types.ok()) return;
  base::Result<yom::IntWithControl> id =
      yom::byteSliceBinaryPeekIntWithControl(value.substr(*types));
  if (!id.ok()) return;
  const size_t startLen = *types + static_cast<size_t>(id->byteLen);
  if (startLen + raw.Data.size() > value.size()) return;
  knownStart k{std::string(value.substr(0, startLen)), raw.Type,
               value.size() > startLen + raw.Data.size()};
  // Anything else between the type id and the value's bytes: not learnt.
  if (!matches(value, k, raw.Data)) return;
  knownStarts& known = Known();
  known.slots[known.next++ % kKnownStarts] = std::move(k);
}

}  // namespace

base::Result<bool> DecodeStoredForm(std::string_view value, yom::RawBytes* raw) {
  if (base::Error err = yom::Decode(value, raw)) return err;
  if (!plain(*raw)) return false;
  for (const knownStart& k : Known().slots) {
    if (k.type == raw->Type && value.starts_with(k.start)) return matches(value, k, raw->Data);
  }
  base::Result<std::string> enc = yom::Encode(*raw);
  if (!enc.ok() || *enc != value) return false;
  learn(value, *raw);
  return true;
}

}  // namespace x::ref::services::tidestore::bridge
