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
#include <optional>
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
#include "y42/yom/type_encoder.h"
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
// Its parts live in it, not on the heap, and the storage of the value stack
// passes from one to the next on a thread, so that a decode with a cache hit
// allocates nothing of its own.
class OneShotDecoder {
 public:
  explicit OneShotDecoder(std::string_view bytes);
  ~OneShotDecoder();
  OneShotDecoder(const OneShotDecoder&) = delete;
  OneShotDecoder& operator=(const OneShotDecoder&) = delete;

  // The error of the key, if any; the decoder is not usable then.
  const base::Error& err() const { return err_; }
  Decoder& decoder() { return *dec_; }
  void Commit();

 private:
  base::Error err_;
  std::string_view key_;
  bool miss_ = false;  // the type decoder read the type messages: cache it
  // Destroyed in reverse: the decoder, then its type decoder, then the buffer
  // both read.
  std::optional<decbuf> buf_;
  std::optional<TypeDecoder> typeDec_;
  std::optional<Decoder> dec_;
};

// The parts of one one-shot encode, made in place. The message buffer and
// the output's storage pass from one encode to the next on a thread, so that
// an encode allocates little beyond the string it returns.
class OneShotEncoder {
 public:
  explicit OneShotEncoder(Version version);
  ~OneShotEncoder();
  OneShotEncoder(const OneShotEncoder&) = delete;
  OneShotEncoder& operator=(const OneShotEncoder&) = delete;

  encoder81& engine() { return engine_; }
  // The bytes written so far.
  std::string Take();

 private:
  class Sink final : public ByteSink {
   public:
    base::Error Write(std::string_view data) override {
      out.append(data);
      return base::Error();
    }
    std::string out;
  };

  Sink sink_;
  TypeEncoder typeEnc_;
  encoder81 engine_;
};

// The bytes of decoder storage the calling thread keeps for its next decode.
size_t OneShotSpareDecoderBytesForTest();
// The cache, for tests.
size_t OneShotCacheSizeForTest();
bool OneShotCacheHasForTest(std::string_view key);
void OneShotCacheClearForTest();

}  // namespace internal

template <typename T>
base::Result<std::string> VersionedEncode(Version version, const T& value) {
  internal::OneShotEncoder enc(version);
  base::Error err;
  if constexpr (std::is_same_v<T, ydl::Value>) {
    err = encodeDynamicValue(enc.engine(), value);
  } else {
    err = ydl::Write(enc.engine(), value);
  }
  if (err) return err;
  return enc.Take();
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
