#include "x/ref/lib/security/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/hex.h"
#include "base/path.h"
#include "x/ref/lib/security/errors.h"
#include "y42/security/principal.h"
#include "y42/ydl/record_impl.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::lib::security {

namespace ysec = ::y42::security;
namespace yom = ::y42::yom;
namespace yerror = ::y42::yerror;

YDL_DEFINE_NAMED(blessingRootsState);
YDL_DEFINE_NAMED(dischargeCacheKey);
YDL_DEFINE_RECORD(CachedDischarge);
YDL_DEFINE_RECORD(blessingStoreState);

namespace {

using internal::errnoError;

// Reads a file from its start; the descriptor closes with the source.
class fileSource final : public yom::ByteSource {
 public:
  fileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~fileSource() override { ::close(fd_); }
  fileSource(const fileSource&) = delete;
  fileSource& operator=(const fileSource&) = delete;

  yom::ReadResult Read(std::span<uint8_t> window) override {
    if (window.empty()) return {};
    for (;;) {
      ssize_t n = ::read(fd_, window.data(), window.size());
      if (n > 0) return {static_cast<size_t>(n), base::Error()};
      if (n == 0) return {0, base::EndOfStream()};
      if (errno != EINTR) return {0, errnoError("read", path_, errno)};
    }
  }

 private:
  const int fd_;
  const std::string path_;
};

std::string stagedName(const std::string& path) { return path + ".new"; }

// Temporary files of a save are the final name, ".tmp-" and 16 lower-case
// hex digits (NewTempFile).
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempDigits = 16;

std::string tempName(const std::string& path, std::string_view random8) {
  return path + std::string(kTempInfix) + base::HexEncode(random8);
}

bool isTempNameOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + kTempDigits) return false;
  if (name.substr(0, base.size()) != base) return false;
  if (name.substr(base.size(), kTempInfix.size()) != kTempInfix) return false;
  for (char c : name.substr(base.size() + kTempInfix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::atomic<internal::SaveStepHook> saveStepHook{nullptr};

void saveStep(internal::SaveStep step) {
  if (internal::SaveStepHook hook = saveStepHook.load(std::memory_order_relaxed)) hook(step);
}

// Removes the temporary files that saves of path left behind when their
// process died: only names a save gives, and only files no live save holds
// (a save keeps its temporary files locked until they are renamed).
void removeLeftoverTemps(const std::string& path) {
  const std::string dir(base::Dir(path));
  const std::string_view name = base::BaseName(path);
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (!isTempNameOf(e->d_name, name)) continue;
    const std::string file = dir.empty() ? std::string(e->d_name) : dir + "/" + e->d_name;
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) ::unlink(file.c_str());
    ::close(fd);
  }
  ::closedir(d);
}

