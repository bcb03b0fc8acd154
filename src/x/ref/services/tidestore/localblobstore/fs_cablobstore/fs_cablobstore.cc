/*
 * Turns 16-byte identifiers into names and back, and supplies the file, digest, descriptor and
 * reference handling of the store. Create makes the directories, opens the blob map and hands it
 * to the store. getBlob checks a name, reads the descriptor's text and parses it without holding
 * mu_, then registers the result through descRef, which takes mu_ and refuses if a running
 * collection is removing one of its fragments. A successful getBlob must be balanced by descUnref,
 * which drops the table entry with the last reference. For new content, newTempFile opens a file,
 * write buffers, close syncs, and renameInto gives it its lasting name. Paths below the root are
 * opened one level at a time by walkDir.
 */
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/fatal.h"
#include "base/fmt.h"
#include "base/hex.h"
#include "base/path.h"
#include "base/strings.h"
#include "x/ref/services/tidestore/localblobstore/chunker/chunker.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/internal.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore {

namespace yerror = y42::yerror;
using internal::blobDesc;
using internal::blobFragment;
using y42::context::Ptr;

constexpr yerror::Package kPkg{"yx/x/ref/services/tidestore/localblobstore/fs_cablobstore"};
// In these formats a definition's own parameters are numbered from {3}: errBadSizeOrOffset
// declares four and prints them as {3} to {6}. Changing a parameter list means renumbering the
// text and matching the extern declaration in the header.
const yerror::ErrorDef<std::string> errNotADir{kPkg, "errNotADir", yerror::NoRetry,
                                               "{1:}{2:} Not a directory{:_}"};
const yerror::ErrorDef<std::string, base::Error> errAppendFailed{
    kPkg, "errAppendFailed", yerror::NoRetry, "{1:}{2:} fs_cablobstore.Append failed{:_}"};
const yerror::ErrorDef<std::string> errMalformedField{
    kPkg, "errMalformedField", yerror::NoRetry,
    "{1:}{2:} Malformed field in blob specification{:_}"};
const yerror::ErrorDef<std::string> errAlreadyClosed{kPkg, "errAlreadyClosed", yerror::NoRetry,
                                                     "{1:}{2:} BlobWriter is already closed{:_}"};
const yerror::ErrorDef<std::string> errBlobAlreadyFinalized{
    kPkg, "errBlobAlreadyFinalized", yerror::NoRetry, "{1:}{2:} Blob is already finalized{:_}"};
const yerror::ErrorDef<base::Any, int64_t> errIllegalPositionForRead{
    kPkg, "errIllegalPositionForRead", yerror::NoRetry,
    "{1:}{2:} BlobReader: illegal position {3} on Blob of size {4}{:_}"};
const yerror::ErrorDef<int64_t> errBadSeekWhence{
    kPkg, "errBadSeekWhence", yerror::NoRetry,
    "{1:}{2:} BlobReader: Bad value for 'whence' in Seek{:_}"};
const yerror::ErrorDef<int64_t, int64_t> errNegativeSeekPosition{
    kPkg, "errNegativeSeekPosition", yerror::NoRetry,
    "{1:}{2:} BlobReader: negative position for Seek: offset {3}, whence {4}{:_}"};
const yerror::ErrorDef<int64_t, int64_t, std::string, int64_t> errBadSizeOrOffset{
    kPkg, "errBadSizeOrOffset", yerror::NoRetry,
    "{1:}{2:} Bad size ({3}) or offset ({4}) in blob {5} (size {6}){:_}"};
const yerror::ErrorDef<std::string, std::string> errMalformedBlobHash{
    kPkg, "errMalformedBlobHash", yerror::NoRetry, "{1:}{2:} Blob {3} hash malformed hash{:_}"};
const yerror::ErrorDef<std::string> errInvalidBlobName{kPkg, "errInvalidBlobName", yerror::NoRetry,
                                                       "{1:}{2:} Invalid blob name {3}{:_}"};
