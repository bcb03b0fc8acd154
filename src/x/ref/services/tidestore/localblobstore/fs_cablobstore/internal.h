// The file-system store's own parts: descriptors in memory, buffered files,
// the MD5 helper, and the reader and writer classes.
#ifndef X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_INTERNAL_H_
#define X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_INTERNAL_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/go.h"
#include "base/mutex.h"
#include "x/ref/services/tidestore/localblobstore/chunker/chunker.h"
#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore::internal {

// A running MD5 digest.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed so far (16 bytes); feeding may go on.
  std::string Digest() const;
  // The digest of everything fed so far and then more, which is not fed.
  std::string DigestWith(std::string_view more) const;

 private:
  EVP_MD_CTX* ctx_;
};
std::string md5Of(std::string_view data);

// One byte range of a blob.
struct blobFragment {
  int64_t pos = 0;  // the blob offset where the range starts
  int64_t size = 0;
  int64_t offset = 0;    // where the range starts in the fragment file
  std::string fileName;  // "cas/..."
};

// A blob's descriptor in memory. Every field but name is guarded by the
// store's mutex while the descriptor is in the store's table (refCount > 0);
// before that only its maker sees it.
struct blobDesc {
  explicit blobDesc(std::string n) : name(std::move(n)) {}
  int activeDescIndex = -1;
  int refCount = 0;
  const std::string name;  // "blob/..."
  std::vector<blobFragment> fragment;
  int64_t size = 0;
  bool finalized = false;
  std::string hash;  // from the "f" line; empty otherwise
  bool openWriter = false;
  base::CondVar cv;  // waits on the store's mutex
};

// A file being written, behind a 4,096-byte buffer.
class file {
 public:
  file(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  base::Error write(std::string_view data);
  base::Error flush();
  // Flushes (unless earlier is an error) and syncs, then closes in every
  // case; the first error of earlier, flush, sync and close.
  base::Error close(base::Error earlier);
  // Publishes the closed file as leaf of the open directory dir (hard link,
  // else rename, which replaces whatever else holds the name); on failure
  // the temporary name is removed.
  base::Error renameInto(int dir, const std::string& leaf);
  // Closes without flushing or syncing and removes the file: for a copy
  // that is not kept.
  void discard();
  // Asks the kernel to start writing the file's bytes out now, without
  // waiting, so that a later sync has less left to wait for.
  void startWriteback();
  // The MD5 digest of the file's bytes on disk, read from its start.
  base::Result<std::string> digest();
  // A second descriptor of the open file (close-on-exec), for reading it
  // after this one is closed; the caller closes it.
  base::Result<int> duplicate() const;
  const std::string& name() const { return name_; }
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_;
  const std::string name_;
  std::string buf_;
};

// A new temporary file in dir, named "newfile" and a unique suffix.
base::Result<std::unique_ptr<file>> newTempFile(const std::string& dir);
// An error for a failed system call on path, with errno's text.
base::Error osError(std::string_view op, std::string_view path, int err);
// Makes dir and its parents, mode 0700; failures show in the next step.
void mkdirAll(const std::string& dir);

// Store files are opened by name below the root without following any
// symbolic link, at any level: a link planted in the store never leads a
// read, write or removal outside it.
//
// The directory root/dir ("/"-separated, relative); with create, missing
// levels are made (mode 0700) on the way. The caller closes the result.
base::Result<int> openStoreDir(const std::string& root, std::string_view dir, bool create);
// The file root/name, opened with flags (O_NOFOLLOW and O_CLOEXEC added)
// and mode; with create, missing directory levels are made.
base::Result<int> openStoreFile(const std::string& root, std::string_view name, int flags,
                                int mode = 0, bool create = false);
// Removes root/name, a file, or with AT_REMOVEDIR in flags an empty
// directory; returns errno's value, 0 on success.
int unlinkInStore(const std::string& root, std::string_view name, int flags = 0);

class BlobReaderImpl final : public BlobReader {
 public:
  // Takes no reference on desc: its maker arranges one, which Close gives back.
  BlobReaderImpl(FsCaBlobStore* fscabs, const y42::context::Ptr& ctx,
                 std::shared_ptr<blobDesc> desc, bool waitForWriter);
  ~BlobReaderImpl() override;

