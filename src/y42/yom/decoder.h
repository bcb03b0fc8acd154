// yom::Decoder: reads a YOM stream one message at a time and serves the type
// system's Decoder interface over it.
//
//   std::unique_ptr<yom::Decoder> dec =
//       yom::NewDecoder(std::make_shared<yom::StringSource>(bytes));
//   ydl::Value v;
//   if (base::Error err = dec->Decode(&v)) return err;    // the next value
//   Point p;
//   if (base::Error err = dec->Decode(&p)) return err;    // a native record
//
// Type messages travel inline, in front of the value messages that need them
// (NewDecoder), or on a type flow of their own read by a shared TypeDecoder
// (NewDecoderWithTypeDecoder; type_decoder.h). The end of the stream at a
// message boundary is base::EndOfStream(), unchanged. Input that ends inside
// a message, or after inline type messages and before the value they precede
// (a cut value), is errIndexOutOfRange, never taken for the end of the
// stream.
//
// Everything a peer sends is checked: nothing in the input stops the process,
// sizes an allocation beyond what the rest of the input can hold, or nests
// values deeper than kMaxValueDepth. Numbers are delivered only when they
// survive exactly in the reader's width. A decoder belongs to one thread at a
// time; after an error it is discarded.
//
// This header names only what a reader needs; its engine lives in
// decoder_internal.h, which only yom's own files include.
#ifndef Y42_YOM_DECODER_H_
#define Y42_YOM_DECODER_H_

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/ydl/coder.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/limits.h"

namespace y42::ydl {
class Value;
// Defined in y42/ydl/native.h, which the header of every declared record
// brings in; a file that decodes another native value (a vector, a string, a
// number) includes native.h itself.
template <typename T>
base::Error Read(Decoder& dec, T* target);
}  // namespace y42::ydl

namespace y42::yom {

class TypeDecoder;
class decoder81;

class Decoder {
 public:
  // Use NewDecoder or NewDecoderWithTypeDecoder.
  explicit Decoder(std::unique_ptr<decoder81> engine);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The decoder as the type system's Decoder interface, for readers that
  // drive it by hand.
  ydl::Decoder& SchemaDecoder() { return *dec_; }

  // Reads the next value of the stream into a target: a ydl::Value, a
  // RawBytes or any native target ydl::Read accepts.
  template <typename T>
  base::Error Decode(T* target) {
    return ydl::Read(*dec_, target);
  }
  base::Error Decode(ydl::Value* target);

  // The next byte of the stream, raw, between values: the bytes the decoder
  // holds buffered first, then its source; base::EndOfStream() when the
  // stream has ended. For a format that puts something other than messages
  // after its last value (or requires that nothing follow it).
  base::Result<uint8_t> ReadRawByte();

  // Replaces the context that cuts short a wait for a type on a separate
  // type flow (NewDecoderWithTypeDecoder), for an owner whose context for
  // the stream changes (the old one may be canceled).
  void SetContext(context::Ptr ctx);

 private:
  std::unique_ptr<ydl::Decoder> dec_;  // a decoder81
};

// A decoder over a byte source; type messages travel inline.
std::unique_ptr<Decoder> NewDecoder(std::shared_ptr<ByteSource> r);
// A decoder over a byte source that holds value messages only; the types come
// from typeDec, which a reading task fills from a type flow of its own
// (TypeDecoder::Start). A wait for a type that has not arrived ends when it
// arrives, when the type flow ends or fails, when typeDec is stopped, or when
// ctx (if given) is done.
std::unique_ptr<Decoder> NewDecoderWithTypeDecoder(std::shared_ptr<ByteSource> r,
                                                   std::shared_ptr<TypeDecoder> typeDec,
                                                   context::Ptr ctx = nullptr);

}  // namespace y42::yom

#endif  // Y42_YOM_DECODER_H_