const yerror::ErrorDef<std::string, base::Error> errCantDeleteBlob{
    kPkg, "errCantDeleteBlob", yerror::NoRetry, "{1:}{2:} Can't delete blob {3}{:_}"};
const yerror::ErrorDef<std::string> errBlobDeleted{kPkg, "errBlobDeleted", yerror::NoRetry,
                                                   "{1:}{2:} Blob is deleted{:_}"};
const yerror::ErrorDef<std::string, std::string> errSizeTooBigForFragment{
    kPkg, "errSizeTooBigForFragment", yerror::NoRetry,
    "{1:}{2:} writing blob {3}, size too big for fragment{:_}"};
const yerror::ErrorDef<> errStreamCancelled{kPkg, "errStreamCancelled", yerror::NoRetry,
                                            "{1:}{2:} Advance() called on cancelled stream{:_}"};
const yerror::ErrorDef<std::string> errInvalidFragmentName{
    kPkg, "errInvalidFragmentName", yerror::NoRetry, "{1:}{2:} Invalid fragment name {3}{:_}"};
const yerror::ErrorDef<std::string, int64_t> errFragmentTooShort{
    kPkg, "errFragmentTooShort", yerror::NoRetry,
    "{1:}{2:} Fragment {3} ends before byte {4} that its blob needs{:_}"};
const yerror::ErrorDef<std::string, base::Error> errWriterFailed{
    kPkg, "errWriterFailed", yerror::NoRetry,
    "{1:}{2:} BlobWriter of {3} failed earlier and accepts nothing more{:_}"};

void Init() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until registration is finished, so no
  // caller returns with the errors half registered.
  std::call_once(once, [] {
    yerror::Init();
    chunker::Init();
    blobmap::Init();
    // A new ErrorDef above has to be added to this list by hand; nothing else in the file
    // registers it.
    yerror::RegisterAll({&errNotADir, &errAppendFailed, &errMalformedField, &errAlreadyClosed,
                         &errBlobAlreadyFinalized, &errIllegalPositionForRead, &errBadSeekWhence,
                         &errNegativeSeekPosition, &errBadSizeOrOffset, &errMalformedBlobHash,
                         &errInvalidBlobName, &errCantDeleteBlob, &errBlobDeleted,
                         &errSizeTooBigForFragment, &errStreamCancelled, &errInvalidFragmentName,
                         &errFragmentTooShort, &errWriterFailed});
  });
}

// ---- Names ----

