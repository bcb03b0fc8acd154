// ydl::Transcode copies the next value of a decoder to an encoder as it
// stands, without making a native or dynamic value of it:
//
//   ydl::Transcode(enc, dec);   // one whole value, nil or not
//
// Each value the decoder opens is opened on the encoder with the decoder's
// own type, its contents are copied one scalar, entry or field at a time, and
// both sides are closed again; nothing is converted. Compared with a writer of
// the same value the encoder sees an equivalent long-form sequence: every
// value opened by StartValue and closed by FinishValue with the Encode...
// calls in between, a length hint for arrays too (the decoder's, unchanged),
// fields in the order the decoder delivers them (zero fields included), and
// map and set entries in the decoder's order. Only one scalar, or the bytes
// of one byte list or array, is held at a time.
//
// The first error of either side ends the copy and is returned unchanged;
// what was already written stays written.
#ifndef Y42_YDL_TRANSCODE_H_
#define Y42_YDL_TRANSCODE_H_

#include "base/error.h"
#include "y42/ydl/coder.h"

namespace y42::ydl {

base::Error Transcode(Encoder& e, Decoder& d);

}  // namespace y42::ydl

#endif  // Y42_YDL_TRANSCODE_H_
