// The conversion pipe: an in-memory Encoder joined to a Decoder, so that any
// writer of values (a native value's writer, Value::YDLWrite) feeds any reader
// of values (a native reader, Value::YDLRead) directly, without an
// intermediate representation:
//
//   base::Error err = ydl::ConvertPipe(
//       [&](ydl::Encoder& enc) { return src.YDLWrite(enc); },
//       [&](ydl::Decoder& dec) { return dst.YDLRead(dec); });
//
// The writer runs on a task of its own, the reader on the caller's thread,
// and the two take strict turns at every StartValue and FinishValue: each
// value crosses the moment it is written, and only the stack of open values
// and one pending argument exist at any time, so a value of any size converts
// in memory proportional to its nesting depth. Whole bytes cross by reference
// and are copied once, into the reader's target.
//
// The reader's StartValue checks Compatible (compatible.h) for the outermost
// value and for every value held in an any; numbers cross into another kind
// or a narrower width only when they survive exactly, and otherwise fail with
//   "ydl: conversion from <type> into uint<n>|int<n>|float<n> loses precision: <x>"
// Bytes sent whole may be read as a list of numbers, one entry per byte, and
// a list of numbers may be read as bytes when every entry fits in 8 bits.
//
// ConvertPipe returns the first error that either side recorded, else none.
// It returns only after the writer's task has ended, so no task outlives the
// values that the writer and the reader use; the writer wakes with the
// reader's error when the reader fails first.
//
// Locks: each pipe has one mutex and one condition variable; while the reader
// holds the pipe's lock it calls Compatible, which takes the compatibility
// cache's lock. The order is always pipe lock, then cache lock.
#ifndef Y42_YDL_PIPE_H_
#define Y42_YDL_PIPE_H_

#include <functional>

#include "base/error.h"
#include "y42/ydl/coder.h"

namespace y42::ydl {

// Runs write(encoder face) on a new task and read(decoder face) on the
// caller's thread, waits for the task to end and returns the first error.
// write must write exactly one whole value; read must read one.
base::Error ConvertPipe(const std::function<base::Error(Encoder&)>& write,
                        const std::function<base::Error(Decoder&)>& read);

}  // namespace y42::ydl

#endif  // Y42_YDL_PIPE_H_
