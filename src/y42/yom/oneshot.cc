#include "y42/yom/oneshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/decbuf.h"
#include "y42/yom/decoder_internal.h"
#include "y42/yom/encoder_internal.h"
#include "y42/yom/errors.h"
#include "y42/yom/raw_bytes.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"
#include "y42/yom/wire_type.h"

namespace y42::yom {

namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// A process-wide cache of immutable values by key, of at most
// kMaxOneShotCacheEntries entries and kMaxOneShotCacheBytes bytes (as the
// inserter counts them). The clock ticks at each insert; a use stamps the
// entry with the clock (a write only when it moved on), and an insert into
// a full cache drops an entry whose last use is oldest.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename Eq = std::equal_to<Key>>
class LruCache {
 public:
  // One entry; shared with the threads' fronts, which stamp it on their hits.
  struct Node {
    std::shared_ptr<const Value> value;
    size_t bytes = 0;
    mutable std::atomic<uint64_t> lastUse{0};
  };

  template <typename K>
  std::shared_ptr<const Node> lookup(const K& key) EXCLUDES(mu_) {
    base::ReaderLock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    touch(*it->second);
    return it->second;
  }

  // Marks the entry used now.
  void touch(const Node& n) const {
    const uint64_t now = clock_.load(std::memory_order_relaxed);
    if (n.lastUse.load(std::memory_order_relaxed) != now) {
      n.lastUse.store(now, std::memory_order_relaxed);
    }
  }

  // The first insert of a key wins.
  void insert(Key key, std::shared_ptr<const Value> value, size_t bytes) EXCLUDES(mu_) {
    if (bytes > kMaxOneShotCacheBytes) return;
    base::WriterLock l(mu_);
    if (entries_.find(key) != entries_.end()) return;
    while (!entries_.empty() &&
           (entries_.size() >= kMaxOneShotCacheEntries || bytes_ + bytes > kMaxOneShotCacheBytes)) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second->lastUse.load(std::memory_order_relaxed) <
            oldest->second->lastUse.load(std::memory_order_relaxed)) {
          oldest = it;
        }
      }
      bytes_ -= oldest->second->bytes;
      entries_.erase(oldest);
    }
    bytes_ += bytes;
    auto n = std::make_shared<Node>();
    n->value = std::move(value);
    n->bytes = bytes;
    n->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    entries_.emplace(std::move(key), std::move(n));
  }

  size_t size() EXCLUDES(mu_) {
    base::ReaderLock l(mu_);
    return entries_.size();
  }

  void clear() EXCLUDES(mu_) {
    base::WriterLock l(mu_);
    entries_.clear();
    bytes_ = 0;
  }

 private:
  base::SharedMutex mu_;
  std::unordered_map<Key, std::shared_ptr<Node>, Hash, Eq> entries_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> clock_{0};
};

// Decoding: the type tables built from a prefix of type messages, by the
// prefix's bytes.
using TypeDecoderCache = LruCache<std::string, internal::IdTypeMap, KeyHash, std::equal_to<>>;
// Encoding: the prefix a value message of a type needs, by the type.
using PrefixCache = LruCache<const ydl::Type*, oneShotPrefix>;

// Both live for the whole process: coding may go on while it exits.
TypeDecoderCache& TheCache() {
  static TypeDecoderCache* cache = new TypeDecoderCache();
  return *cache;
}

PrefixCache& ThePrefixCache() {
  static PrefixCache* cache = new PrefixCache();
  return *cache;
}

// In front of each shared cache, each thread keeps the few entries it used
// last, so that a thread coding values of a few types takes no lock and
// writes no line that other threads read. Entries are immutable and what a
// key maps to never changes (a type's prefix, the types of a prefix), so a
// front entry stays right after the shared cache drops it; only clearing
// the caches (tests) empties the fronts, through the generation. Small
// entries only: a front holds at most kFrontSlots * kFrontMaxBytes.
constexpr size_t kFrontSlots = 8;
constexpr size_t kFrontMaxBytes = size_t{4} << 10;
std::atomic<uint64_t> frontGeneration{0};

// Extra is what the owner of the front keeps beside each entry, about it: it
// starts out empty when the entry is put and goes with it.
template <typename Cache, typename Key, typename Extra = std::monostate>
class FrontCache {
 public:
  using Node = typename Cache::Node;

