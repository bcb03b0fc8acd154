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
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/result.h"
#include "y42/ydl/coder.h"
#include "y42/ydl/native.h"
#include "y42/yom/version.h"

namespace y42::ydl {
class Value;
}  // namespace y42::ydl

namespace y42::yom {

class RawBytes;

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

// The parts of one one-shot decode and of one one-shot encode (oneshot.cc).
// Each thread keeps a few of them, with the storage of their stacks, message
// buffer and output, and hands them out again, so that the steady state of
// one-shot coding allocates nothing beyond what it returns.
struct OneShotDecodeState;
struct OneShotEncodeState;

// The capture of bytes into raw, without a decoder, when they begin with the
// type messages of the thread's last decode and the value's message carries
// its length and no tables (no any, no type object), and the value's bytes
// pass the walk that a decoder's capture would take: true, with raw just
// what Decode gives. False, raw untouched, for anything else: Decode then
// reads the bytes, with its exact errors.
bool DecodeRawBytesFast(std::string_view bytes, RawBytes* raw);

// The first steps of DecodeRawBytesFast without the walk and the copy: when
// bytes begin with the type messages of the thread's last decode and the
// value's message carries its length and no tables, true with the value's
// type and its bytes (a view into bytes). The bytes are not checked: a
// caller that reads them in place first walks them at least as strictly as
// the decoder's capture would, and otherwise hands bytes to Decode.
bool PeekPlainValue(std::string_view bytes, const ydl::Type** type, std::string_view* data);

// A decoder over bytes whose types come from the cache when their prefix was
// decoded before. After a successful read on a miss, Commit caches them.
class OneShotDecoder {
 public:
  explicit OneShotDecoder(std::string_view bytes);
  ~OneShotDecoder();
  OneShotDecoder(const OneShotDecoder&) = delete;
  OneShotDecoder& operator=(const OneShotDecoder&) = delete;

  // The error of the key, if any; the decoder is not usable then.
  const base::Error& err() const { return err_; }
  ydl::Decoder& decoder() { return *dec_; }
  void Commit();

 private:
  base::Error err_;
  OneShotDecodeState* state_ = nullptr;
  ydl::Decoder* dec_ = nullptr;  // the state's decoder
};

// The encoder of one one-shot encode.
class OneShotEncoder {
 public:
  explicit OneShotEncoder(Version version);
  ~OneShotEncoder();
  OneShotEncoder(const OneShotEncoder&) = delete;
  OneShotEncoder& operator=(const OneShotEncoder&) = delete;

  ydl::Encoder& encoder() { return *enc_; }
  // Writes a dynamic value as Encoder::Encode does.
  base::Error EncodeDynamic(const ydl::Value& value);
  // The bytes written so far.
  std::string Take();
  // The same bytes in place: valid until the next write or the encoder's end.
  std::string_view View() const;

 private:
  OneShotEncodeState* state_;
  ydl::Encoder* enc_;  // the state's engine
};

// The bytes of decoder storage the calling thread keeps for its next decode.
size_t OneShotSpareDecoderBytesForTest();
// The cache, for tests.
size_t OneShotCacheSizeForTest();
bool OneShotCacheHasForTest(std::string_view key);
void OneShotCacheClearForTest();
// Whether the encoding side caches the start of a string of type t.
bool OneShotPrefixCachedForTest(const ydl::Type* t);

}  // namespace internal

template <typename T>
base::Result<std::string> VersionedEncode(Version version, const T& value) {
  internal::OneShotEncoder enc(version);
  base::Error err;
  if constexpr (std::is_same_v<T, ydl::Value>) {
    err = enc.EncodeDynamic(value);
  } else {
    err = ydl::Write(enc.encoder(), value);
  }
  if (err) return err;
  return enc.Take();
}

template <typename T>
base::Error Decode(std::string_view bytes, T* target) {
  if constexpr (std::is_same_v<T, RawBytes>) {
    // Rows of a store are values of a few types in a row.
    if (internal::DecodeRawBytesFast(bytes, target)) return base::Error();
  }
  internal::OneShotDecoder d(bytes);
  if (d.err()) return d.err();
  if (base::Error err = ydl::Read(d.decoder(), target)) return err;
  d.Commit();
  return base::Error();
}

}  // namespace y42::yom

#endif  // Y42_YOM_ONESHOT_H_