void syncDir(const std::string& path) {
  std::string dir(base::Dir(path));
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Finishes what a write left staged: a staged signature completes the new
// pair (moving the staged data first, if still there); a staged data file
// alone is a write that never finished, and goes.
base::Error completeStaged(const std::string& data, const std::string& sig) {
  const std::string stagedData = stagedName(data), stagedSig = stagedName(sig);
  if (::access(stagedSig.c_str(), F_OK) != 0) {
    ::unlink(stagedData.c_str());
    return base::Error();
  }
  if (::rename(stagedData.c_str(), data.c_str()) != 0 && errno != ENOENT) {
    return errnoError("rename", stagedData, errno);
  }
  saveStep(internal::SaveStep::kDataRenamed);
  if (::rename(stagedSig.c_str(), sig.c_str()) != 0) return errnoError("rename", stagedSig, errno);
  saveStep(internal::SaveStep::kSignatureRenamed);
  syncDir(data);
  return base::Error();
}

// The two new files of one write. They replace the old pair only when both
// closed well; then both are on disk before either name changes, and the
// directory entry is flushed after the renames. Used by the one thread that
// writes the pair.
class pendingPair {
 public:
  struct File {
    std::string finalPath;
    std::string tmpPath;
    int fd = -1;  // open, and locked, until the file has its staged name
    bool closed = false;
  };

  pendingPair(File data, File sig) : files_{std::move(data), std::move(sig)} {}
  ~pendingPair() {
    for (File& f : files_) drop(f);
  }
  pendingPair(const pendingPair&) = delete;
  pendingPair& operator=(const pendingPair&) = delete;

  base::Error write(int i, std::string_view b) {
    File& f = files_[i];
    if (f.fd < 0 || f.closed) return base::NewError("write " + f.tmpPath + ": file already closed");
    while (!b.empty()) {
      ssize_t n = ::write(f.fd, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", f.tmpPath, errno);
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return base::Error();
  }

  base::Error close(int i) {
    File& f = files_[i];
    if (failed_ || f.fd < 0 || f.closed) {
      return base::NewError("close " + f.tmpPath + ": write abandoned");
    }
    // The descriptor stays open, keeping the file locked against a load that
    // clears leftovers, until the file is renamed.
    if (::fsync(f.fd) != 0) {
      base::Error err = errnoError("sync", f.tmpPath, errno);
      discard();
      return err;
    }
    f.closed = true;
    if (files_[0].closed && files_[1].closed) return commit();
    return base::Error();
  }

  void discard() {
    failed_ = true;
    for (File& f : files_) drop(f);
  }

 private:
  void drop(File& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    if (!f.tmpPath.empty()) ::unlink(f.tmpPath.c_str());
    f.tmpPath.clear();
  }

  // Two steps, so that a crash at any point leaves either the old pair or
  // a staged new pair that Readers completes: first both new files take
  // their staged names (data first), then both take the final names (data
  // first). A staged signature therefore means a complete new pair.
  base::Error commit() {
    saveStep(internal::SaveStep::kWritten);
    for (File& f : files_) {
      std::string staged = stagedName(f.finalPath);
      if (::rename(f.tmpPath.c_str(), staged.c_str()) != 0) {
        base::Error err = errnoError("rename", f.tmpPath, errno);
        for (File& g : files_) ::unlink(stagedName(g.finalPath).c_str());
        discard();
        return err;
      }
      f.tmpPath.clear();
      saveStep(&f == &files_[0] ? internal::SaveStep::kDataStaged
                                : internal::SaveStep::kSignatureStaged);
    }
    base::Error err;
    for (File& f : files_) {
      if (::close(f.fd) != 0 && !err) err = errnoError("close", stagedName(f.finalPath), errno);
      f.fd = -1;
    }
    if (err) {
      for (File& g : files_) ::unlink(stagedName(g.finalPath).c_str());
      discard();
      return err;
    }
    syncDir(files_[0].finalPath);
    return completeStaged(files_[0].finalPath, files_[1].finalPath);
  }

  File files_[2];
  bool failed_ = false;
};

class fileWriter final : public serialization::WriteCloser {
 public:
  fileWriter(std::shared_ptr<pendingPair> pair, int index)
      : pair_(std::move(pair)), index_(index) {}
  base::Error Write(std::string_view b) override { return pair_->write(index_, b); }
  base::Error Close() override { return pair_->close(index_); }
  void Discard() override { pair_->discard(); }

 private:
  const std::shared_ptr<pendingPair> pair_;
  const int index_;
};

// A new file beside path, created as the final file would be (0666 less the
// process's mask), under a name nobody else uses, and locked: a load clears
// only the temporary files no live save holds.
base::Result<pendingPair::File> NewTempFile(const std::string& path) {
  for (int attempt = 0; attempt < 16; attempt++) {
    unsigned char r[8];
    RAND_bytes(r, sizeof(r));
    std::string tmp = tempName(path, std::string_view(reinterpret_cast<char*>(r), sizeof(r)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return errnoError("open", tmp, errno);
      continue;
    }
    // A load that took the file for a leftover before the lock did has
    // removed it, or is about to: take another name.
    struct stat st;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if ((locked || errno != EWOULDBLOCK) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      return pendingPair::File{path, tmp, fd, false};
    }
    ::close(fd);
  }
  return base::NewError("open " + path + ": no free temporary name");
}

// Opens path for reading; a missing file is no source and no error.
base::Result<std::shared_ptr<yom::ByteSource>> OpenIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::shared_ptr<yom::ByteSource>();
    return errnoError("open", path, errno);
  }
  return std::shared_ptr<yom::ByteSource>(std::make_shared<fileSource>(fd, path));
}

const char* Presence(bool present) { return present ? "<set>" : "<nil>"; }

template <typename T>
base::Error EncodeAndStore(const T& state, StateWriters w,
                           std::shared_ptr<const serialization::Signer> signer) {
  if (!w.data || !w.signature) {
    return yerror::New(errBadDataOrSig, nullptr, Presence(w.data != nullptr),
                       Presence(w.signature != nullptr));
  }
  auto swc = serialization::NewSigningWriteCloser(w.data, w.signature, std::move(signer), nullptr);
  if (!swc.ok()) {
    w.data->Discard();
    w.signature->Discard();
    return swc.error();
  }
  std::shared_ptr<serialization::WriteCloser> out = std::move(*swc);
  std::unique_ptr<yom::Encoder> enc = yom::NewEncoder(out);
  if (base::Error err = enc->Encode(state)) {
    // A partial value, signed, would load as a damaged state: drop it.
    out->Discard();
    return err;
  }
  return out->Close();
}

template <typename T>
base::Error DecodeFromStorage(T* state, StateReaders r, const ysec::PublicKeyPtr& key) {
  if (!r.data || !r.signature) {
    return yerror::New(errBadDataOrSig, nullptr, Presence(r.data != nullptr),
                       Presence(r.signature != nullptr));
  }
  auto vr = serialization::NewVerifyingReader(r.data, r.signature, key);
  if (!vr.ok()) return vr.error();
  std::unique_ptr<yom::Decoder> dec = yom::NewDecoder(std::move(*vr));
  return dec->Decode(state);
}

class signerOfPrincipal final : public serialization::Signer {
 public:
  explicit signerOfPrincipal(std::shared_ptr<ysec::Principal> p) : p_(std::move(p)) {}
  ysec::PublicKeyPtr PublicKey() const override { return p_->PublicKey(); }
  base::Result<ysec::Signature> Sign(std::string_view message) const override {
    return p_->Sign(message);
  }

 private:
  const std::shared_ptr<ysec::Principal> p_;
};

}  // namespace

namespace internal {

base::Error errnoError(std::string_view op, std::string_view path, int err) {
  return base::NewError(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

void SetSaveStepHook(SaveStepHook hook) { saveStepHook.store(hook, std::memory_order_relaxed); }

base::Result<std::shared_ptr<yom::ByteSource>> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  return std::shared_ptr<yom::ByteSource>(std::make_shared<fileSource>(fd, path));
}

}  // namespace internal

base::Result<StateReaders> FileSerializer::Readers() {
  if (base::Error err = completeStaged(dataFilePath_, signatureFilePath_)) return err;
  removeLeftoverTemps(dataFilePath_);
  removeLeftoverTemps(signatureFilePath_);
  auto data = OpenIfExists(dataFilePath_);
  if (!data.ok()) return data.error();
  auto sig = OpenIfExists(signatureFilePath_);
  if (!sig.ok()) return sig.error();
  if (!*data || !*sig) return StateReaders{};
  return StateReaders{std::move(*data), std::move(*sig)};
}

base::Result<StateWriters> FileSerializer::Writers() {
  auto data = NewTempFile(dataFilePath_);
  if (!data.ok()) return data.error();
  auto sig = NewTempFile(signatureFilePath_);
  if (!sig.ok()) {
    ::close(data->fd);
    ::unlink(data->tmpPath.c_str());
    return sig.error();
  }
  auto pair = std::make_shared<pendingPair>(std::move(*data), std::move(*sig));
  return StateWriters{std::make_shared<fileWriter>(pair, 0), std::make_shared<fileWriter>(pair, 1)};
}

base::Error encodeAndStore(const blessingRootsState& state, StateWriters writers,
                           std::shared_ptr<const serialization::Signer> signer) {
  return EncodeAndStore(state, std::move(writers), std::move(signer));
}

base::Error encodeAndStore(const blessingStoreState& state, StateWriters writers,
                           std::shared_ptr<const serialization::Signer> signer) {
  return EncodeAndStore(state, std::move(writers), std::move(signer));
}

base::Error decodeFromStorage(blessingRootsState* state, StateReaders readers,
                              const ysec::PublicKeyPtr& key) {
  return DecodeFromStorage(state, std::move(readers), key);
}

base::Error decodeFromStorage(blessingStoreState* state, StateReaders readers,
                              const ysec::PublicKeyPtr& key) {
  return DecodeFromStorage(state, std::move(readers), key);
}

std::shared_ptr<const serialization::Signer> principalSigner(std::shared_ptr<ysec::Principal> p) {
  return std::make_shared<signerOfPrincipal>(std::move(p));
}

}  // namespace x::ref::lib::security
