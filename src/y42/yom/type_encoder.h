// yom::TypeEncoder: numbers the types of one flow of type messages and writes
// each type's message once.
//
//   auto flow = std::make_shared<yom::StringSink>();
//   std::shared_ptr<yom::TypeEncoder> types = yom::NewTypeEncoder(flow);
//   auto enc = yom::NewEncoderWithTypeEncoder(callSink, types);   // any number of these
//
// Ids 1 to 40 belong to the bootstrap types and cost nothing; every other
// type gets the next id from 41, in the order first met (a type before the
// types first met inside it), and its message is written after the messages
// of the types it refers to. A message that refers to a type whose message
// comes later in the same call (a cycle) is preceded by the byte E2.
//
// Failures. A failed write of the version byte is tried again on the next
// call. A failed write of a type message is final: that error is returned by
// every later encode of a type that is not a bootstrap type, so that no
// value names a type its reader may never have received. An id is handed out
// to other callers only once the whole call that described the type has
// written its messages.
//
// Thread-safe: any number of value encoders may call encode at once.
// Lock order: encMu_ before typeMu_.
#ifndef Y42_YOM_TYPE_ENCODER_H_
#define Y42_YOM_TYPE_ENCODER_H_

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "y42/ydl/type.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/wire_type.h"

namespace y42::yom {

class encoder81;
enum encoderMode : int;  // encoder_internal.h

struct TypeEncoderStep;

// The ids a type encoder has handed out (all of their messages written) and
// the next id it would hand out: what a one-shot encode whose start comes
// from a cache resumes from, so that the types it meets after that start get
// the ids a fresh encode gives them.
//
// From a state, what an encoder writes for a type it does not know is fixed
// too: a one-shot type encoder records it as a step (the bytes, the id, the
// state after) for the next encoder in the same state to write as it is. The
// steps of all states hold at most kMaxTypeEncoderStepBytes in all.
struct TypeEncoderState {
  std::unordered_map<const ydl::Type*, TypeId> ids;
  TypeId nextId = 0;

  std::shared_ptr<const TypeEncoderStep> findStep(const ydl::Type* t) const EXCLUDES(stepsMu);
  void addStep(const ydl::Type* t, std::shared_ptr<const TypeEncoderStep> step) const
      EXCLUDES(stepsMu);

  mutable base::Mutex stepsMu;
  mutable std::unordered_map<const ydl::Type*, std::shared_ptr<const TypeEncoderStep>> steps
      GUARDED_BY(stepsMu);
};

inline constexpr size_t kMaxTypeEncoderStepBytes = size_t{4} << 20;
inline constexpr size_t kMaxTypeEncoderStepsPerState = 32;

struct TypeEncoderStep {
  TypeEncoderStep(std::string bytes, TypeId id, std::shared_ptr<const TypeEncoderState> after);
  ~TypeEncoderStep();
  TypeEncoderStep(const TypeEncoderStep&) = delete;
  TypeEncoderStep& operator=(const TypeEncoderStep&) = delete;

  const std::string bytes;  // the type messages written
  const TypeId id;
  const std::shared_ptr<const TypeEncoderState> after;
  const size_t charge;  // what it counts against kMaxTypeEncoderStepBytes
};

class TypeEncoder {
 public:
  TypeEncoder(const TypeEncoder&) = delete;
  TypeEncoder& operator=(const TypeEncoder&) = delete;
  ~TypeEncoder();

  // The id of t, after writing (once) every type message t needs.
  base::Result<TypeId> encode(const ydl::Type* t) EXCLUDES(encMu_, typeMu_);

  // The bootstrap id of t, else its id once its messages are written, else 0.
  TypeId lookupTypeId(const ydl::Type* t) EXCLUDES(typeMu_);

  // The inverse of the id table. Takes no lock: only for a type encoder that
  // no other thread can reach.
  std::unordered_map<TypeId, const ydl::Type*> makeIdToTypeUnlocked() const
      NO_THREAD_SAFETY_ANALYSIS;

