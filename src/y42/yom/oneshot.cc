#include "y42/yom/oneshot.h"

#include <atomic>
#include <functional>
#include <unordered_map>
#include <utility>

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
    auto buf = std::make_shared<decbuf>(bytes);
    miss_ = std::make_shared<TypeDecoder>(buf);
    dec_ = std::make_unique<Decoder>(std::move(buf), miss_, 0);
    return;
  }
  // A hit starts at the value message, with the version byte already known.
  auto buf = std::make_shared<decbuf>(bytes.substr(*klen));
  buf->set_version(Version81.Byte());
  auto typeDec = std::make_shared<TypeDecoder>(buf, std::move(tables));
  dec_ = std::make_unique<Decoder>(std::move(buf), std::move(typeDec), 0);
}

void OneShotDecoder::Commit() {
  if (miss_ == nullptr) return;
  TheCache().insert(std::string(key_), miss_->Freeze());
  miss_ = nullptr;
}

size_t OneShotCacheSizeForTest() { return TheCache().size(); }

bool OneShotCacheHasForTest(std::string_view key) { return TheCache().lookup(key) != nullptr; }

void OneShotCacheClearForTest() { TheCache().clear(); }

}  // namespace internal

}  // namespace y42::yom