namespace {

// One scanf-style "%02x" field: one or two hex digits of either case.
bool scanHexByte(std::string_view* s, uint8_t* out) {
  // Returns the digit's value, or -1 for a character that is not a hex digit.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s->empty() || digit((*s)[0]) < 0) return false;
  int v = digit((*s)[0]);
  size_t used = 1;
  // The second digit is optional: "7f" gives 127 and uses two characters, while "7/" gives 7 and
  // leaves the slash for the caller.
  if (s->size() > 1 && digit((*s)[1]) >= 0) {
    v = v * 16 + digit((*s)[1]);
    used = 2;
  }
  // The view moves forward only on success, so a failed scan leaves the caller's text where it
  // was.
  s->remove_prefix(used);
  *out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

std::string hashToFileName(std::string_view prefix, std::string_view hash) {
  // With prefix "cas" and a hash starting 01 23 45 67, the three rounds add "/01", "/23" and
  // "/45", and the rest follows as "/67...". A 16-byte hash has 32 digits, so the last part has
  // 26. A hash of fewer than three bytes gets no levels and no leaf, just the prefix and a slash.
  std::string h = base::HexEncode(hash);
  std::string out(prefix);
  for (int i = 0; i < 3 && h.size() >= 6; ++i) {
    out += '/';
    out.append(h, 2 * i, 2);
  }
  out += '/';
  if (h.size() > 6) out.append(h, 6);
  return out;
}

std::optional<std::string> fileNameToHash(std::string_view prefix, std::string_view name) {
  // This platform's only separator is "/".
  std::string p = std::string(prefix) + "/";
  // The prefix may be absent: "cas/01/23/45/67..." and "01/23/45/67..." give the same bytes.
  // isCanonicalName is the strict test.
  if (name.substr(0, p.size()) == p) name.remove_prefix(p.size());
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) {
    // Slashes are required exactly before bytes 1, 2 and 3, matching the three directory levels;
    // the bytes from 4 on follow each other without a separator.
    if (i >= 1 && i <= 3) {
      if (name.empty() || name[0] != '/') return std::nullopt;
      name.remove_prefix(1);
    }
    uint8_t b = 0;
    if (!scanHexByte(&name, &b)) return std::nullopt;
    out[i] = static_cast<char>(b);
  }
  return out;
}

bool isCanonicalName(std::string_view prefix, std::string_view name) {
  // Decodes and encodes again, so whatever the lenient decoder tolerates shows up as a difference:
  // "cas/1/..." comes back as "cas/01/...", and upper-case digits, trailing text or a missing
  // prefix fail likewise. A name that passes consists of the prefix, slashes at fixed places and
  // hex digits, so it cannot contain a ".." level.
  std::optional<std::string> h = fileNameToHash(prefix, name);
  return h && hashToFileName(prefix, *h) == name;
}

std::string hashToString(std::string_view hash) { return base::HexEncode(hash); }

std::optional<std::string> stringToHash(std::string_view s) {
  std::string out(16, '\0');
  // Digits are taken in pairs with no separators between them, and text after the sixteenth byte
  // is ignored. Running out of digits early gives nothing.
  for (int i = 0; i < 16; ++i) {
    uint8_t b = 0;
    if (!scanHexByte(&s, &b)) return std::nullopt;
    out[i] = static_cast<char>(b);
  }
  return out;
}

std::string newBlobName() {
  // From the cryptographic source: a blob's name is its reference, and
  // whoever can guess a reference can ask for the blob.
  std::string b(16, '\0');
  // RAND_bytes reports success as 1 and failure as 0 or a negative value, so the test is against
  // 1. Callers must check for the empty name before using it.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) != 1) {
    return std::string();
  }
  return hashToFileName("blob", b);
}

// ---- Files, digests ----

