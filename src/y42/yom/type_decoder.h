// yom::TypeDecoder: the reading side of the type encoder. It reads type
// messages, keeps each record until every type it refers to is known, builds
// the described types through ydl::TypeBuilder (so they are the same unique
// types as anywhere else) and tells value decoders which type an id stands
// for.
//
// Inline, a value decoder's own type decoder reads type messages from the
// value stream as they come (decoder.h). On a separate type flow:
//
//   std::shared_ptr<yom::TypeDecoder> td = yom::NewTypeDecoder(type_flow);
//   td->Start();                                   // the reading task
//   auto dec = yom::NewDecoderWithTypeDecoder(value_flow, td);
//   ...                                            // any number of decoders
//   td->Stop();                                    // no new reads after the current one
//
// A lookup of an id not known yet waits while the reading task runs; it ends
// with the type, or with an error when the flow ends (end of input) or fails,
// when the task was never started or has ended after Stop (errStartNotCalled),
// or when the caller's context is done. The owner ends the type flow (its byte
// source returns an error) before dropping the type decoder: the destructor
// joins the reading task.
//
// Types from a peer are bounded before they are built: a type nests at most
// kMaxTypeDepth levels, its zero value holds at most kMaxZeroValueElems
// elements inline (arrays are preallocated; a byte array, of at most
// kMaxByteArrayLen bytes, counts as a share of them), and its text form, with
// the named types it reaches spelled out, is at most kMaxTypeTextLen bytes. At
// most kMaxWaitingTypes records of incomplete type messages wait at once.
//
// Locks: buildMu_ before processingControlMu_ and before typeMu_; the reading
// task never holds two at once.
#ifndef Y42_YOM_TYPE_DECODER_H_
#define Y42_YOM_TYPE_DECODER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "y42/context/context_fwd.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decbuf.h"
#include "y42/yom/wire_type.h"

namespace y42::yom {

class decoder81;

inline constexpr int64_t kMaxTypeDepth = 64;
inline constexpr int64_t kMaxZeroValueElems = int64_t{1} << 16;
// A byte array may be as long as a message: its zero value takes memory only
// when its bytes are asked for, and a value read holds the bytes that arrived.
// It counts as one element per kMaxByteArrayLen / kMaxZeroValueElems bytes.
inline constexpr int64_t kMaxByteArrayLen = kMaxBinaryMsgLen;
inline constexpr int64_t kMaxTypeTextLen = int64_t{1} << 20;
// Records of incomplete type messages wait only for the rest of their cycle,
// which the writer sends in the same batch; a flow that leaves more than this
// many, or this many bytes of them, waiting at once is refused.
inline constexpr int64_t kMaxWaitingTypes = 4096;
inline constexpr int64_t kMaxWaitingTypeBytes = int64_t{4} << 20;

namespace internal {

// What the limits above measure of a type: its nesting depth, the elements
// its zero value holds inline, and a bound on the length of its text, which
// spells out every named type it reaches.
struct TypeShape {
  int64_t depth = 1;
  int64_t zeroElems = 1;
  int64_t textLen = 0;
};

// A built type and its shape.
struct KnownType {
  const ydl::Type* type = nullptr;
  TypeShape shape;
};
using IdTypeMap = std::unordered_map<TypeId, KnownType>;

// Fails, as a type decoder would, when the messages a type encoder writes
// for t exceed the limits above: what a decoder refuses is never written.
base::Error CheckTypeLimits(const ydl::Type* t);

}  // namespace internal

class TypeDecoder {
 public:
  // Use NewTypeDecoder, or the value decoders' creators.
  TypeDecoder(std::shared_ptr<decbuf> buf,
              std::shared_ptr<const internal::IdTypeMap> frozen = nullptr);
  ~TypeDecoder();
  TypeDecoder(const TypeDecoder&) = delete;
  TypeDecoder& operator=(const TypeDecoder&) = delete;

  // Starts the reading task unless it runs, and withdraws a stop request.
  void Start() EXCLUDES(buildMu_, processingControlMu_);
  // Asks the reading task to stop after the read it is in. Lookups go on
  // waiting for that read; when the task has ended, lookups of unknown ids
  // end with errStartNotCalled. Does not wait.
  void Stop() EXCLUDES(processingControlMu_);

