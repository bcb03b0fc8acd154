// The conversion pipe: an in-memory Encoder joined to a Decoder, so that any
// writer of values (a native value's writer, Value::YDLWrite) feeds any reader
// of values (a native reader, Value::YDLRead):
//
//   base::Error err = ydl::ConvertPipe(
//       [&](ydl::Encoder& enc) { return src.YDLWrite(enc); },
//       [&](ydl::Decoder& dec) { return dst.YDLRead(dec); });
//
// Both sides run on the caller's thread and start no task. The writer runs
// first and its calls are recorded, with a copy of what it passes by
// reference; the reader then runs, and each of its StartValue and FinishValue
// calls plays the writer's calls up to the writer's next StartValue or
// FinishValue, so every call of either side sees what it would see if the
// two ran side by side and took strict turns at every StartValue and
// FinishValue. The recording holds the whole value, so a conversion takes
// memory proportional to the value, once.
//
// The reader's StartValue checks Compatible (compatible.h) for the outermost
// value and for every value held in an any; numbers cross into another kind
// or a narrower width only when they survive exactly, and otherwise fail with
//   "ydl: conversion from <type> into uint<n>|int<n>|float<n> loses precision: <x>"
// Bytes sent whole may be read as a list of numbers, one entry per byte, and
// a list of numbers may be read as bytes when every entry fits in 8 bits.
//
// ConvertPipe returns the first error that either side recorded, else none:
// the writer's error where the reader meets it, the reader's where the
// writer would have met it. A pipe has no lock; conversions on different
// threads share nothing but the compatibility cache.
#ifndef Y42_YDL_PIPE_H_
#define Y42_YDL_PIPE_H_

#include <functional>

#include "base/error.h"
#include "y42/ydl/coder.h"

namespace y42::ydl {

// Runs write(encoder face), then read(decoder face), both on the caller's
// thread, and returns the first error. write must write exactly one whole
// value; read must read one.
base::Error ConvertPipe(const std::function<base::Error(Encoder&)>& write,
                        const std::function<base::Error(Decoder&)>& read);

}  // namespace y42::ydl

#endif  // Y42_YDL_PIPE_H_