  // Whether a type message could not be written (every later encode of a
  // type that is not a bootstrap type then fails).
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // What this encoder has handed out, once every call has returned.
  std::shared_ptr<const TypeEncoderState> snapshot() const EXCLUDES(typeMu_);
  // Continues as if this encoder had written the messages of state's types:
  // their ids are taken as sent and new types are numbered from
  // state.nextId. Only on an encoder that has handed out nothing yet.
  void resume(std::shared_ptr<const TypeEncoderState> state) EXCLUDES(typeMu_);

  // A one-shot type encoder, whose writer appends to out: from a state of
  // resume, it writes a type's messages by the state's step when there is
  // one, and records one when not. Only before the first encode.
  void setOneShotOutput(std::string* out) { oneShotOut_ = out; }

  // Tests: the next id to hand out.
  void SetNextIdForTesting(TypeId next) EXCLUDES(typeMu_);

  // Use the New... functions below. A type encoder writes its messages
  // through an engine of the given mode over writer; sentVersionByte: the
  // version byte is not this encoder's to write (a value encoder sharing the
  // sink writes it, or nothing is written at all).
  TypeEncoder(Version version, std::shared_ptr<ByteSink> writer, encoderMode mode,
              bool sentVersionByte);

 private:
  struct Assigned {
    TypeId id = 0;
    bool sent = false;  // every message of the call that described it is written
  };
  // What one encode call has assigned and not yet written.
  struct Call {
    std::unordered_set<const ydl::Type*> pending;  // message not yet written
    std::vector<const ydl::Type*> assigned;        // new in this call
  };

  // The id of t (bootstrap, assigned, or newly assigned when isNew).
  base::Result<TypeId> lookupOrAssignTypeId(const ydl::Type* t, bool* isNew, Call& call)
      REQUIRES(encMu_) EXCLUDES(typeMu_);
  base::Result<TypeId> encodeType(const ydl::Type* t, Call& call) REQUIRES(encMu_)
      EXCLUDES(typeMu_);
  // The first error, when the call failed on a type message; else none.
  base::Error stickyError() EXCLUDES(typeMu_);
  // Records err as the final failure of type messages.
  void failWith(const base::Error& err) REQUIRES(typeMu_);
  // The state this encoder is in, when it is exactly a state of resume.
  std::shared_ptr<const TypeEncoderState> pureState() REQUIRES(encMu_) EXCLUDES(typeMu_);

  const std::shared_ptr<ByteSink> writer_;  // the flow; absent for raw bytes
  const Version version_;
  const encoderMode mode_;
  std::string* oneShotOut_ = nullptr;  // constant once encoding began
  // Set once a type message could not be written; err_ holds the error.
  std::atomic<bool> failed_{false};

  // Serialises the writing of the version byte and of type messages; held
  // for a whole encode call, so that the messages of a call are contiguous.
  base::Mutex encMu_;
  // Writes the type messages; made with the first one, so that a type
  // encoder that never writes one (a one-shot encode served from its cache)
  // costs no allocation.
  std::unique_ptr<encoder81> enc_ GUARDED_BY(encMu_);
  bool sentVersionByte_ GUARDED_BY(encMu_);

  mutable base::SharedMutex typeMu_ ACQUIRED_AFTER(encMu_);
  // The ids of resume's state (shared, never changed), then those assigned
  // here; a type is in one or the other.
  std::shared_ptr<const TypeEncoderState> resumed_ GUARDED_BY(typeMu_);
  std::unordered_map<const ydl::Type*, Assigned> typeToId_ GUARDED_BY(typeMu_);
  TypeId nextId_ GUARDED_BY(typeMu_) = kWireIdFirstUserType;
  base::Error err_ GUARDED_BY(typeMu_);
};

std::shared_ptr<TypeEncoder> NewTypeEncoder(std::shared_ptr<ByteSink> writer);
// Any version but 0x81 stops the process: "unsupported YOM version: %x".
std::shared_ptr<TypeEncoder> NewVersionedTypeEncoder(Version version,
                                                     std::shared_ptr<ByteSink> writer);
// A type encoder for a raw-bytes capture: it assigns ids and writes nothing.
std::shared_ptr<TypeEncoder> newTypeEncoderForRawBytes();

}  // namespace y42::yom

#endif  // Y42_YOM_TYPE_ENCODER_H_
