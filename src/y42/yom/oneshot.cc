#include "y42/yom/oneshot.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/binary_util.h"
#include "y42/yom/errors.h"

namespace y42::yom {

namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The process-wide one-shot cache: type tables by key. Lookups share the lock
// and stamp the entry's last use; an insert into a full cache drops the entry
// used least recently.
class TypeDecoderCache {
 public:
  std::shared_ptr<const internal::IdTypeMap> lookup(std::string_view key) EXCLUDES(mu_) {
    base::ReaderLock l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.lastUse.store(++clock_, std::memory_order_relaxed);
    return it->second.tables;
  }

  // The first insert of a key wins.
  void insert(std::string key, std::shared_ptr<const internal::IdTypeMap> tables) EXCLUDES(mu_) {
    if (key.size() > kMaxOneShotCacheBytes) return;
    base::WriterLock l(mu_);
    if (entries_.find(key) != entries_.end()) return;
    while (!entries_.empty() && (entries_.size() >= kMaxOneShotCacheEntries ||
                                 bytes_ + key.size() > kMaxOneShotCacheBytes)) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.lastUse.load(std::memory_order_relaxed) <
            oldest->second.lastUse.load(std::memory_order_relaxed)) {
          oldest = it;
        }
      }
      bytes_ -= oldest->first.size();
      entries_.erase(oldest);
    }
    bytes_ += key.size();
    auto [it, inserted] = entries_.try_emplace(std::move(key));
    it->second.tables = std::move(tables);
    it->second.lastUse.store(++clock_, std::memory_order_relaxed);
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
  struct Entry {
    std::shared_ptr<const internal::IdTypeMap> tables;
    std::atomic<uint64_t> lastUse{0};
  };

  base::SharedMutex mu_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> clock_{0};
};

// Lives for the whole process: decoding may go on while it exits.
TypeDecoderCache& TheCache() {
  static TypeDecoderCache* cache = new TypeDecoderCache();
  return *cache;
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

namespace internal {

namespace {

// Storage kept per thread between one-shot encodes and decodes, up to these
// sizes; bigger storage goes with its encoder or decoder (or, for the output,
// with the returned string).
constexpr size_t kKeepMessageBuffer = size_t{256} << 10;
constexpr size_t kKeepOutput = size_t{4} << 10;
constexpr size_t kKeepStackEntries = 64;
constexpr size_t kKeepTableEntries = 1024;

struct ThreadStorage {
  decoder81::Storage decoder;
  encoder81::Storage encoder;
  std::string output;
};

ThreadStorage& Spare() {
  thread_local ThreadStorage spare;
  return spare;
}

// A shared_ptr to an object that the caller keeps alive: the parts of a
// one-shot encoder or decoder live in it, and the pointers only let them be
// handed to the constructors that take shared ones.
template <typename T>
std::shared_ptr<T> Unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

}  // namespace

OneShotDecoder::OneShotDecoder(std::string_view bytes) {
  base::Result<size_t> klen = computeTypeDecoderCacheKey(bytes);
  if (!klen.ok()) {
    err_ = klen.error();
    return;
  }
  key_ = bytes.substr(0, *klen);
  std::shared_ptr<const IdTypeMap> tables = TheCache().lookup(key_);
  if (tables == nullptr) {
    // A miss reads the type messages and builds their types itself.
    miss_ = true;
    buf_.emplace(bytes);
    typeDec_.emplace(Unowned(&*buf_));
  } else {
    // A hit starts at the value message, with the version byte already known.
    buf_.emplace(bytes.substr(*klen));
    buf_->set_version(Version81.Byte());
    typeDec_.emplace(Unowned(&*buf_), std::move(tables));
  }
  dec_.emplace(Unowned(&*buf_), Unowned(&*typeDec_), 0);
  dec_->engine().GiveStorage(std::move(Spare().decoder));
}

OneShotDecoder::~OneShotDecoder() {
  if (!dec_) return;
  decoder81::Storage s = dec_->engine().TakeStorage();
  if (s.stack.capacity() <= kKeepStackEntries && s.refTypes.capacity() <= kKeepTableEntries &&
      s.refAnyLens.capacity() <= kKeepTableEntries) {
    Spare().decoder = std::move(s);
  }
}

void OneShotDecoder::Commit() {
  if (!miss_) return;
  TheCache().insert(std::string(key_), typeDec_->Freeze());
  miss_ = false;
}

OneShotEncoder::OneShotEncoder(Version version)
    : typeEnc_(version, Unowned<ByteSink>(&sink_), encoderModeTypes, /*sentVersionByte=*/true),
      engine_(version, Unowned<ByteSink>(&sink_), Unowned(&typeEnc_), encoderModeValues,
              /*sentVersionByte=*/false) {
  ThreadStorage& spare = Spare();
  sink_.out = std::move(spare.output);
  sink_.out.clear();
  engine_.GiveStorage(std::move(spare.encoder));
}

OneShotEncoder::~OneShotEncoder() {
  ThreadStorage& spare = Spare();
  encoder81::Storage s = engine_.TakeStorage();
  if (s.buf.size() <= kKeepMessageBuffer && s.stack.capacity() <= kKeepStackEntries &&
      s.buf.size() >= spare.encoder.buf.size()) {
    spare.encoder = std::move(s);
  }
  if (sink_.out.capacity() <= kKeepOutput && sink_.out.capacity() > spare.output.capacity()) {
    spare.output = std::move(sink_.out);
  }
}

std::string OneShotEncoder::Take() {
  // A small output is copied at its exact size and its storage kept for the
  // next encode; a big one goes as it is.
  if (sink_.out.capacity() > kKeepOutput) return std::exchange(sink_.out, std::string());
  return std::string(sink_.out);
}

size_t OneShotSpareDecoderBytesForTest() {
  const decoder81::Storage& s = Spare().decoder;
  return s.stack.capacity() * sizeof(decStackEntry) + s.refTypes.capacity() * sizeof(TypeId) +
         s.refAnyLens.capacity() * sizeof(uint64_t);
}

size_t OneShotCacheSizeForTest() { return TheCache().size(); }

bool OneShotCacheHasForTest(std::string_view key) { return TheCache().lookup(key) != nullptr; }

void OneShotCacheClearForTest() { TheCache().clear(); }

}  // namespace internal

}  // namespace y42::yom
