/*
 * Gives types numeric ids and writes the messages that describe them. encode answers from the id
 * tables when it can; otherwise it takes encMu_ and either replays a step recorded on the resumed
 * state or lets encodeType recurse through the type and write through enc_. Ids sit in two tables:
 * those of resumed_, shared with other encoders, and typeToId_, this encoder's own, where sent
 * marks the ids other callers may see. Recording a step folds both into a new state, which becomes
 * resumed_. resume has to come before any id is assigned.
 */
#include "y42/yom/type_encoder.h"

#include <limits>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/errors.h"
#include "y42/yom/type_decoder.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;

namespace {

// The largest id: a type message carries its id negated as a signed number.
constexpr TypeId kMaxTypeId = static_cast<TypeId>(std::numeric_limits<int64_t>::max());

}  // namespace

TypeEncoder::TypeEncoder(Version version, std::shared_ptr<ByteSink> writer, encoderMode mode,
                         bool sentVersionByte)
    : writer_(std::move(writer)),
      version_(version),
      mode_(mode),
      sentVersionByte_(sentVersionByte) {
  checkVersion(version);
}

// Defined here, where encoder_internal.h is included: the header only declares encoder81, and
// destroying enc_ needs the complete type.
TypeEncoder::~TypeEncoder() = default;

TypeId TypeEncoder::lookupTypeId(const ydl::Type* t) {
  if (TypeId id = bootstrapTypeToId(t); id != 0) return id;
  base::ReaderLock l(&typeMu_);
  if (resumed_ != nullptr) {
    if (auto r = resumed_->ids.find(t); r != resumed_->ids.end()) return r->second;
  }
  auto it = typeToId_.find(t);
  // An assigned but unsent id reads as 0, so the caller goes on to encode and waits on encMu_
  // until the call describing the type is done.
  if (it == typeToId_.end() || !it->second.sent) return 0;
  return it->second.id;
}

base::Error TypeEncoder::stickyError() {
  // The acquire pairs with the release store in failWith, so calls on a healthy encoder take no
  // lock here.
  if (!failed_.load(std::memory_order_acquire)) return base::Error();
  base::ReaderLock l(&typeMu_);
  return err_;
}

namespace {

// Sum of the charges of all live steps in the process. Relaxed order is enough, as it is only a
// budget and guards no other data.
std::atomic<size_t> stepBytes{0};

}  // namespace

// The charge is an estimate: 32 bytes per id on top of the messages and the state. With 100 bytes
// of messages and 3 ids it is 100 + 96 + sizeof(TypeEncoderState). It reads the members bytes and
// after, so both must stay declared before charge.
TypeEncoderStep::TypeEncoderStep(std::string b, TypeId i, std::shared_ptr<const TypeEncoderState> a)
    : bytes(std::move(b)),
      id(i),
      after(std::move(a)),
      charge(bytes.size() + after->ids.size() * 32 + sizeof(TypeEncoderState)) {
  stepBytes.fetch_add(charge, std::memory_order_relaxed);
}

TypeEncoderStep::~TypeEncoderStep() { stepBytes.fetch_sub(charge, std::memory_order_relaxed); }

// Returns shared ownership, so the step stays valid after stepsMu is released.
std::shared_ptr<const TypeEncoderStep> TypeEncoderState::findStep(const ydl::Type* t) const {
  base::MutexLock l(&stepsMu);
  auto it = steps.find(t);
  return it == steps.end() ? nullptr : it->second;
}

void TypeEncoderState::addStep(const ydl::Type* t,
                               std::shared_ptr<const TypeEncoderStep> step) const {
  base::MutexLock l(&stepsMu);
  // A full state drops the step silently, which costs only the reuse. If another encoder recorded
  // t first, emplace keeps that step.
  if (steps.size() < kMaxTypeEncoderStepsPerState) steps.emplace(t, std::move(step));
}

