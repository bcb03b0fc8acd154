#include "y42/yom/type_decoder.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/select.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/errors.h"

namespace y42::yom {

namespace ydl = ::y42::ydl;
using internal::KnownType;
using internal::TypeShape;

namespace {

// Sums and products that stop growing well before they could overflow; the
// limits they are compared with are far smaller.
constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max() / 4;
int64_t SatAdd(int64_t a, int64_t b) { return std::min(a + b, kSaturated); }
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r) || r > kSaturated) return kSaturated;
  return r;
}

TypeShape BootstrapShape(const ydl::Type* t) {
  TypeShape s;
  s.depth = t->Kind() == ydl::Kind::kList ? 2 : 1;
  s.textLen = static_cast<int64_t>(t->String().size());
  return s;
}

base::Error CheckShape(TypeId id, const TypeShape& s) {
  if (s.depth > kMaxTypeDepth) {
    return base::Errorf("yom: type id %d nests deeper than %d levels", id, kMaxTypeDepth);
  }
  if (s.zeroElems > kMaxZeroValueElems) {
    return base::Errorf("yom: type id %d holds more than %d elements inline", id,
                        kMaxZeroValueElems);
  }
  if (s.textLen > kMaxTypeTextLen) {
    return base::Errorf("yom: type id %d is described by more than %d bytes of text", id,
                        kMaxTypeTextLen);
  }
  return base::Error();
}

// The record that rec holds when its variant is W, else nullptr.
template <typename W>
const decltype(W::Value)* Held(const wireType& rec) {
  const W* w = rec.Get<W>();
  return w == nullptr ? nullptr : &w->Value;
}

// A byte array's zero value is one string: its bytes count as elements of
// the zero value by the element's share of the budget.
int64_t ZeroElemsOfBytes(int64_t len) {
  constexpr int64_t kBytesPerElem = kMaxByteArrayLen / kMaxZeroValueElems;
  return (len + kBytesPerElem - 1) / kBytesPerElem;
}

// Roughly the memory a waiting record holds.
int64_t RecordBytes(const wireType& rec) {
  int64_t n = static_cast<int64_t>(sizeof(wireType) + TypeName(rec).size());
  if (const wireEnum* r = Held<wireTypeEnumT>(rec)) {
    for (const std::string& label : r->Labels) {
      n += static_cast<int64_t>(sizeof(std::string) + label.size());
    }
  }
  const std::vector<wireField>* fields = nullptr;
  if (const wireStruct* r = Held<wireTypeStructT>(rec)) fields = &r->Fields;
  if (const wireUnion* r = Held<wireTypeUnionT>(rec)) fields = &r->Fields;
  if (fields != nullptr) {
    for (const wireField& f : *fields) n += static_cast<int64_t>(sizeof(wireField) + f.Name.size());
  }
  return n;
}

}  // namespace

// One build: every record that the completing message reaches through
// records still waiting, with the handle made for it and, once its record is
// filled in, its shape (a handle without a shape is on the current path).
struct TypeDecoder::Build {
  struct Entry {
    ydl::PendingType handle;
    std::string name;  // the type's name; empty for an unnamed type
    std::optional<TypeShape> shape;
  };
  ydl::TypeBuilder tb;
  std::unordered_map<TypeId, Entry> pending;
};

// A type that a record refers to: the type or handle, its shape, and the
// length it adds to the text of the type that refers to it. A named type is
// spelled out there at its first occurrence in the text and is its bare name
// (nameLen) after that; it is counted spelled out wherever the text may spell
// it out.
struct TypeDecoder::Ref {
  ydl::TypeOrPending t;
  TypeShape shape;
  int64_t refText = 0;
  int64_t nameLen = 0;               // 0 for an unnamed type
  const ydl::Type* known = nullptr;  // the type, when it was built before
};

TypeDecoder::TypeDecoder(std::shared_ptr<decbuf> buf,
                         std::shared_ptr<const internal::IdTypeMap> frozen)
    : frozen_(std::move(frozen)), buf_(std::move(buf)) {}