  base::Error Close() override;
  std::string Hash() override;
  bool IsFinalized() override;
  std::string Name() override { return desc_->name; }
  base::Error Read(std::span<char> buf, size_t* n) override;
  base::Error ReadAt(std::span<char> buf, int64_t pos, size_t* n) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  int64_t Size() override;

  // Whether a Read of len bytes would wait for the writer.
  bool wouldWait(size_t len);

 private:
  void waitUntilAvailable(int64_t pos) REQUIRES(fscabs_->mu_);
  void closeInternal();

  FsCaBlobStore* const fscabs_;
  const y42::context::Ptr ctx_;
  const std::shared_ptr<blobDesc> desc_;
  const bool waitForWriter_;
  int64_t pos_ = 0;
  int64_t fragmentIndex_ = -1;
  int fd_ = -1;
  bool closed_ = false;
};

class BlobWriterImpl final : public BlobWriter {
 public:
  BlobWriterImpl(FsCaBlobStore* fscabs, const y42::context::Ptr& ctx,
                 std::shared_ptr<blobDesc> desc, std::unique_ptr<file> f);
  ~BlobWriterImpl() override;

  base::Error AppendBlob(std::string_view blobName, int64_t size, int64_t offset) override;
  base::Error AppendBytes(const std::vector<BlockOrFile>& items) override;
  base::Error Close() override;
  base::Error CloseWithoutFinalize() override;
  std::string Hash() override;
  bool IsFinalized() override;
  std::string Name() override { return desc_->name; }
  int64_t Size() override;

  // Feeds the blob's committed bytes from start to its end into hasher_.
  base::Error rehash(int64_t start);
  // Starts the chunk indexer.
  void forkWriteBlobMap();

 private:
  class ReaderAdapter;
  // A full fragment, its bytes written out, on its way to being published.
  struct sealedFragment {
    std::unique_ptr<file> f;
    int64_t size = 0;
    // Under syncMu_: a syncer has taken it; it is prepared (or failed).
    bool taken = false;
    bool ready = false;
    // Written by the syncer that took it before ready, read after.
    std::string digest;
    base::Error err;
  };
  base::Error writeToTempFragment(std::string_view data);
  // Seals the pending fragment, if any, and hands it to the blob hasher,
  // which background lets start if none runs; null after a failed write.
  base::Result<std::unique_ptr<sealedFragment>> seal(bool background);
  // Commits the pending fragment now, after every fragment handed to the
  // syncer.
  base::Error commitBytes();
  // Hands the pending fragment to the syncer and returns without waiting
  // for it; waits only while kSyncsInFlight fragments are queued already.
  base::Error commitInBackground();
  // Takes the fragment's digest and syncs and closes its file: the part of
  // a commit that fragments may go through at once, each on its own syncer.
  base::Error prepare(sealedFragment& frag);
  // Names and publishes one prepared fragment, then adds its "d" line.
  base::Error publish(sealedFragment& frag);
  // A syncer: prepares fragments that no other syncer took, each then
  // published by publishReady. With untilIdle it returns once none is left
  // to take, else once none is left and the writer stops.
  void syncLoop(bool untilIdle);
  // Marks frag prepared, then publishes the queue's prepared fragments from
  // its front, in order, unless another syncer is doing so already.
  void publishReady(sealedFragment* frag) EXCLUDES(syncMu_);
  // Waits until the syncer has published or dropped all it was handed;
  // the failure of one of its commits, the first time it is seen.
  base::Error drainSyncs();
  // The failure of a background commit, the first time it is seen.
  base::Error syncFailure();
  base::Error appendFile(const BlockOrFile& item);
  // Hands the sealed fragment's bytes, behind fd (which it takes), to the
  // blob hasher, started if mayStart and none runs; waits only while
  // kHashesInFlight are queued already. With no hasher, feeds them itself.
  base::Error hashInBackground(int fd, int64_t size, const std::string& name, bool mayStart)
      EXCLUDES(hashMu_);
  // Feeds size bytes from the start of fd (the file name) into hasher_,
  // then closes fd.
  base::Error hashFragment(int fd, int64_t size, const std::string& name);
  void hashLoop() EXCLUDES(hashMu_);
  // Waits until the hasher has fed all it was handed into hasher_; the
  // failure of one of its reads, which poisons the writer.
  base::Error drainHashes() EXCLUDES(hashMu_);
  void stopHasher() EXCLUDES(hashMu_);
  void writeBlobMap();
  // Hands the gathered chunks to the recorder, which records them in one
  // write.
  void flushChunks();
  base::Error joinWriteBlobMap(base::Error earlier);
  base::Error poison(base::Error err);
  // Both closes: commits what is pending (drops it after a failed append),
  // adds the "f" line when finalizing, closes the descriptor file, lets the
  // indexer finish and gives back the writer's reference.
  base::Error finish(bool finalize);
  void discardFragment();