void TypeEncoder::failWith(const base::Error& err) {
  // The first error wins. The relaxed load suffices because writers hold typeMu_; err_ is set
  // before the flag so that whoever sees the flag finds the error.
  if (!failed_.load(std::memory_order_relaxed)) {
    err_ = err;
    failed_.store(true, std::memory_order_release);
  }
}

// Null means steps cannot be used: the encoder is not one-shot, the version byte is still to be
// written (a step holds type messages only), or ids beyond the resumed state have been assigned.
std::shared_ptr<const TypeEncoderState> TypeEncoder::pureState() {
  if (oneShotOut_ == nullptr || !sentVersionByte_) return nullptr;
  base::ReaderLock r(&typeMu_);
  if (!typeToId_.empty()) return nullptr;
  return resumed_;
}

base::Result<TypeId> TypeEncoder::encode(const ydl::Type* t) {
  if (TypeId id = bootstrapTypeToId(t); id != 0) return id;
  if (auto err = stickyError()) return err;
  if (TypeId id = lookupTypeId(t); id != 0) return id;

  base::MutexLock l(&encMu_);
  // Checked again because another call may have failed while this one waited for encMu_.
  if (auto err = stickyError()) return err;
  // From a state of resume, the step another encoder recorded, written as
  // it is (its types passed the limits then).
  std::shared_ptr<const TypeEncoderState> from = pureState();
  if (from != nullptr) {
    if (std::shared_ptr<const TypeEncoderStep> step = from->findStep(t)) {
      base::Error err = writer_->Write(step->bytes);
      base::WriterLock w(&typeMu_);
      if (err) {
        failWith(err);
        return err;
      }
      // Taking over the step's state leaves typeToId_ empty, so the next unknown type can look for
      // a step as well.
      resumed_ = step->after;
      nextId_ = step->after->nextId;
      return step->id;
    }
  }
  // What a type decoder would refuse is not written.
  if (auto err = internal::CheckTypeLimits(t)) return err;
  if (!sentVersionByte_) {
    const char v = static_cast<char>(version_.Byte());
    if (auto err = writer_->Write(std::string_view(&v, 1))) return err;
    sentVersionByte_ = true;
  }
  // Where this call's messages begin in the output; the recorded step is cut from here.
  const size_t start = oneShotOut_ != nullptr ? oneShotOut_->size() : 0;
  Call call;
  base::Result<TypeId> id = encodeType(t, call);
  base::WriterLock w(&typeMu_);
  if (!id.ok()) {
    // Types whose messages were never written must not be taken as sent by
    // a later call; after a failed message every call fails anyway.
    if (!failed_.load(std::memory_order_relaxed)) {
      // nextId_ is not wound back, so the ids of the erased types are not handed out again.
      for (const ydl::Type* a : call.assigned) typeToId_.erase(a);
    }
    return id.error();
  }
  for (const ydl::Type* a : call.assigned) typeToId_[a].sent = true;
  if (from != nullptr && oneShotOut_->size() >= start &&
      stepBytes.load(std::memory_order_relaxed) < kMaxTypeEncoderStepBytes) {
    // Record the step, and go on from its state, so that the next new type
    // can take a step too.
    auto after = std::make_shared<TypeEncoderState>();
    after->ids = from->ids;
    // pureState found typeToId_ empty, so everything in it now was assigned by this call.
    for (const auto& [type, a] : typeToId_) after->ids.emplace(type, a.id);
    after->nextId = nextId_;
    auto step = std::make_shared<const TypeEncoderStep>(oneShotOut_->substr(start), *id, after);
    from->addStep(t, std::move(step));
    resumed_ = std::move(after);
    // The ids now live in resumed_. Clearing the table keeps each type in one place and lets
    // pureState succeed next time.
    typeToId_.clear();
  }
  return id;
}