namespace internal {

namespace {
// Fetched once: fetching the algorithm anew costs more than digesting a
// chunk. Never freed, like the other process-wide objects.
const EVP_MD* md5Algorithm() {
  // Initialisation of a function-local static is thread-safe, so the first digests may start on
  // several threads at once.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (m == nullptr) base::Fatal("fs_cablobstore: MD5 is not available");
    return m;
  }();
  return md;
}
}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md5Algorithm(), nullptr) != 1) {
    base::Fatal("fs_cablobstore: MD5 is not available");
  }
}
Md5::~Md5() { EVP_MD_CTX_free(ctx_); }
void Md5::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
std::string Md5::DigestWith(std::string_view more) const {
  // The running state is copied into a second Md5 and the extra bytes go there, so this object's
  // own stream stays as it was. After Update("ab"), DigestWith("c") is the digest of "abc", while
  // Digest() still gives that of "ab".
  Md5 m;
  if (EVP_MD_CTX_copy_ex(m.ctx_, ctx_) != 1) base::Fatal("fs_cablobstore: MD5 failed");
  m.Update(more);
  return m.Digest();
}
std::string Md5::Digest() const {
  // Finalising ends a context, so it is done on a copy; that is why this method can be const and
  // why Update may go on after a digest was taken.
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (c == nullptr || EVP_MD_CTX_copy_ex(c, ctx_) != 1 || EVP_DigestFinal_ex(c, out, &n) != 1) {
    base::Fatal("fs_cablobstore: MD5 failed");
  }
  EVP_MD_CTX_free(c);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string md5Of(std::string_view data) {
  // One context per thread, reset for each digest: the chunk indexer takes
  // a digest of every chunk of about a kilobyte.
  struct Ctx {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    // Runs when the thread ends, so each thread that took a digest gives its context back.
    ~Ctx() { EVP_MD_CTX_free(c); }
  };
  thread_local Ctx ctx;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Initialising again drops whatever state the previous digest left in the context, including one
  // that was finalised.
  if (ctx.c == nullptr || EVP_DigestInit_ex(ctx.c, md5Algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.c, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.c, out, &n) != 1) {
    base::Fatal("fs_cablobstore: MD5 failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// The error number is a parameter because errno may change between the failing call and this one;
// callers with a close in between save it first.
base::Error osError(std::string_view op, std::string_view path, int err) {
  return base::NewError(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

void mkdirAll(const std::string& dir) {
  // These are the ends of the recursion towards the parent directories.
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st;
  // Anything that exists at the path counts as done, even a plain file, and the result of mkdir is
  // ignored too. Create finds both cases with its own stat afterwards.
  if (::stat(dir.c_str(), &st) == 0) return;
  mkdirAll(std::string(base::Dir(dir)));
  ::mkdir(dir.c_str(), 0700);
}

file::~file() {
  // Bytes still in buf_ are dropped and the file stays on disk under its name. Use close to keep
  // the contents or discard to remove them.
  if (fd_ >= 0) ::close(fd_);
}

base::Error file::write(std::string_view data) {
  // Flushing first keeps the bytes in order. With 4000 bytes buffered, a write of 200 would make
  // 4200, so the 4000 go out and the 200 start a new buffer.
  if (buf_.size() + data.size() > 4096) {
    if (base::Error err = flush()) return err;
  }
  // Large data skips the buffer, which is certainly empty here: any buffered byte plus 4096 or
  // more exceeds the limit above and was flushed.
  if (data.size() >= 4096) {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        // A signal interrupted the call before anything was written, so the same range is tried
        // again.
        if (errno == EINTR) continue;
        return osError("write", name_, errno);
      }
      // write may accept fewer bytes than offered; the loop continues from where it stopped.
      done += static_cast<size_t>(n);
    }
    return base::Error();
  }
  buf_.append(data);
  return base::Error();
}

base::Error file::flush() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Removes the part that did reach the file, so that a later flush does not write it twice.
      buf_.erase(0, done);
      return osError("write", name_, errno);
    }
    done += static_cast<size_t>(n);
  }
  buf_.clear();
  return base::Error();
}

base::Error file::close(base::Error earlier) {
  // An earlier error skips the flush and the sync, since the contents are already lost to the
  // caller, but the descriptor is still closed. The first error in the sequence is the one
  // returned.
  base::Error err = std::move(earlier);
  if (!err) err = flush();
  // The flush has to come first: fsync covers what was written to the file, not what is still in
  // buf_.
  if (!err && ::fsync(fd_) != 0) err = osError("sync", name_, errno);
  if (::close(fd_) != 0 && !err) err = osError("close", name_, errno);
  // Keeps the destructor and discard from closing a number that the system may have given to
  // another file by then.
  fd_ = -1;
  return err;
}

void file::discard() {
  // Also works after close, when fd_ is -1 and just the name is left to remove. Buffered bytes are
  // not written.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(name_.c_str());
}

void file::startWriteback() {
  // Offset 0 with length 0 means up to the end of the file. This starts the kernel writing early
  // so that the fsync in close has less left to do; it makes nothing durable itself, and its
  // result is ignored. Bytes still in buf_ are not included.
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

base::Result<std::string> file::digest() {
  Md5 md5;
  std::string buf(64 << 10, '\0');
  for (off_t at = 0;;) {
    // pread takes its own offset, so the position at which write continues does not move. Bytes
    // still in buf_ are not part of this digest; flush first when the whole contents are meant.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", name_, errno);
    }
    if (n == 0) break;
    md5.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    at += n;
  }
  return md5.Digest();
}

base::Result<int> file::duplicate() const {
  // The caller owns the new descriptor, which stays usable after this file is closed and is not
  // inherited across exec.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return osError("duplicate", name_, errno);
  return fd;
}

base::Error file::renameInto(int dir, const std::string& leaf) {
  base::Error err;
  // Linking fails if the leaf already exists; renameat then replaces that entry atomically.
  // Whichever way succeeds, or if both fail, the temporary name is removed. The file is found by
  // name_, so this also works after close, and dir remains the caller's to close.
  if (::linkat(AT_FDCWD, name_.c_str(), dir, leaf.c_str(), 0) == 0) {
    ::unlink(name_.c_str());
  } else if (::renameat(AT_FDCWD, name_.c_str(), dir, leaf.c_str()) != 0) {
    err = osError("rename", name_, errno);
    ::unlink(name_.c_str());
  }
  return err;
}

namespace {

// Splits "a/b/c" into "a/b" and "c".
std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  size_t slash = name.rfind('/');
  // A name without a slash gets an empty directory part, for which walkDir opens the root itself.
  if (slash == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Opens root/dir level by level without following links: 0 and the open
// directory in *fd, or errno's value and the path that failed in *at.
int walkDir(const std::string& root, std::string_view dir, bool create, int* fd, std::string* at) {
  *at = root;
  // The root may itself be reached through a symbolic link; only the levels below it are opened
  // with O_NOFOLLOW. On success the caller owns *fd, and on failure no descriptor stays open.
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return errno;
  for (std::string_view part : base::Split(dir, '/')) {
    if (part.empty()) continue;
    *at = base::JoinPath(*at, part);
    // O_NOFOLLOW does not stop these two, as they are real directory entries, and ".." could lead
    // out of the root.
    if (part == "." || part == "..") {
      ::close(cur);
      return EINVAL;
    }
    const std::string p(part);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(cur, p.c_str(), flags);
    if (next < 0 && errno == ENOENT && create) {
      // Another maker of the same level may get there first.
      if (::mkdirat(cur, p.c_str(), 0700) == 0 || errno == EEXIST) {
        // Opened again with the same flags, so if the other maker put something other than a
        // directory there, this fails as well.
        next = ::openat(cur, p.c_str(), flags);
      }
    }
    // Saved before the close below, which may change errno. The value matters only if next is
    // negative.
    const int e = errno;
    ::close(cur);
    if (next < 0) return e;
    cur = next;
  }
  *fd = cur;
  return 0;
}

}  // namespace

// The caller must close the returned descriptor. With create set, missing levels below the root
// are made, but the root itself must exist.
base::Result<int> openStoreDir(const std::string& root, std::string_view dir, bool create) {
  int fd = -1;
  std::string at;
  if (int e = walkDir(root, dir, create, &fd, &at)) return osError("open", at, e);
  return fd;
}

base::Result<int> openStoreFile(const std::string& root, std::string_view name, int flags, int mode,
                                bool create) {
  auto [dirName, leaf] = splitName(name);
  // walkDir checks just the directory part, so the leaf needs its own test. An empty leaf comes
  // from an empty name or one ending in a slash.
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return osError("open", base::JoinPath(root, name), EINVAL);
  }
  base::Result<int> dir = openStoreDir(root, dirName, create);
  if (!dir.ok()) return dir.error();
  // create concerns the directories; whether the file itself may be made depends on O_CREAT in
  // flags, and mode counts only then.
  int fd = ::openat(*dir, std::string(leaf).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int e = errno;
  ::close(*dir);
  if (fd < 0) return osError("open", base::JoinPath(root, name), e);
  return fd;
}

int unlinkInStore(const std::string& root, std::string_view name, int flags) {
  auto [dirName, leaf] = splitName(name);
  // Failures here are plain errno values, with 0 for success, so a caller can tell ENOENT from the
  // rest without reading a message.
  if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
  int dir = -1;
  std::string at;
  if (int e = walkDir(root, dirName, false, &dir, &at)) return e;
  // With AT_REMOVEDIR in flags this removes an empty directory. If the leaf is a symbolic link,
  // the link goes and its target stays.
  int rc = ::unlinkat(dir, std::string(leaf).c_str(), flags);
  const int e = errno;
  ::close(dir);
  return rc == 0 ? 0 : e;
}

base::Result<std::unique_ptr<file>> newTempFile(const std::string& dir) {
  std::string tmpl = base::JoinPath(dir, "newfileXXXXXX");
  // mkstemp replaces the X characters inside tmpl, so after the call tmpl holds the real name that
  // the file object must remember.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return osError("create temporary file in", dir, errno);
  return std::make_unique<file>(fd, tmpl);
}

}  // namespace internal

// ---- The store ----

base::Result<std::unique_ptr<FsCaBlobStore>> Create(const Ptr& ctx, std::string_view engine,
                                                    const std::string& root) {
  // Comes first so that the errors returned below are registered before they are made.
  Init();
  for (const char* dir : {"tmp", "cas", "chunk", "blob"}) {
    std::string p = base::JoinPath(root, dir);
    internal::mkdirAll(p);
    struct stat st;
    // mkdirAll reports nothing, so a directory that could not be made is noticed here.
    if (::stat(p.c_str(), &st) != 0) return internal::osError("stat", p, errno);
    if (!S_ISDIR(st.st_mode)) return yerror::New(errNotADir, ctx, p);
  }
  auto bm = blobmap::BlobMap::New(ctx, engine, base::JoinPath(root, "chunk"));
  if (!bm.ok()) return bm.error();
  return std::make_unique<FsCaBlobStore>(root, std::move(*bm));
}

FsCaBlobStore::FsCaBlobStore(std::string root, std::unique_ptr<blobmap::BlobMap> bm)
    : rootName_(std::move(root)), bm_(std::move(bm)) {}

FsCaBlobStore::~FsCaBlobStore() = default;

base::Error FsCaBlobStore::Close() { return bm_->Close(); }

std::string FsCaBlobStore::path(std::string_view name) const {
  return base::JoinPath(rootName_, name);
}

base::Error FsCaBlobStore::DeleteBlob(const Ptr& ctx, std::string_view blobName) {
  if (!isCanonicalName("blob", blobName)) {
    return yerror::New(errInvalidBlobName, ctx, std::string(blobName));
  }
  // The check above has already decoded this name successfully, so the optional holds a value.
  std::string id = *fileNameToHash("blob", blobName);
  // The descriptor goes first: if that fails, the chunk index is left untouched and still
  // describes the blob. The fragment files stay, since other blobs may share them, and are left to
  // a collection.
  if (int e = internal::unlinkInStore(rootName_, blobName)) {
    return yerror::New(errCantDeleteBlob, ctx, std::string(blobName),
                       internal::osError("remove", path(blobName), e));
  }
  return bm_->DeleteBlob(ctx, id);
}

namespace {

// A "d" or "f" number: base from its prefix (0x hex, leading 0 octal).
base::Result<int64_t> parseInt(std::string_view s) {
  std::string t(s);
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "16", "0x10" and "020" all as 16.
  long long v = std::strtoll(t.c_str(), &end, 0);
  // strtoll skips leading white space and stops quietly at the first odd character, so both are
  // tested here, and errno catches values out of range. A minus sign passes; parseDescriptor
  // refuses negative numbers itself.
  if (t.empty() || end != t.c_str() + t.size() || errno != 0 || std::isspace(t[0])) {
    return base::NewError(base::Sprintf("parsing %q: invalid number", t));
  }
  return static_cast<int64_t>(v);
}

constexpr size_t kMaxLine = 64 << 10;

}  // namespace

base::Result<std::string> FsCaBlobStore::readDescriptor(std::string_view blobName) {
  base::Result<int> fd = internal::openStoreFile(rootName_, blobName, O_RDONLY);
  if (!fd.ok()) return fd.error();
  std::string text;
  char buf[8192];
  base::Error err;
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = internal::osError("read", path(blobName), errno);
      // Leaves the loop rather than returning, so that the descriptor is closed on this path too.
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  if (err) return err;
  return text;
}

base::Result<FsCaBlobStore::DescPtr> FsCaBlobStore::parseDescriptor(const Ptr& ctx,
                                                                    std::string_view blobName,
                                                                    std::string_view text) const {
  auto desc = std::make_shared<blobDesc>(std::string(blobName));
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    // A last line without a newline is parsed like the others.
    size_t end = nl == std::string::npos ? text.size() : nl;
    // The added 1 counts the newline, so a line may have up to 65535 characters besides it.
    if (end - start + 1 > kMaxLine) {
      return base::NewError(base::Sprintf("%s: descriptor line too long", path(blobName)));
    }
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    std::vector<std::string_view> f = base::Split(line, ' ');
    if (f.size() == 4 && f[0] == "d") {
      base::Result<int64_t> size = parseInt(f[1]);
      if (!size.ok()) return size.error();
      base::Result<int64_t> offset = parseInt(f[2]);
      if (!offset.ok()) return offset.error();
      // The store writes only its own fragment names and ranges inside them,
      // and a blob's positions and a range's end in its file are int64s.
      int64_t rangeEnd = 0, blobEnd = 0;
      // The two additions store their sums and report overflow by returning true. rangeEnd serves
      // this check alone, while blobEnd becomes the blob's new size below.
      if (*size < 0 || *offset < 0 || !isCanonicalName("cas", f[3]) ||
          __builtin_add_overflow(*offset, *size, &rangeEnd) ||
          __builtin_add_overflow(desc->size, *size, &blobEnd)) {
        return yerror::New(errMalformedField, ctx, std::string(line));
      }
      // Each fragment starts at the size reached so far. Lines "d 100 0 A" and "d 50 20 B", with A
      // and B for fragment names, put A at position 0 and B at 100, covering bytes 20 to 69 of B's
      // file, and the size becomes 150.
      desc->fragment.push_back(blobFragment{desc->size, *size, *offset, std::string(f[3])});
      desc->size = blobEnd;
    } else if (f.size() == 2 && f[0] == "f") {
      std::optional<std::string> h = stringToHash(f[1]);
      if (!h)
        return yerror::New(errMalformedBlobHash, ctx, std::string(blobName), std::string(f[1]));
      desc->hash = *h;
      // The "f" line is what marks the blob complete.
      desc->finalized = true;
    } else if (f.empty() || f[0].size() != 1 || f[0][0] < 'a' || f[0][0] > 'z') {
      return yerror::New(errMalformedField, ctx, std::string(line));
    }
  }
  return desc;
}