  FsCaBlobStore* const fscabs_;
  const y42::context::Ptr ctx_;
  const std::shared_ptr<blobDesc> desc_;
  std::unique_ptr<file> f_;  // the descriptor file; null once closed
  // The blob's running digest. Appended bytes reach it a fragment at a
  // time, once sealed, on the hasher's thread, read back from the page
  // cache: the caller only copies its bytes into the file and goes on, as
  // the digest of the bytes costs more than writing them. The hasher feeds
  // it in the blob's order while its queue is not empty; everyone else
  // touches it only after drainHashes.
  Md5 hasher_;
  std::string hashBuf_;  // the reads of whoever feeds hasher_ from a fragment
  static constexpr size_t kHashesInFlight = 8;
  struct hashItem {
    int fd = -1;
    int64_t size = 0;
    std::string name;
  };
  base::Mutex hashMu_;
  base::CondVar hashCv_;  // on hashMu_: the queue changed, or stop
  // Items leave the queue only once fed, so an empty queue means all are.
  std::deque<hashItem> hashQueue_ GUARDED_BY(hashMu_);
  bool hashStop_ GUARDED_BY(hashMu_) = false;
  base::Error hashErr_ GUARDED_BY(hashMu_);  // the first failed read
  base::Task hashTask_;                      // the caller's own; joined by stopHasher
  std::unique_ptr<file> fragFile_;
  int64_t fragSize_ = 0;
  base::Error failed_;  // set by the first append that failed

  // The syncers: full fragments are digested and synced on threads of their
  // own, several at once (a file system merges syncs that wait together into
  // one flush of the device), while the caller fills the next ones; they
  // are then named and published one at a time in the blob's order. A "d"
  // line is written only after its fragment is synced, so no descriptor
  // can name a fragment that a crash could lose. While queued fragments
  // remain, only the syncer that holds publishing_ writes the descriptor
  // file; the caller touches f_ again only after drainSyncs. A fragment
  // stays in the queue until it is published or dropped.
  // syncMu_ is never held together with the store's mu_.
  static constexpr size_t kSyncsInFlight = 4;
  static constexpr size_t kSyncers = 4;
  base::Mutex syncMu_;
  base::CondVar syncCv_;  // on syncMu_: the queue changed, or stop
  std::deque<std::unique_ptr<sealedFragment>> queue_ GUARDED_BY(syncMu_);
  bool publishing_ GUARDED_BY(syncMu_) = false;
  bool syncStop_ GUARDED_BY(syncMu_) = false;
  base::Error syncErr_ GUARDED_BY(syncMu_);  // the first failed commit
  bool syncErrSeen_ GUARDED_BY(syncMu_) = false;
  // The syncers that started, at most kSyncers, added as fragments queue
  // up; the caller's own.
  std::vector<base::Task> syncers_;
  // Every directory level on the way to a file this blob relies on (its
  // descriptor, the fragments it names): each is synced once by the close,
  // before the last lines of the descriptor and its sync, so that no name
  // the finished blob needs can be lost with a directory entry that was
  // never made durable. Every level, not only those this writer made: a
  // level another writer made may not be durable yet.
  std::set<std::string> dirsToSync_ GUARDED_BY(syncMu_);
  void needsDirsOf(std::string_view name) EXCLUDES(syncMu_);
  // Syncs the directories, from up to kDirSyncThreads threads: one more
  // for every kDirsPerSyncThread directories.
  static constexpr size_t kDirSyncThreads = 8;
  static constexpr size_t kDirsPerSyncThread = 2;
  base::Error syncDirs() EXCLUDES(syncMu_);
  // Bytes sealed and not yet counted in desc_->size or dropped.
  int64_t inFlight_ GUARDED_BY(fscabs_->mu_) = 0;