base::Result<TypeId> TypeEncoder::lookupOrAssignTypeId(const ydl::Type* t, bool* isNew,
                                                       Call& call) {
  *isNew = false;
  if (TypeId id = bootstrapTypeToId(t); id != 0) return id;
  base::WriterLock w(&typeMu_);
  if (resumed_ != nullptr) {
    if (auto r = resumed_->ids.find(t); r != resumed_->ids.end()) return r->second;
  }
  auto it = typeToId_.find(t);
  if (it != typeToId_.end()) return it->second.id;
  if (nextId_ > kMaxTypeId) return yerror::New(errEncodeTypeIdOverflow, nullptr);
  const TypeId id = nextId_;
  nextId_ = id + 1;
  // Entered before the type's parts are visited: a cycle that comes back to t finds this id with
  // isNew false, which ends the recursion.
  typeToId_.emplace(t, Assigned{id, false});
  call.assigned.push_back(t);
  *isNew = true;
  return id;
}

// Ids are assigned on the way down, messages written on the way up. For a struct Node whose field
// is ?Node, on a fresh encoder, Node gets 41 and ?Node 42. The message for 42 goes first and is
// incomplete, since it reaches the pending Node; then 41 follows, with nothing pending.
base::Result<TypeId> TypeEncoder::encodeType(const ydl::Type* t, Call& call) {
  bool isNew = false;
  base::Result<TypeId> assigned = lookupOrAssignTypeId(t, &isNew, call);
  if (!assigned.ok() || !isNew) return assigned;
  const TypeId id = *assigned;
  call.pending.insert(t);

  // The id of a type the record refers to, described first when new.
  base::Error err;
  // After the first error it does no more work and returns a placeholder id. The record built from
  // it is dropped at the check of err below the switch.
  auto ref = [&](const ydl::Type* sub) -> TypeId {
    encMu_.AssertHeld();  // the analysis does not see into lambdas
    if (err) return TypeId();
    base::Result<TypeId> r = encodeType(sub, call);
    if (!r.ok()) {
      err = r.error();
      return TypeId();
    }
    return *r;
  };
  auto fields = [&]() {
    std::vector<wireField> out;
    out.reserve(static_cast<size_t>(t->NumField()));
    for (int64_t i = 0; i < t->NumField() && !err; ++i) {
      const ydl::Field& f = t->Field(i);
      TypeId fid = ref(f.Type);
      out.push_back(wireField{f.Name, fid});
    }
    return out;
  };

  wireType record;
  switch (t->Kind()) {
    case ydl::Kind::kBool:
    case ydl::Kind::kByte:
    case ydl::Kind::kUint16:
    case ydl::Kind::kUint32:
    case ydl::Kind::kUint64:
    case ydl::Kind::kInt8:
    case ydl::Kind::kInt16:
    case ydl::Kind::kInt32:
    case ydl::Kind::kInt64:
    case ydl::Kind::kFloat32:
    case ydl::Kind::kFloat64:
    case ydl::Kind::kString:
      // No recursion: the record refers straight to the bootstrap id of its kind.
      record = wireTypeNamedT{{t->Name(), bootstrapKindToId(t->Kind())}};
      break;
    case ydl::Kind::kEnum: {
      wireEnum e{t->Name(), {}};
      e.Labels.reserve(static_cast<size_t>(t->NumEnumLabel()));
      for (int64_t i = 0; i < t->NumEnumLabel(); ++i) e.Labels.push_back(t->EnumLabel(i));
      record = wireTypeEnumT{std::move(e)};
      break;
    }
    case ydl::Kind::kArray: {
      const TypeId elem = ref(t->Elem());
      record = wireTypeArrayT{{t->Name(), elem, static_cast<uint64_t>(t->Len())}};
      break;
    }
    case ydl::Kind::kList:
      record = wireTypeListT{{t->Name(), ref(t->Elem())}};
      break;
    case ydl::Kind::kSet:
      record = wireTypeSetT{{t->Name(), ref(t->Key())}};
      break;
    case ydl::Kind::kMap: {
      // Key before element: the order of these calls decides the numbering. A new map with new key
      // and element types takes 41, 42 and 43 in that order.
      const TypeId key = ref(t->Key());
      const TypeId elem = ref(t->Elem());
      record = wireTypeMapT{{t->Name(), key, elem}};
      break;
    }
    case ydl::Kind::kStruct:
      record = wireTypeStructT{{t->Name(), fields()}};
      break;
    case ydl::Kind::kUnion:
      record = wireTypeUnionT{{t->Name(), fields()}};
      break;
    case ydl::Kind::kOptional:
      record = wireTypeOptionalT{{t->Name(), ref(t->Elem())}};
      break;
    default:
      base::Fatal(yerror::New(errUnhandledType, nullptr, t).ToString());
  }
  if (err) return err;
  // Removed before the walk below, so that a type referring to itself does not count as incomplete
  // on its own account.
  call.pending.erase(t);

  // Incomplete: the record reaches a type whose message comes later in this
  // call (an ancestor in the recursion).
  bool complete = call.pending.empty() || t->Walk(ydl::WalkReachable, [&call](const ydl::Type* x) {
    return !call.pending.contains(x);
  });
  if (enc_ == nullptr) {
    enc_ = std::make_unique<encoder81>(version_, writer_, nullptr, mode_, /*sentVersionByte=*/true);
  }
  if (auto werr = enc_->encodeWireType(id, record, !complete)) {
    base::WriterLock w(&typeMu_);
    failWith(werr);
    return werr;
  }
  return id;
}