  // The entry of key at slot (stamped used in the cache), or nullptr; valid
  // until the next put.
  template <typename K>
  const Node* find(size_t slot, const K& key, const Cache& cache) {
    sync();
    Slot& s = slots_[slot % kFrontSlots];
    if (s.node == nullptr || !(s.key == key)) return nullptr;
    cache.touch(*s.node);
    last_ = slot % kFrontSlots;
    return s.node.get();
  }
  void put(size_t slot, Key key, std::shared_ptr<const Node> node) {
    sync();
    Slot& s = slots_[slot % kFrontSlots];
    s.key = std::move(key);
    s.node = std::move(node);
    s.extra = Extra();
    last_ = slot % kFrontSlots;
  }

  struct Slot {
    Key key{};
    std::shared_ptr<const Node> node;
    mutable Extra extra{};
  };
  // The slot last found or put, if it holds an entry.
  const Slot* last() {
    sync();
    const Slot& s = slots_[last_];
    return s.node == nullptr ? nullptr : &s;
  }

 private:
  void sync() {
    const uint64_t g = frontGeneration.load(std::memory_order_acquire);
    if (g == generation_) return;
    slots_ = {};
    generation_ = g;
  }

  std::array<Slot, kFrontSlots> slots_;
  size_t last_ = 0;
  uint64_t generation_ = 0;
};

size_t TypeSlot(const ydl::Type* t) { return reinterpret_cast<uintptr_t>(t) >> 4; }

// A cheap spread of keys that differ mostly near their end (type messages of
// types that share their first fields).
size_t KeySlot(std::string_view key) {
  uint64_t tail = 0;
  const size_t n = std::min(key.size(), sizeof tail);
  std::memcpy(&tail, key.data() + key.size() - n, n);
  return static_cast<size_t>((tail ^ (tail >> 29) ^ key.size()) * 0x9E3779B97F4A7C15u >> 58);
}

using PrefixFrontCache = FrontCache<PrefixCache, const ydl::Type*>;
// What a thread learnt of the value message that last followed a key: the
// type of its one-byte id, and whether DecodeRawBytesFast takes its values
// (type is null until a first such message). The tables of the key are
// immutable, so this stays right while the entry stays.
struct LastValueType {
  uint8_t idByte = 0;
  const ydl::Type* type = nullptr;
  bool plain = false;
};
using TablesFrontCache = FrontCache<TypeDecoderCache, std::string, LastValueType>;

PrefixFrontCache& PrefixFront() {
  thread_local PrefixFrontCache front;
  return front;
}

TablesFrontCache& TablesFront() {
  thread_local TablesFrontCache front;
  return front;
}

// A prefix too big for the front, kept alive while its encode uses it.
std::shared_ptr<const PrefixCache::Node>& BigPrefixPin() {
  thread_local std::shared_ptr<const PrefixCache::Node> pin;
  return pin;
}

// The tables of bytes when they begin with the key of the thread's last
// decode (the common case: values of one type in a row) and a value message
// follows it, found without walking the type messages; else nullptr.
// The value message's type id is left in *id; the tables stay valid while
// the thread's front keeps them, until its next decode.
// The thread's last front slot when bytes begin with its key and go on
// after it; else nullptr.
const TablesFrontCache::Slot* LastSlotOf(std::string_view bytes) {
  const TablesFrontCache::Slot* last = TablesFront().last();
  if (last == nullptr || bytes.size() <= last->key.size() || !bytes.starts_with(last->key)) {
    return nullptr;
  }
  return last;
}

const internal::IdTypeMap* LastTablesAndId(std::string_view bytes, size_t* klen,
                                           IntWithControl* id) {
  const TablesFrontCache::Slot* last = LastSlotOf(bytes);
  if (last == nullptr) return nullptr;
  base::Result<IntWithControl> m =
      byteSliceBinaryPeekIntWithControl(bytes.substr(last->key.size()));
  if (!m.ok() || m->control != 0 || m->value <= 0) return nullptr;
  TheCache().touch(*last->node);
  *klen = last->key.size();
  *id = *m;
  return last->node->value.get();
}

std::shared_ptr<const internal::IdTypeMap> LastTables(std::string_view bytes, size_t* klen) {
  IntWithControl id;
  if (LastTablesAndId(bytes, klen, &id) == nullptr) return nullptr;
  return TablesFront().last()->node->value;
}

// The shared tables of a key: from the thread's front, else from the cache
// (and then into the front).
std::shared_ptr<const internal::IdTypeMap> LookupTables(std::string_view key) {
  const size_t slot = KeySlot(key);
  TablesFrontCache& front = TablesFront();
  if (const auto* hit = front.find(slot, key, TheCache())) return hit->value;
  std::shared_ptr<const TypeDecoderCache::Node> n = TheCache().lookup(key);
  if (n == nullptr) return nullptr;
  std::shared_ptr<const internal::IdTypeMap> tables = n->value;
  if (key.size() <= kFrontMaxBytes) front.put(slot, std::string(key), std::move(n));
  return tables;
}

}  // namespace

base::Result<size_t> computeTypeDecoderCacheKey(std::string_view bytes) {
  if (bytes.empty()) return base::EndOfStream();
  const auto version = static_cast<uint8_t>(bytes[0]);
  if (version != Version81.Byte()) {
    return yerror::New(errBadVersionByte, nullptr, static_cast<int>(version));
  }
  size_t p = 1;
  for (;;) {
    if (p > bytes.size()) return yerror::New(errIndexOutOfRange, nullptr);
    base::Result<IntWithControl> m = byteSliceBinaryPeekIntWithControl(bytes.substr(p));
    if (!m.ok()) return m.error();
    if (m->control == WireCtrlTypeIncomplete) {
      p += 1;
    } else if (m->control != 0) {
      return yerror::New(errBadControlCode, nullptr);
    } else if (m->value > 0) {
      return p;
    } else if (m->value < 0) {
      p += static_cast<size_t>(m->byteLen);
      if (p > bytes.size()) return yerror::New(errIndexOutOfRange, nullptr);
      base::Result<PeekedLen> len = byteSliceBinaryPeekLen(bytes.substr(p));
      if (!len.ok()) return len.error();
      p += static_cast<size_t>(len->byteLen) + static_cast<size_t>(len->len);
    } else {
      return yerror::New(errDecodeZeroTypeID, nullptr);
    }
  }
}

const oneShotPrefix* lookupOneShotPrefix(const ydl::Type* t) {
  PrefixFrontCache& front = PrefixFront();
  if (const auto* hit = front.find(TypeSlot(t), t, ThePrefixCache())) return hit->value.get();
  std::shared_ptr<const PrefixCache::Node> n = ThePrefixCache().lookup(t);
  if (n == nullptr) return nullptr;
  const oneShotPrefix* p = n->value.get();
  if (p->bytes.size() <= kFrontMaxBytes) {
    front.put(TypeSlot(t), t, std::move(n));
  } else {
    // Kept for the caller until its encode ends.
    BigPrefixPin() = std::move(n);
  }
  return p;
}

void storeOneShotPrefix(std::string_view bytes, const messageFacts& facts,
                        std::shared_ptr<const TypeEncoderState> types) {
  auto p = std::make_shared<oneShotPrefix>();
  p->bytes.assign(bytes);
  p->facts = facts;
  // A table entry counted as a node of the map: a key, an id, a link, a hash.
  const size_t size = bytes.size() + (types == nullptr ? 0 : types->ids.size() * 32);
  p->types = std::move(types);
  ThePrefixCache().insert(facts.type, std::move(p), size);
}

namespace internal {

namespace {

// Storage kept per state between one-shot encodes and decodes, up to these
// sizes; bigger storage is let go (the output's goes with the returned
// string).
constexpr size_t kKeepMessageBuffer = size_t{256} << 10;
constexpr size_t kKeepOutput = size_t{4} << 10;
constexpr size_t kKeepStackEntries = 64;
constexpr size_t kKeepTableEntries = 1024;
// States kept per thread: one-shot coding nests (a value's writer may encode
// another value one-shot), one level per state in use.
constexpr size_t kKeepStates = 4;

// A shared_ptr to an object that the caller keeps alive: the parts of a
// one-shot encoder or decoder live in its state, and the pointers only let
// them be handed to the constructors that take shared ones.
template <typename T>
std::shared_ptr<T> Unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// The states a thread keeps for its next one-shot calls.
template <typename State>
class StatePool {
 public:
  State* Get() {
    if (free_.empty()) return new State();
    State* s = free_.back().release();
    free_.pop_back();
    return s;
  }
  void Put(State* s) {
    if (free_.size() < kKeepStates) {
      free_.emplace_back(s);
    } else {
      delete s;
    }
  }
  const std::vector<std::unique_ptr<State>>& free() const { return free_; }

 private:
  std::vector<std::unique_ptr<State>> free_;
};

}  // namespace

struct OneShotDecodeState {
  // Destroyed in reverse: the decoder, then its type decoder, then the buffer
  // both read.
  std::optional<decbuf> buf;
  std::optional<TypeDecoder> typeDec;
  std::optional<decoder81> dec;
  decoder81::Storage spare;
  std::string_view key;
  bool miss = false;  // the type decoder read the type messages: cache it
};

struct OneShotEncodeState {
  class Sink final : public ByteSink {
   public:
    base::Error Write(std::string_view data) override {
      out.append(data);
      return base::Error();
    }
    std::string out;
  };

  Sink sink;
  std::optional<TypeEncoder> typeEnc;
  std::optional<encoder81> engine;
  encoder81::Storage spare;
};

namespace {

StatePool<OneShotDecodeState>& DecodeStates() {
  thread_local StatePool<OneShotDecodeState> pool;
  return pool;
}

StatePool<OneShotEncodeState>& EncodeStates() {
  thread_local StatePool<OneShotEncodeState> pool;
  return pool;
}

// The value bytes of a message of type t, which carries its length, from msg
// (the message after its id); false when the length is cut or overruns msg.
bool ValueOfMessage(std::string_view msg, std::string_view* data) {
  uint64_t len = 0;
  if (!msg.empty() && static_cast<uint8_t>(msg[0]) <= 0x7F) {
    len = static_cast<uint8_t>(msg[0]);
    msg.remove_prefix(1);
  } else {
    base::Result<PeekedUint> l = byteSliceBinaryPeekUint(msg);
    if (!l.ok()) return false;
    len = l->value;
    msg.remove_prefix(static_cast<size_t>(l->byteLen));
  }
  if (len > msg.size()) return false;
  *data = msg.substr(0, static_cast<size_t>(len));
  return true;
}

}  // namespace

bool PeekPlainValue(std::string_view bytes, const ydl::Type** type, std::string_view* data) {
  // The type of the value message's id is remembered beside the front's
  // entry: rows of one type repeat both key and id.
  const TablesFrontCache::Slot* last = LastSlotOf(bytes);
  if (last == nullptr) return false;
  const size_t klen = last->key.size();
  LastValueType& memo = last->extra;
  const auto idByte = static_cast<uint8_t>(bytes[klen]);
  if (memo.type != nullptr && memo.idByte == idByte) {
    TheCache().touch(*last->node);
    *type = memo.type;
    return memo.plain && ValueOfMessage(bytes.substr(klen + 1), data);
  }
  size_t k = 0;
  IntWithControl m;
  const IdTypeMap* tables = LastTablesAndId(bytes, &k, &m);
  if (tables == nullptr) return false;
  const auto id = static_cast<TypeId>(m.value);
  const ydl::Type* t = bootstrapIdToType(id);
  if (t == nullptr) {
    auto it = tables->find(id);
    if (it == tables->end()) return false;
    t = it->second.type;
  }
  // Only a message that carries its length and no tables: its value is
  // then the bytes the length counts.
  const bool plain = hasChunkLen(t) && !containsAny(t) && !containsTypeObject(t);
  // The memo's key is one byte: a longer id is looked up each time.
  memo = m.byteLen == 1 ? LastValueType{idByte, t, plain} : LastValueType();
  *type = t;
  return plain && ValueOfMessage(bytes.substr(k + static_cast<size_t>(m.byteLen)), data);
}

bool DecodeRawBytesFast(std::string_view bytes, RawBytes* raw) {
  const ydl::Type* t = nullptr;
  std::string_view data;
  if (!PeekPlainValue(bytes, &t, &data) || !FastWalkRaw(t, 0, data)) return false;
  raw->Version = Version81;
  raw->Type = t;
  raw->RefTypes.clear();
  raw->AnyLengths.clear();
  raw->Data.assign(data);
  return true;
}

OneShotDecoder::OneShotDecoder(std::string_view bytes) {
  size_t klen = 0;
  std::shared_ptr<const IdTypeMap> tables = LastTables(bytes, &klen);
  if (tables == nullptr) {
    base::Result<size_t> key = computeTypeDecoderCacheKey(bytes);
    if (!key.ok()) {
      err_ = key.error();
      return;
    }
    klen = *key;
    tables = LookupTables(bytes.substr(0, klen));
  }
  state_ = DecodeStates().Get();
  OneShotDecodeState& st = *state_;
  st.key = bytes.substr(0, klen);
  if (tables == nullptr) {
    // A miss reads the type messages and builds their types itself.
    st.miss = true;
    st.buf.emplace(bytes);
    st.typeDec.emplace(Unowned(&*st.buf));
  } else {
    // A hit starts at the value message, with the version byte already known.
    st.miss = false;
    st.buf.emplace(bytes.substr(klen));
    st.buf->set_version(Version81.Byte());
    st.typeDec.emplace(Unowned(&*st.buf), std::move(tables));
  }
  st.dec.emplace(Unowned(&*st.buf), Unowned(&*st.typeDec), 0);
  st.dec->GiveStorage(std::move(st.spare));
  dec_ = &*st.dec;
}

OneShotDecoder::~OneShotDecoder() {
  if (state_ == nullptr) return;
  OneShotDecodeState& st = *state_;
  decoder81::Storage s = st.dec->TakeStorage();
  if (s.stack.capacity() <= kKeepStackEntries && s.refTypes.capacity() <= kKeepTableEntries &&
      s.refAnyLens.capacity() <= kKeepTableEntries) {
    st.spare = std::move(s);
  }
  st.dec.reset();
  st.typeDec.reset();
  st.buf.reset();
  st.key = std::string_view();
  DecodeStates().Put(state_);
}

void OneShotDecoder::Commit() {
  OneShotDecodeState& st = *state_;
  if (!st.miss) return;
  std::string key(st.key);
  const size_t bytes = key.size();
  TheCache().insert(std::move(key), st.typeDec->Freeze(), bytes);
  st.miss = false;
}

OneShotEncoder::OneShotEncoder(Version version) : state_(EncodeStates().Get()) {
  OneShotEncodeState& st = *state_;
  st.sink.out.clear();
  st.typeEnc.emplace(version, Unowned<ByteSink>(&st.sink), encoderModeTypes,
                     /*sentVersionByte=*/true);
  st.typeEnc->setOneShotOutput(&st.sink.out);
  st.engine.emplace(version, Unowned<ByteSink>(&st.sink), Unowned(&*st.typeEnc), encoderModeValues,
                    /*sentVersionByte=*/false);
  st.engine->GiveStorage(std::move(st.spare));
  st.engine->setOneShotOutput(&st.sink.out);
  enc_ = &*st.engine;
}

OneShotEncoder::~OneShotEncoder() {
  OneShotEncodeState& st = *state_;
  encoder81::Storage s = st.engine->TakeStorage();
  if (s.buf.size() <= kKeepMessageBuffer && s.stack.capacity() <= kKeepStackEntries &&
      s.tids.capacity() <= kKeepTableEntries && s.anyLens.capacity() <= kKeepTableEntries &&
      (s.header == nullptr || s.header->Cap() <= kKeepMessageBuffer)) {
    st.spare = std::move(s);
  }
  st.engine.reset();
  st.typeEnc.reset();
  if (st.sink.out.capacity() > kKeepOutput) st.sink.out = std::string();
  BigPrefixPin().reset();
  EncodeStates().Put(state_);
}

base::Error OneShotEncoder::EncodeDynamic(const ydl::Value& value) {
  return encodeDynamicValue(*state_->engine, value);
}

std::string OneShotEncoder::Take() {
  // A small output is copied at its exact size and its storage kept for the
  // next encode; a big one goes as it is.
  std::string& out = state_->sink.out;
  if (out.capacity() > kKeepOutput) return std::exchange(out, std::string());
  return std::string(out);
}

std::string_view OneShotEncoder::View() const { return state_->sink.out; }

size_t OneShotSpareDecoderBytesForTest() {
  size_t n = 0;
  for (const auto& st : DecodeStates().free()) {
    const decoder81::Storage& s = st->spare;
    n += s.stack.capacity() * sizeof(decStackEntry) + s.refTypes.capacity() * sizeof(TypeId) +
         s.refAnyLens.capacity() * sizeof(uint64_t);
  }
  return n;
}

size_t OneShotCacheSizeForTest() { return TheCache().size(); }

bool OneShotCacheHasForTest(std::string_view key) { return TheCache().lookup(key) != nullptr; }

bool OneShotPrefixCachedForTest(const ydl::Type* t) {
  return ThePrefixCache().lookup(t) != nullptr;
}

void OneShotCacheClearForTest() {
  TheCache().clear();
  ThePrefixCache().clear();
  frontGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace internal

}  // namespace y42::yom