base::Result<FsCaBlobStore::DescPtr> FsCaBlobStore::getBlob(const Ptr& ctx,
                                                            std::string_view blobName) {
  if (!isCanonicalName("blob", blobName)) {
    return yerror::New(errInvalidBlobName, ctx, std::string(blobName));
  }
  base::Result<std::string> text = readDescriptor(blobName);
  if (!text.ok()) return text.error();
  base::Result<DescPtr> desc = parseDescriptor(ctx, blobName, *text);
  if (!desc.ok()) return desc.error();
  // A collection may have published its set while the descriptor was being read. The blob then
  // counts as deleted, and the parsed descriptor is dropped without having been registered.
  if (!descRef(desc->get())) return yerror::New(errBlobDeleted, ctx, std::string(blobName));
  return desc;
}

bool FsCaBlobStore::isBeingDeleted(std::string_view fragName) {
  for (const std::set<std::string>* s : toDelete_) {
    // The sets hold std::string keys, hence the copy for the lookup. Several collections may run
    // at once, each with its own set.
    if (s->find(std::string(fragName)) != s->end()) return true;
  }
  return false;
}

void FsCaBlobStore::fragmentTaken(const std::string& fragName) {
  // Each collection still gathering its set gets the name; with none running, this does nothing.
  for (std::set<std::string>* s : sparing_) s->insert(fragName);
}