  // The chunk indexer: its reader, the chunker over it and its thread.
  std::unique_ptr<BlobReaderImpl> csBr_;
  std::unique_ptr<ReaderAdapter> csRd_;
  std::unique_ptr<chunker::Stream> cs_;
  base::Task indexer_;
  base::Error csErr_;  // written by the indexer before it ends
  // The blob's ID in the index, set by the indexer before it starts its
  // recorders, and the groups of chunks it hands them, numbered in order:
  // the chunks' bytes end to end, each chunk's size, and the blob offsets
  // where the first begins and the last ends.
  struct chunkGroup {
    uint64_t seq = 0;
    std::string bytes;
    std::vector<int64_t> sizes;
    int64_t offset = 0;
    int64_t end = 0;
  };
  std::string blobID_;
  base::Chan<chunkGroup> groups_{kGroupsInFlight};
  // The indexer thread's own: the chunks cut and not yet handed over, the
  // last of them held back until the next is cut (the blob may not end
  // there), at most kMaxPendingChunks more (about 1 MiB of the blob: the
  // index is written in steps that keep pace with the fragments); at most
  // kGroupsInFlight more groups wait for a recorder.
  static constexpr size_t kMaxPendingChunks = 1024;
  static constexpr size_t kPendingBytes = 3 << 19;  // room for them at their usual size
  static constexpr size_t kGroupsInFlight = 2;
  chunkGroup pending_;
  uint64_t nextGroup_ = 0;
  // The recorders digest the chunks of their groups and make their entries
  // at once, and write them one group at a time in the groups' order, so
  // that a chunk that recurs keeps its last place. recMu_ is never held
  // together with another lock of the writer or the store, nor across a
  // write.
  static constexpr int kRecorders = 2;
  void recordGroups();
  // The entries of a group, from its chunks' digests.
  base::Result<blobmap::ChunkEntries> groupEntries(const chunkGroup& g);
  // A cleared buffer for the indexer's next group: one the recorders are
  // done with if there is one, so that each group's bytes land in memory
  // that is mapped already instead of in fresh pages. At most kSpareBuffers
  // are kept, and none once the indexer ends.
  std::string spareBuffer() EXCLUDES(recMu_);
  static constexpr size_t kSpareBuffers = kRecorders;
  base::Mutex recMu_;
  base::CondVar recTurn_;                       // on recMu_: any of the fields below changed
  uint64_t nextCommit_ GUARDED_BY(recMu_) = 0;  // the group whose turn it is
  base::Error recordErr_ GUARDED_BY(recMu_);    // the first failed write
  // How far the index is written, and whether it can go further: the
  // writer waits while the index trails the committed bytes by more than
  // kIndexLag, so that a close waits only for the final syncs and the
  // indexing of about the last fragments.
  static constexpr int64_t kIndexLag = 2 * maxFragmentSize;
  void waitForIndex(int64_t upTo);
  int64_t recorded_ GUARDED_BY(recMu_) = 0;
  std::vector<std::string> spare_ GUARDED_BY(recMu_);
  bool indexStopped_ GUARDED_BY(recMu_) = false;  // the indexer ended
};

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore::internal

#endif  // X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_INTERNAL_H_
