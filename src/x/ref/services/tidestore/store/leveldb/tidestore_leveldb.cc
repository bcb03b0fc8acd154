#include "x/ref/services/tidestore/store/leveldb/tidestore_leveldb.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace x::ref::services::tidestore::store::leveldb::internal {
namespace {

::leveldb::Status posixError(const std::string& context, int err) {
  if (err == ENOENT) return ::leveldb::Status::NotFound(context, std::strerror(err));
  return ::leveldb::Status::IOError(context, std::strerror(err));
}

// The mappings the process may still make, as many as leveldb itself would
// make: none where addresses are 32 bits, whose room runs out first.
std::atomic<int> mapsLeft{sizeof(void*) >= 8 ? 1000 : 0};

bool acquireMap() {
  if (mapsLeft.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
  mapsLeft.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Which blocks of mapped files are worth a copy. leveldb caches only a block
// it was handed a copy of, and a copy costs more than the checksum it saves
// unless the block is read again while the cache still holds it: so a block
// is copied on its second read within the last kWindow reads (about as many
// blocks as the cache holds), and handed out as a view of the mapping
// before. Blocks of a store that fits in the cache are all read again soon
// and end up cached; blocks of one many times its size are rarely read
// twice in a window and cost what they cost leveldb's own mapped reads.
//
// The reads seen are bits of two sets, the current window's and the one
// before; a bit may stand for more than one block, which only copies a block
// early. Shared by every file of the process; the bits are atomic and a race
// costs at most a copy more or less.
class secondReads {
 public:
  // Whether the block at offset of file was read in the last window, and
  // records this read.
  bool seen(const void* file, uint64_t offset) {
    uint64_t h =
        (reinterpret_cast<uintptr_t>(file) * 0x9e3779b97f4a7c15u) ^ (offset * 0xc2b2ae3d27d4eb4fu);
    h ^= h >> 31;
    size_t bit = static_cast<size_t>(h) & (kBits - 1);
    uint64_t n = reads_.fetch_add(1, std::memory_order_relaxed);
    size_t cur = (n / kWindow) & 1;
    // A new window forgets the one before the last.
    if (n % kWindow == 0 && n > 0) {
      for (std::atomic<uint64_t>& w : sets_[cur]) w.store(0, std::memory_order_relaxed);
    }
    uint64_t mask = uint64_t{1} << (bit & 63);
    size_t word = bit >> 6;
    bool before = ((sets_[0][word].load(std::memory_order_relaxed) |
                    sets_[1][word].load(std::memory_order_relaxed)) &
                   mask) != 0;
    sets_[cur][word].fetch_or(mask, std::memory_order_relaxed);
    return before;
  }

 private:
  static constexpr uint64_t kWindow = 8192;
  static constexpr size_t kBits = size_t{1} << 18;  // few blocks share a bit
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> sets_[2][kBits / 64] = {};
};

secondReads& blockReads() {
  static secondReads* r = new secondReads;
  return *r;
}

// A table file, mapped when it can be and read with pread when not. A read
// of the mapping is a view of it until the block is read again soon
// (secondReads), a copy into the caller's scratch, which lets leveldb cache
// the block, from then on; a pread always copies. Tables are never written
// once made, so the mapping stays good.
class copyingFile final : public ::leveldb::RandomAccessFile {
 public:
  copyingFile(std::string name, int fd, uint64_t size)
      : name_(std::move(name)), fd_(fd), size_(size) {
    if (size_ == 0 || !acquireMap()) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) {
      mapsLeft.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    base_ = static_cast<const char*>(p);
    ::close(fd_);
    fd_ = -1;
  }
  ~copyingFile() override {
    if (base_ != nullptr) {
      ::munmap(const_cast<char*>(base_), size_);
      mapsLeft.fetch_add(1, std::memory_order_relaxed);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  ::leveldb::Status Read(uint64_t offset, size_t n, ::leveldb::Slice* result,
                         char* scratch) const override {
    if (base_ == nullptr) return pread(offset, n, result, scratch);
    if (offset > size_ || n > size_ - offset) {
      *result = ::leveldb::Slice();
      return posixError(name_, EINVAL);
    }
    if (!blockReads().seen(this, offset)) {
      *result = ::leveldb::Slice(base_ + offset, n);
      return ::leveldb::Status::OK();
    }
    std::memcpy(scratch, base_ + offset, n);
    *result = ::leveldb::Slice(scratch, n);
    return ::leveldb::Status::OK();
  }

 private:
  ::leveldb::Status pread(uint64_t offset, size_t n, ::leveldb::Slice* result,
                          char* scratch) const {
    ssize_t r;
    do {
      r = ::pread(fd_, scratch, n, static_cast<off_t>(offset));
    } while (r < 0 && errno == EINTR);
    *result = ::leveldb::Slice(scratch, r < 0 ? 0 : static_cast<size_t>(r));
    if (r < 0) return posixError(name_, errno);
    return ::leveldb::Status::OK();
  }

  const std::string name_;
  int fd_;  // closed once the file is mapped
  const uint64_t size_;
  const char* base_ = nullptr;  // the mapping, or none
};

class readEnv final : public ::leveldb::EnvWrapper {
 public:
  readEnv() : EnvWrapper(::leveldb::Env::Default()) {}

  ::leveldb::Status NewRandomAccessFile(const std::string& name,
                                        ::leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return posixError(name, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return posixError(name, err);
    }
    *result = new copyingFile(name, fd, static_cast<uint64_t>(st.st_size));
    return ::leveldb::Status::OK();
  }
};

// The property as a number; -1 when leveldb has none or it is empty.
int64_t integerProperty(::leveldb::DB* db, const char* name) {
  std::string text;
  if (!db->GetProperty(name, &text) || text.empty()) return -1;
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

::leveldb::Env* ReadEnv() {
  static ::leveldb::Env* env = new readEnv();
  return env;
}

uint64_t FilesystemBytes(::leveldb::DB* db) {
  static const std::string kAfterLastKey(11, '\xff');
  ::leveldb::Range r(::leveldb::Slice(), kAfterLastKey);
  uint64_t size = 0;
  db->GetApproximateSizes(&r, 1, &size);
  return size;
}

uint64_t FileCount(::leveldb::DB* db) {
  char name[] = "leveldb.num-files-at-level#";
  uint64_t sum = 0;
  for (char level = '0'; level <= '9'; ++level) {
    name[sizeof(name) - 2] = level;
    int64_t n = integerProperty(db, name);
    if (n == -1) break;
    sum += static_cast<uint64_t>(n);
  }
  return sum;
}

}  // namespace x::ref::services::tidestore::store::leveldb::internal