bool FsCaBlobStore::descRef(blobDesc* desc) {
  base::MutexLock l(mu_);
  // Only a descriptor not yet in the table needs the check. It shares one hold of mu_ with the
  // insertion, so no set can be published between the two. On refusal the count and the table stay
  // unchanged.
  if (desc->refCount == 0) {
    for (const blobFragment& f : desc->fragment) {
      if (isBeingDeleted(f.fileName)) return false;
    }
    desc->activeDescIndex = static_cast<int>(activeDesc_.size());
    activeDesc_.push_back(desc);
  }
  ++desc->refCount;
  return true;
}

void FsCaBlobStore::descUnref(blobDesc* desc) {
  // A null descriptor is accepted, so callers can release without testing.
  if (desc == nullptr) return;
  base::MutexLock l(mu_);
  if (--desc->refCount < 0) base::Fatal("fs_cablobstore: negative reference count");
  if (desc->refCount == 0) {
    // Fills the gap with the last entry instead of shifting the rest, so the table's order is not
    // kept. Removing B from [A, B, C] puts C in slot 1 and leaves [A, C].
    blobDesc* last = activeDesc_.back();
    activeDesc_[desc->activeDescIndex] = last;
    last->activeDescIndex = desc->activeDescIndex;
    activeDesc_.pop_back();
    // Must come after the index update above: when desc is itself the last entry, that update
    // writes to the same object.
    desc->activeDescIndex = -1;
  }
}