std::unordered_map<TypeId, const ydl::Type*> TypeEncoder::makeIdToTypeUnlocked() const {
  std::unordered_map<TypeId, const ydl::Type*> out;
  if (resumed_ != nullptr) {
    for (const auto& [t, id] : resumed_->ids) out.emplace(id, t);
  }
  for (const auto& [t, a] : typeToId_) out.emplace(a.id, t);
  return out;
}

// Leaves out unsent types, unlike makeIdToTypeUnlocked, which includes them.
std::shared_ptr<const TypeEncoderState> TypeEncoder::snapshot() const {
  auto s = std::make_shared<TypeEncoderState>();
  base::ReaderLock l(&typeMu_);
  if (resumed_ != nullptr) s->ids = resumed_->ids;
  for (const auto& [t, a] : typeToId_) {
    if (a.sent) s->ids.emplace(t, a.id);
  }
  s->nextId = nextId_;
  return s;
}

void TypeEncoder::resume(std::shared_ptr<const TypeEncoderState> state) {
  base::WriterLock w(&typeMu_);
  if (!typeToId_.empty() || resumed_ != nullptr) {
    base::Fatal("yom: TypeEncoder::resume on an encoder that has handed out ids");
  }
  // Read before state is moved from on the next line.
  nextId_ = state->nextId;
  resumed_ = std::move(state);
}

void TypeEncoder::SetNextIdForTesting(TypeId next) {
  base::WriterLock w(&typeMu_);
  nextId_ = next;
}

std::shared_ptr<TypeEncoder> NewTypeEncoder(std::shared_ptr<ByteSink> writer) {
  return NewVersionedTypeEncoder(Version81, std::move(writer));
}

std::shared_ptr<TypeEncoder> NewVersionedTypeEncoder(Version version,
                                                     std::shared_ptr<ByteSink> writer) {
  return std::make_shared<TypeEncoder>(version, std::move(writer), encoderModeTypes,
                                       /*sentVersionByte=*/false);
}

std::shared_ptr<TypeEncoder> newTypeEncoderForRawBytes() {
  // The writer is null, so sentVersionByte must be true: it keeps encode from writing the version
  // byte through it.
  return std::make_shared<TypeEncoder>(Version81, nullptr, encoderModeRawBytes,
                                       /*sentVersionByte=*/true);
}

}  // namespace y42::yom