TypeDecoder::~TypeDecoder() {
  // A decoder whose task never ran (one-shot decoding makes one per value)
  // has nothing to stop or join.
  if (!everStarted_.load(std::memory_order_acquire)) return;
  Stop();
  base::Task task;
  {
    base::MutexLock l(processingControlMu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.Join();
}

std::shared_ptr<TypeDecoder> NewTypeDecoder(std::shared_ptr<ByteSource> r) {
  return std::make_shared<TypeDecoder>(std::make_shared<decbuf>(std::move(r), 1024));
}

void TypeDecoder::Start() {
  base::Task ended;
  {
    base::MutexLock l(processingControlMu_);
    taskShouldStop_ = false;
    if (taskRunning_) return;
    ended = std::move(task_);
    taskRunning_ = true;
    everStarted_.store(true, std::memory_order_release);
    task_ = base::Go("yom-typedec", [this] { processLoop(); });
  }
  // Joined with no lock held: the ended task may still be waking lookups
  // under buildMu_, and a lookup holding buildMu_ takes processingControlMu_.
  if (ended.joinable()) ended.Join();
}

void TypeDecoder::Stop() {
  // Waiting lookups go on waiting: the read in progress may still bring their
  // type. The task wakes them when it ends.
  base::MutexLock l(processingControlMu_);
  taskShouldStop_ = true;
}

void TypeDecoder::broadcastLocked() {
  if (progress_ == nullptr) return;
  progress_->Close();
  progress_ = nullptr;
}

void TypeDecoder::processLoop() {
  bool failed = false;
  for (;;) {
    {
      base::MutexLock l(processingControlMu_);
      if (taskShouldStop_ || failed) {
        taskShouldStop_ = false;
        taskRunning_ = false;
        break;
      }
    }
    base::Error err = readSingleType();
    failed = !err.ok();
    base::MutexLock l(buildMu_);
    err_ = std::move(err);
    broadcastLocked();
  }
  base::MutexLock l(buildMu_);
  broadcastLocked();
}

bool TypeDecoder::lookupKnown(TypeId id, KnownType* out) const {
  if (const ydl::Type* t = bootstrapIdToType(id)) {
    *out = KnownType{t, BootstrapShape(t)};
    return true;
  }
  if (frozen_ != nullptr) {
    auto it = frozen_->find(id);
    if (it != frozen_->end()) {
      *out = it->second;
      return true;
    }
  }
  base::ReaderLock l(typeMu_);
  auto it = idToType_.find(id);
  if (it == idToType_.end()) return false;
  *out = it->second;
  return true;
}

const ydl::Type* TypeDecoder::lookupKnownType(TypeId id) const {
  if (const ydl::Type* t = bootstrapIdToType(id)) return t;
  if (frozen_ != nullptr) {
    auto it = frozen_->find(id);
    if (it != frozen_->end()) return it->second.type;
  }
  base::ReaderLock l(typeMu_);
  auto it = idToType_.find(id);
  return it == idToType_.end() ? nullptr : it->second.type;
}

base::Result<const ydl::Type*> TypeDecoder::lookupType(TypeId id, const context::Ptr& ctx) {
  if (const ydl::Type* t = lookupKnownType(id)) return t;
  base::SignalPtr done = ctx != nullptr ? ctx->Done() : nullptr;
  buildMu_.Lock();
  for (;;) {
    base::Error err = err_;
    if (err && err != base::EndOfStream()) {
      buildMu_.Unlock();
      return err;
    }
    if (const ydl::Type* t = lookupKnownType(id)) {
      buildMu_.Unlock();
      return t;
    }
    if (err) {
      buildMu_.Unlock();
      return err;
    }
    bool running;
    {
      base::MutexLock l(processingControlMu_);
      running = taskRunning_;
    }
    if (!running) {
      buildMu_.Unlock();
      return yerror::New(errStartNotCalled, nullptr);
    }
    if (ctx != nullptr) {
      if (base::Error cerr = ctx->Err()) {
        buildMu_.Unlock();
        return cerr;
      }
    }
    if (progress_ == nullptr) progress_ = base::NewSignal();
    base::SignalPtr progress = progress_;
    buildMu_.Unlock();
    if (done != nullptr) {
      base::Select().OnSignal(progress, [] {}).OnSignal(done, [] {}).Run();
    } else {
      progress->Wait();
    }
    buildMu_.Lock();
  }
}

base::SignalPtr TypeDecoder::Progress() {
  base::MutexLock l(buildMu_);
  if (err_) return nullptr;
  {
    base::MutexLock pl(processingControlMu_);
    if (!taskRunning_) return nullptr;
  }
  if (progress_ == nullptr) progress_ = base::NewSignal();
  return progress_;
}

base::Error TypeDecoder::readSingleType() {
  // Made at the first type message: many decoders never meet one.
  if (dec_ == nullptr) dec_ = std::make_unique<decoder81>(buf_, nullptr, 0);
  wireType rec;
  base::Result<TypeId> id = dec_->decodeWireType(&rec);
  if (!id.ok()) return id.error();
  const bool incomplete = (dec_->flag() & decFlagTypeIncomplete) != 0;
  base::MutexLock l(buildMu_);
  if (base::Error err = addWireTypeBuildLocked(*id, std::move(rec))) return err;
  // An incomplete record waits for the message that completes its cycle.
  if (incomplete) return base::Error();
  return buildType(*id);
}

base::Error TypeDecoder::addKnownType(TypeId id, const ydl::Type* t) {
  if (id < kWireIdFirstUserType || t == nullptr) {
    return base::Errorf("yom: type id %d can't be assigned", id);
  }
  base::WriterLock l(typeMu_);
  auto [it, inserted] = idToType_.try_emplace(id, KnownType{t, BootstrapShape(t)});
  if (!inserted) return base::Errorf("yom: type id %d already assigned", id);
  return base::Error();
}

std::shared_ptr<const internal::IdTypeMap> TypeDecoder::Freeze() {
  auto m = std::make_shared<internal::IdTypeMap>();
  if (frozen_ != nullptr) *m = *frozen_;
  base::ReaderLock l(typeMu_);
  for (const auto& [id, k] : idToType_) m->emplace(id, k);
  return m;
}

base::Error TypeDecoder::addWireTypeBuildLocked(TypeId id, wireType rec) {
  if (id < kWireIdFirstUserType) {
    return yerror::New(errTypeInvalid, nullptr, rec, id, kWireIdFirstUserType);
  }
  if (const ydl::Type* t = lookupKnownType(id)) {
    return yerror::New(errAlreadyDefined, nullptr, rec, id, t);
  }
  auto it = idToWire_.find(id);
  if (it != idToWire_.end()) {
    return yerror::New(errAlreadyDefined, nullptr, rec, id, it->second);
  }
  const int64_t bytes = RecordBytes(rec);
  if (static_cast<int64_t>(idToWire_.size()) >= kMaxWaitingTypes ||
      idToWireBytes_ + bytes > kMaxWaitingTypeBytes) {
    return base::Errorf(
        "yom: type id %d would make more than %d records or %d bytes of "
        "incomplete types wait",
        id, kMaxWaitingTypes, kMaxWaitingTypeBytes);
  }
  idToWireBytes_ += bytes;
  idToWire_.emplace(id, std::move(rec));
  return base::Error();
}

base::Error TypeDecoder::buildType(TypeId id) {
  Build b;
  base::Result<Ref> made = makeType(b, id, 0);
  if (!made.ok()) return made.error();
  // A type of the build that met a type on its path counted it by name; on
  // its own it prints that type, and so at most what the whole build prints.
  for (auto& [pid, e] : b.pending) {
    if (pid != id && e.shape.has_value())
      e.shape->textLen = SatAdd(e.shape->textLen, made->shape.textLen);
  }
  b.tb.Build();
  std::vector<std::pair<TypeId, KnownType>> built;
  built.reserve(b.pending.size());
  base::Error missing;
  for (const auto& [pid, e] : b.pending) {
    base::Result<const ydl::Type*> t = e.handle.Built();
    if (!t.ok()) return t.error();
    if (*t == nullptr) {
      // Another entry of the build failed; its error is reported instead.
      missing = base::Errorf("yom: type id %d was not built", pid);
      continue;
    }
    built.emplace_back(pid, KnownType{*t, e.shape.value_or(TypeShape{})});
  }
  if (missing) return missing;
  base::WriterLock l(typeMu_);
  for (auto& [pid, k] : built) {
    auto w = idToWire_.find(pid);
    if (w != idToWire_.end()) {
      idToWireBytes_ -= RecordBytes(w->second);
      idToWire_.erase(w);
    }
    idToType_[pid] = k;
  }
  return base::Error();
}

base::Result<TypeDecoder::Ref> TypeDecoder::lookupOrMakeType(Build& b, TypeId id, int64_t depth) {
  KnownType k;
  if (lookupKnown(id, &k)) {
    return Ref{k.type, k.shape, k.shape.textLen, static_cast<int64_t>(k.type->Name().size()),
               k.type};
  }
  auto it = b.pending.find(id);
  if (it == b.pending.end()) return makeType(b, id, depth);
  const Build::Entry& e = it->second;
  if (!e.shape.has_value()) {
    // On the current path: a cycle, which only a named type may close (the
    // builder refuses the others). It adds nothing to the depth.
    TypeShape cut;
    cut.depth = 0;
    cut.textLen = e.name.empty() ? 3 : static_cast<int64_t>(e.name.size());
    return Ref{e.handle, cut, cut.textLen, static_cast<int64_t>(e.name.size())};
  }
  return Ref{e.handle, *e.shape, e.shape->textLen, static_cast<int64_t>(e.name.size())};
}

base::Result<TypeDecoder::Ref> TypeDecoder::makeType(Build& b, TypeId id, int64_t depth) {
  if (depth > kMaxTypeDepth) {
    return base::Errorf("yom: type id %d nests deeper than %d levels", id, kMaxTypeDepth);
  }
  auto it = idToWire_.find(id);
  if (it == idToWire_.end()) return yerror::New(errUnknownType, nullptr, id);
  // idToWire_ does not change during a build, so the record stays in place.
  const wireType& rec = it->second;
  const std::string& name = TypeName(rec);
  if (name.empty()) {
    if (rec.Get<wireTypeNamedT>() != nullptr) {
      return yerror::New(errUnknownWireTypeDef, nullptr, rec);
    }
    base::Result<Ref> base = makeBase(b, id, /*enterAsId=*/true, rec, depth);
    if (!base.ok()) return base.error();
    if (base::Error err = CheckShape(id, base->shape)) return err;
    b.pending.at(id).shape = base->shape;
    return base;
  }
  ydl::PendingNamed named = b.tb.Named(name);
  b.pending.emplace(id, Build::Entry{named, name, std::nullopt});
  // A named type takes its base's structure, and prints it in full.
  const wireNamed* n = Held<wireTypeNamedT>(rec);
  // A named record is one level with its inline base, as its shape counts it,
  // so that a type within the shape limits never meets the depth limit here.
  base::Result<Ref> base = n != nullptr ? lookupOrMakeType(b, n->Base, depth + 1)
                                        : makeBase(b, id, /*enterAsId=*/false, rec, depth);
  if (!base.ok()) return base.error();
  named.AssignBase(base->t);
  TypeShape shape = base->shape;
  shape.textLen = SatAdd(SatAdd(shape.textLen, static_cast<int64_t>(name.size())), 1);
  if (base::Error err = CheckShape(id, shape)) return err;
  b.pending.at(id).shape = shape;
  return Ref{named, shape, shape.textLen, static_cast<int64_t>(name.size())};
}

base::Result<TypeDecoder::Ref> TypeDecoder::makeBase(Build& b, TypeId id, bool enterAsId,
                                                     const wireType& rec, int64_t depth) {
  auto enter = [&](const ydl::PendingType& h) {
    if (enterAsId) b.pending.emplace(id, Build::Entry{h, std::string(), std::nullopt});
  };
  TypeShape s;
  if (const wireEnum* r = Held<wireTypeEnumT>(rec)) {
    ydl::PendingEnum h = b.tb.Enum();
    enter(h);
    s.textLen = 6;
    for (const std::string& label : r->Labels) {
      h.AppendLabel(label);
      s.textLen = SatAdd(s.textLen, static_cast<int64_t>(label.size()) + 1);
    }
    return Ref{h, s, s.textLen};
  }
  if (const wireArray* r = Held<wireTypeArrayT>(rec)) {
    // Refused before the element is made: the zero value of an array is
    // allocated at its full length.
    if (r->Len > static_cast<uint64_t>(kMaxByteArrayLen)) {
      return base::Errorf("yom: array length %d of type id %d is above %d", r->Len, id,
                          kMaxByteArrayLen);
    }
    ydl::PendingArray h = b.tb.Array();
    enter(h);
    base::Result<Ref> e = lookupOrMakeType(b, r->Elem, depth + 1);
    if (!e.ok()) return e.error();
    const int64_t len = static_cast<int64_t>(r->Len);
    // A byte type is never part of a cycle, so it is built before.
    const bool bytes = e->known != nullptr && e->known->Kind() == ydl::Kind::kByte;
    if (!bytes && len > kMaxZeroValueElems) {
      return base::Errorf("yom: array length %d of type id %d is above %d", r->Len, id,
                          kMaxZeroValueElems);
    }
    h.AssignElem(e->t).AssignLen(len);
    s.depth = SatAdd(e->shape.depth, 1);
    s.zeroElems = bytes ? std::max<int64_t>(ZeroElemsOfBytes(len), 1)
                        : SatAdd(SatMul(len, e->shape.zeroElems), 1);
    s.textLen = SatAdd(e->refText, 22);
    return Ref{h, s, s.textLen};
  }
  if (const wireList* r = Held<wireTypeListT>(rec)) {
    ydl::PendingList h = b.tb.List();
    enter(h);
    base::Result<Ref> e = lookupOrMakeType(b, r->Elem, depth + 1);
    if (!e.ok()) return e.error();
    h.AssignElem(e->t);
    s.depth = SatAdd(e->shape.depth, 1);
    s.textLen = SatAdd(e->refText, 2);
    return Ref{h, s, s.textLen};
  }
  if (const wireSet* r = Held<wireTypeSetT>(rec)) {
    ydl::PendingSet h = b.tb.Set();
    enter(h);
    base::Result<Ref> k = lookupOrMakeType(b, r->Key, depth + 1);
    if (!k.ok()) return k.error();
    h.AssignKey(k->t);
    s.depth = SatAdd(k->shape.depth, 1);
    s.textLen = SatAdd(k->refText, 5);
    return Ref{h, s, s.textLen};
  }
  if (const wireMap* r = Held<wireTypeMapT>(rec)) {
    ydl::PendingMap h = b.tb.Map();
    enter(h);
    base::Result<Ref> k = lookupOrMakeType(b, r->Key, depth + 1);
    if (!k.ok()) return k.error();
    base::Result<Ref> e = lookupOrMakeType(b, r->Elem, depth + 1);
    if (!e.ok()) return e.error();
    h.AssignKey(k->t).AssignElem(e->t);
    s.depth = SatAdd(std::max(k->shape.depth, e->shape.depth), 1);
    s.textLen = SatAdd(SatAdd(k->refText, e->refText), 5);
    return Ref{h, s, s.textLen};
  }
  if (const wireOptional* r = Held<wireTypeOptionalT>(rec)) {
    ydl::PendingOptional h = b.tb.Optional();
    enter(h);
    base::Result<Ref> e = lookupOrMakeType(b, r->Elem, depth + 1);
    if (!e.ok()) return e.error();
    h.AssignElem(e->t);
    s.depth = SatAdd(e->shape.depth, 1);
    s.textLen = SatAdd(e->refText, 1);
    return Ref{h, s, s.textLen};
  }
  const wireStruct* st = Held<wireTypeStructT>(rec);
  const wireUnion* un = Held<wireTypeUnionT>(rec);
  if (st == nullptr && un == nullptr) return yerror::New(errUnknownWireTypeDef, nullptr, rec);
  const std::vector<wireField>& fields = st != nullptr ? st->Fields : un->Fields;
  // Each field counts as one element of the zero value, so a record cannot
  // have more fields than kMaxZeroValueElems either.
  if (fields.size() > static_cast<size_t>(kMaxZeroValueElems)) {
    return base::Errorf("yom: type id %d has more than %d fields", id, kMaxZeroValueElems);
  }
  std::optional<ydl::PendingStruct> hs;
  std::optional<ydl::PendingUnion> hu;
  if (st != nullptr) {
    hs = b.tb.Struct();
    enter(*hs);
  } else {
    hu = b.tb.Union();
    enter(*hu);
  }
  s.depth = 1;
  s.zeroElems = 1;
  s.textLen = 8;
  // A named type met again in this record prints as its name.
  std::unordered_set<TypeId> named;
  for (size_t i = 0; i < fields.size(); ++i) {
    const wireField& f = fields[i];
    base::Result<Ref> e = lookupOrMakeType(b, f.Type, depth + 1);
    if (!e.ok()) return e.error();
    if (hs) {
      hs->AppendField(f.Name, e->t);
    } else {
      hu->AppendField(f.Name, e->t);
    }
    s.depth = std::max(s.depth, SatAdd(e->shape.depth, 1));
    // A union's zero value holds its first field only.
    if (hs || i == 0) s.zeroElems = SatAdd(s.zeroElems, e->shape.zeroElems);
    const bool again = e->nameLen > 0 && !named.insert(f.Type).second;
    s.textLen = SatAdd(s.textLen, SatAdd(static_cast<int64_t>(f.Name.size()) + 2,
                                         again ? e->nameLen : e->refText));
  }
  if (hs) return Ref{*hs, s, s.textLen};
  return Ref{*hu, s, s.textLen};
}

namespace internal {

namespace {

// The measures a type decoder takes of a type written by a type encoder:
// the same walk over the type as over its messages, in the same order.
class TypeMeasure {
 public:
  struct Measured {
    TypeShape shape;
    int64_t refText = 0;
    int64_t nameLen = 0;
  };

  base::Result<Measured> Of(const ydl::Type* t) {
    const int64_t nameLen = static_cast<int64_t>(t->Name().size());
    if (bootstrapTypeToId(t) != 0) {
      const TypeShape s = BootstrapShape(t);
      return Measured{s, s.textLen, nameLen};
    }
    if (auto it = done_.find(t); it != done_.end()) {
      return Measured{it->second, it->second.textLen, nameLen};
    }
    if (onPath_.contains(t)) {
      // A cycle: cut, as the decoder cuts it.
      TypeShape cut;
      cut.depth = 0;
      cut.textLen = nameLen == 0 ? 3 : nameLen;
      return Measured{cut, cut.textLen, nameLen};
    }
    // Deeper than this, the outermost type's shape is already too deep: stop
    // before the walk uses more stack.
    if (static_cast<int64_t>(onPath_.size()) >= kMaxTypeDepth) {
      return base::Errorf("yom: type %v nests deeper than %d levels", t, kMaxTypeDepth);
    }
    onPath_.insert(t);
    base::Result<Measured> m = Base(t);
    onPath_.erase(t);
    if (!m.ok()) return m.error();
    if (nameLen > 0) {
      m->shape.textLen = SatAdd(SatAdd(m->shape.textLen, nameLen), 1);
      m->refText = m->shape.textLen;
      m->nameLen = nameLen;
    }
    if (m->shape.depth > kMaxTypeDepth) {
      return base::Errorf("yom: type %v nests deeper than %d levels", t, kMaxTypeDepth);
    }
    if (m->shape.zeroElems > kMaxZeroValueElems) {
      return base::Errorf("yom: type %v holds more than %d elements inline", t, kMaxZeroValueElems);
    }
    if (m->shape.textLen > kMaxTypeTextLen) {
      return base::Errorf("yom: type %v is described by more than %d bytes of text", t,
                          kMaxTypeTextLen);
    }
    done_.emplace(t, m->shape);
    return m;
  }

 private:
  // The structure of t, as the decoder's makeBase measures it.
  base::Result<Measured> Base(const ydl::Type* t) {
    TypeShape s;
    auto part = [&](const ydl::Type* p, int64_t extraText) -> base::Result<Measured> {
      base::Result<Measured> e = Of(p);
      if (!e.ok()) return e.error();
      s.depth = SatAdd(e->shape.depth, 1);
      s.textLen = SatAdd(e->refText, extraText);
      return e;
    };
    switch (t->Kind()) {
      case ydl::Kind::kEnum:
        s.textLen = 6;
        for (int64_t i = 0; i < t->NumEnumLabel(); ++i) {
          s.textLen = SatAdd(s.textLen, static_cast<int64_t>(t->EnumLabel(i).size()) + 1);
        }
        return Measured{s, s.textLen};
      case ydl::Kind::kArray: {
        const int64_t len = t->Len();
        // A byte element written before the array is known to the decoder.
        const bool bytes = t->Elem()->Kind() == ydl::Kind::kByte;
        // Other elements count one more element of the array's own.
        const int64_t max = bytes ? kMaxByteArrayLen : kMaxZeroValueElems - 1;
        if (len > max) return base::Errorf("yom: array length %d of %v is above %d", len, t, max);
        base::Result<Measured> e = part(t->Elem(), 22);
        if (!e.ok()) return e.error();
        s.zeroElems = bytes ? std::max<int64_t>(ZeroElemsOfBytes(len), 1)
                            : SatAdd(SatMul(len, e->shape.zeroElems), 1);
        return Measured{s, s.textLen};
      }
      case ydl::Kind::kList:
      case ydl::Kind::kOptional: {
        base::Result<Measured> e = part(t->Elem(), t->Kind() == ydl::Kind::kList ? 2 : 1);
        if (!e.ok()) return e.error();
        return Measured{s, s.textLen};
      }
      case ydl::Kind::kSet: {
        base::Result<Measured> k = part(t->Key(), 5);
        if (!k.ok()) return k.error();
        return Measured{s, s.textLen};
      }
      case ydl::Kind::kMap: {
        base::Result<Measured> k = Of(t->Key());
        if (!k.ok()) return k.error();
        base::Result<Measured> e = Of(t->Elem());
        if (!e.ok()) return e.error();
        s.depth = SatAdd(std::max(k->shape.depth, e->shape.depth), 1);
        s.textLen = SatAdd(SatAdd(k->refText, e->refText), 5);
        return Measured{s, s.textLen};
      }
      case ydl::Kind::kStruct:
      case ydl::Kind::kUnion: {
        if (t->NumField() > kMaxZeroValueElems) {
          return base::Errorf("yom: type %v has more than %d fields", t, kMaxZeroValueElems);
        }
        const bool isStruct = t->Kind() == ydl::Kind::kStruct;
        s.textLen = 8;
        std::unordered_set<const ydl::Type*> named;
        for (int64_t i = 0; i < t->NumField(); ++i) {
          const ydl::Field& f = t->Field(i);
          base::Result<Measured> e = Of(f.Type);
          if (!e.ok()) return e.error();
          s.depth = std::max(s.depth, SatAdd(e->shape.depth, 1));
          if (isStruct || i == 0) s.zeroElems = SatAdd(s.zeroElems, e->shape.zeroElems);
          const bool again = e->nameLen > 0 && !named.insert(f.Type).second;
          s.textLen = SatAdd(s.textLen, SatAdd(static_cast<int64_t>(f.Name.size()) + 2,
                                               again ? e->nameLen : e->refText));
        }
        return Measured{s, s.textLen};
      }
      default: {
        // A named scalar: its base is the scalar's bootstrap type.
        const TypeShape b = BootstrapShape(bootstrapIdToType(bootstrapKindToId(t->Kind())));
        return Measured{b, b.textLen};
      }
    }
  }

  std::unordered_map<const ydl::Type*, TypeShape> done_;
  std::unordered_set<const ydl::Type*> onPath_;
};

}  // namespace

base::Error CheckTypeLimits(const ydl::Type* t) {
  base::Result<TypeMeasure::Measured> m = TypeMeasure().Of(t);
  return m.ok() ? base::Error() : m.error();
}

}  // namespace internal

}  // namespace y42::yom