// ---- Annotations: the blob map's ----

base::Error FsCaBlobStore::DeleteBlobMetadata(const Ptr& ctx, const BlobRef& br) {
  // The annotation calls from here on neither take mu_ nor check the blob reference; the blob
  // map's result goes back to the caller as it is.
  return bm_->DeleteBlobMetadata(ctx, br);
}
base::Error FsCaBlobStore::DeletePerSyncgroup(const Ptr& ctx, const interfaces::GroupId& sgId) {
  return bm_->DeletePerSyncgroup(ctx, sgId);
}
base::Error FsCaBlobStore::DeleteSignpost(const Ptr& ctx, const BlobRef& br) {
  return bm_->DeleteSignpost(ctx, br);
}
base::Error FsCaBlobStore::GetBlobMetadata(const Ptr& ctx, const BlobRef& br, BlobMetadata* md) {
  return bm_->GetBlobMetadata(ctx, br, md);
}
base::Error FsCaBlobStore::GetPerSyncgroup(const Ptr& ctx, const interfaces::GroupId& sgId,
                                           PerSyncgroup* psg) {
  return bm_->GetPerSyncgroup(ctx, sgId, psg);
}
base::Error FsCaBlobStore::GetSignpost(const Ptr& ctx, const BlobRef& br,
                                       interfaces::Signpost* sp) {
  return bm_->GetSignpost(ctx, br, sp);
}
std::unique_ptr<BlobMetadataStream> FsCaBlobStore::NewBlobMetadataStream(const Ptr& ctx) {
  // The caller owns the stream, and the store keeps no record of it.
  return bm_->NewBlobMetadataStream(ctx);
}
std::unique_ptr<PerSyncgroupStream> FsCaBlobStore::NewPerSyncgroupStream(const Ptr& ctx) {
  return bm_->NewPerSyncgroupStream(ctx);
}
std::unique_ptr<SignpostStream> FsCaBlobStore::NewSignpostStream(const Ptr& ctx) {
  return bm_->NewSignpostStream(ctx);
}
base::Error FsCaBlobStore::SetBlobMetadata(const Ptr& ctx, const BlobRef& br,
                                           const BlobMetadata& md) {
  return bm_->SetBlobMetadata(ctx, br, md);
}
base::Error FsCaBlobStore::SetPerSyncgroup(const Ptr& ctx, const interfaces::GroupId& sgId,
                                           const PerSyncgroup& psg) {
  return bm_->SetPerSyncgroup(ctx, sgId, psg);
}
base::Error FsCaBlobStore::SetSignpost(const Ptr& ctx, const BlobRef& br,
                                       const interfaces::Signpost& sp) {
  return bm_->SetSignpost(ctx, br, sp);
}

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore
