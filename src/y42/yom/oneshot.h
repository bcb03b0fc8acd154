// One-shot encoding and decoding: one value as one self-contained byte string
// (the version byte, the type messages the value needs, one value message).
//
//   base::Result<std::string> bytes = yom::Encode(point);
//   Point back;
//   if (base::Error err = yom::Decode(*bytes, &back)) return err;
//
// Strings that begin with the same type messages byte for byte (values of the
// same types) share the types built from them: Decode keeps, per distinct
// prefix of type messages, the types its first successful read built, so a
// later string with that prefix goes straight to its value message. The
// cache holds at most kMaxOneShotCacheEntries prefixes of at most
// kMaxOneShotCacheBytes bytes in all and drops the least recently used
// first: its keys come from whoever wrote the bytes.
//
// Encode and Decode may be called from any number of threads at once.
#ifndef Y42_YOM_ONESHOT_H_
#define Y42_YOM_ONESHOT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/native.h"
#include "y42/ydl/value.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/wire_type.h"

namespace y42::yom {

inline constexpr size_t kMaxOneShotCacheEntries = 1024;
inline constexpr size_t kMaxOneShotCacheBytes = size_t{16} << 20;

// The bytes of one value: a ydl::Value, a record or any native value.
template <typename T>
base::Result<std::string> VersionedEncode(Version version, const T& value);
template <typename T>
base::Result<std::string> Encode(const T& value) {
  return VersionedEncode(Version81, value);
}

// Reads the one value of bytes into target (anything Decoder::Decode takes).
// Bytes after the value message are not read.
template <typename T>
base::Error Decode(std::string_view bytes, T* target);

// The length of the cache key of bytes: the version byte and every type
// message in front of the first value message, found without decoding.
base::Result<size_t> computeTypeDecoderCacheKey(std::string_view bytes);

namespace internal {

// A decoder over bytes whose types come from the cache when their prefix was
// decoded before. After a successful read on a miss, Commit caches them.
class OneShotDecoder {
 public:
  explicit OneShotDecoder(std::string_view bytes);
  // The error of the key, if any; the decoder is not usable then.
  const base::Error& err() const { return err_; }
  Decoder& decoder() { return *dec_; }
  void Commit();

 private:
  base::Error err_;
  std::string_view key_;
  std::shared_ptr<TypeDecoder> miss_;  // the type decoder of a miss, to cache
  std::unique_ptr<Decoder> dec_;
};

// The cache, for tests.
size_t OneShotCacheSizeForTest();
bool OneShotCacheHasForTest(std::string_view key);
void OneShotCacheClearForTest();

}  // namespace internal

template <typename T>
base::Result<std::string> VersionedEncode(Version version, const T& value) {
  auto sink = std::make_shared<StringSink>();
  std::unique_ptr<Encoder> enc = NewVersionedEncoder(version, sink);
  base::Error err;
  if constexpr (std::is_same_v<T, ydl::Value>) {
    err = enc->Encode(value);
  } else {
    err = ydl::Write(enc->SchemaEncoder(), value);
  }
  if (err) return err;
  return sink->Take();
}

template <typename T>
base::Error Decode(std::string_view bytes, T* target) {
  internal::OneShotDecoder d(bytes);
  if (d.err()) return d.err();
  if (base::Error err = d.decoder().Decode(target)) return err;
  d.Commit();
  return base::Error();
}

}  // namespace y42::yom

#endif  // Y42_YOM_ONESHOT_H_