  // The type of an id; waits as described above. ctx may be null.
  base::Result<const ydl::Type*> lookupType(TypeId id, const context::Ptr& ctx = nullptr)
      EXCLUDES(buildMu_, processingControlMu_, typeMu_);
  // The bootstrap or built type of an id, or nullptr; never waits.
  const ydl::Type* lookupKnownType(TypeId id) const EXCLUDES(typeMu_);
  // For a waiter that holds no thread: a signal that fires once the reading
  // task has handled its next message or has ended; null when no more types
  // will come (the task is not running, or its reading has ended or failed).
  // Taken before a lookupKnownType that finds nothing, it fires for any type
  // that arrives after that lookup.
  base::SignalPtr Progress() EXCLUDES(buildMu_, processingControlMu_);
  // Reads one type message and records it, building its type when the
  // message is complete.
  base::Error readSingleType() EXCLUDES(buildMu_, typeMu_);

  // Records a type under an id directly (raw-bytes decoders number the types
  // of their record this way). Fails for a bootstrap id or an id in use.
  base::Error addKnownType(TypeId id, const ydl::Type* t) EXCLUDES(typeMu_);

  // The built types, frozen, for the one-shot cache; the decoder must not be
  // used to read further.
  std::shared_ptr<const internal::IdTypeMap> Freeze() EXCLUDES(typeMu_);

 private:
  // One build: the pending handles and shapes of the records it reaches.
  struct Build;
  // A type that a record refers to, with its shape.
  struct Ref;

  void processLoop() EXCLUDES(buildMu_, processingControlMu_, typeMu_);
  base::Error addWireTypeBuildLocked(TypeId id, wireType rec) REQUIRES(buildMu_) EXCLUDES(typeMu_);
  base::Error buildType(TypeId id) REQUIRES(buildMu_) EXCLUDES(typeMu_);
  base::Result<Ref> makeType(Build& b, TypeId id, int64_t depth) REQUIRES(buildMu_)
      EXCLUDES(typeMu_);
  base::Result<Ref> lookupOrMakeType(Build& b, TypeId id, int64_t depth) REQUIRES(buildMu_)
      EXCLUDES(typeMu_);
  // Makes the unnamed type that the record of id describes (entered in the
  // build under id when enterAsId; a named type enters its name instead) and
  // fills it.
  base::Result<Ref> makeBase(Build& b, TypeId id, bool enterAsId, const wireType& rec,
                             int64_t depth) REQUIRES(buildMu_) EXCLUDES(typeMu_);
  // The bootstrap or built type of an id with its shape; false when unknown.
  bool lookupKnown(TypeId id, internal::KnownType* out) const EXCLUDES(typeMu_);
  // Wakes every waiting lookup.
  void broadcastLocked() REQUIRES(buildMu_);

  // Constant after construction.
  std::shared_ptr<const internal::IdTypeMap> frozen_;  // a cached decoder's types, or none

  mutable base::SharedMutex typeMu_;
  internal::IdTypeMap idToType_ GUARDED_BY(typeMu_);

  base::Mutex buildMu_ ACQUIRED_BEFORE(processingControlMu_, typeMu_);
  base::Error err_ GUARDED_BY(buildMu_);
  std::unordered_map<TypeId, wireType> idToWire_ GUARDED_BY(buildMu_);
  int64_t idToWireBytes_ GUARDED_BY(buildMu_) = 0;  // the records' size, roughly
  // Waiting lookups wait on it; closed and dropped after every handled
  // message and when the reading task ends. Made by the first waiter.
  base::SignalPtr progress_ GUARDED_BY(buildMu_);

  // Used only by the reading side: the reading task, or the one value
  // decoder of an inline stream. dec_ reads buf_ and is made when first needed.
  const std::shared_ptr<decbuf> buf_;
  std::unique_ptr<decoder81> dec_;

  base::Mutex processingControlMu_;
  bool taskRunning_ GUARDED_BY(processingControlMu_) = false;
  bool taskShouldStop_ GUARDED_BY(processingControlMu_) = false;
  base::Task task_ GUARDED_BY(processingControlMu_);
  // Set by the first Start; read by the destructor alone.
  std::atomic<bool> everStarted_{false};
};

// A type decoder over a type flow of its own; the reading task is not started.
std::shared_ptr<TypeDecoder> NewTypeDecoder(std::shared_ptr<ByteSource> r);

}  // namespace y42::yom

#endif  // Y42_YOM_TYPE_DECODER_H_
