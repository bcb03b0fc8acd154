// The YOM value encoder: writes typed values as a stream of messages.
//
//   auto sink = std::make_shared<yom::StringSink>();
//   std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(sink);
//   if (auto err = enc->Encode(value)) return err;   // a record, native value or ydl::Value
//   // sink->data(): 81, the type messages the value needs, its value message
//
// A stream is the version byte 0x81 followed by messages. A type message
// describes one type (id -t, a byte length, a wireType record); a value
// message carries one value (id +t, the header lists its type calls for, the
// value). Types get their ids from a TypeEncoder: by default one of the
// encoder's own, writing its type messages into the same stream; with
// NewEncoderWithTypeEncoder one shared by many encoders, writing to a type
// flow of its own.
//
// Values may also be written with the schema encoder operations directly
// (SchemaEncoder()); each top-level value is one message, written to the sink
// when its outermost value is finished: its header and body in one write, or
// in two when its type contains any or typeobject.
//
// After a failure nothing of the unfinished value message has reached the
// sink, but the open values stay open: go on with a new encoder. An encoder
// is used by one thread at a time; the type encoder it shares may be used by
// many.
//
// This header names only what a writer needs; its engine lives in
// encoder_internal.h, which only yom's own files include.
#ifndef Y42_YOM_ENCODER_H_
#define Y42_YOM_ENCODER_H_

#include <memory>

#include "base/error.h"
#include "y42/ydl/coder.h"
#include "y42/yom/byte_io.h"

namespace y42::ydl {
class Value;
// Defined in y42/ydl/native.h, which the header of every declared record
// brings in; a file that encodes another native value (a vector, a string, a
// number) includes native.h itself.
template <typename T>
base::Error Write(Encoder& enc, const T& v);
}  // namespace y42::ydl

namespace y42::yom {

class TypeEncoder;
class encoder81;
struct Version;  // version.h

class Encoder {
 public:
  // Use the New... functions below.
  explicit Encoder(std::unique_ptr<encoder81> engine);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes value as the next value message, with the type messages it needs:
  // a declared record or any native value (through ydl::Write), or a
  // dynamic value; a dynamic value that is nothing is written as a nil any.
  template <typename T>
  base::Error Encode(const T& value) {
    return ydl::Write(*enc_, value);
  }
  base::Error Encode(const ydl::Value& value);

  // The engine as the schema encoder, for writing values with its operations.
  ydl::Encoder& SchemaEncoder() { return *enc_; }

 private:
  std::unique_ptr<ydl::Encoder> enc_;  // an encoder81
};

std::unique_ptr<Encoder> NewEncoder(std::shared_ptr<ByteSink> writer);
// Any version but 0x81 stops the process: "unsupported YOM version: %x".
std::unique_ptr<Encoder> NewVersionedEncoder(Version version, std::shared_ptr<ByteSink> writer);
// Type messages go wherever typeEnc writes; several encoders may share it.
std::unique_ptr<Encoder> NewEncoderWithTypeEncoder(std::shared_ptr<ByteSink> writer,
                                                   std::shared_ptr<TypeEncoder> typeEnc);
std::unique_ptr<Encoder> NewVersionedEncoderWithTypeEncoder(Version version,
                                                            std::shared_ptr<ByteSink> writer,
                                                            std::shared_ptr<TypeEncoder> typeEnc);

}  // namespace y42::yom

#endif  // Y42_YOM_ENCODER_H_
