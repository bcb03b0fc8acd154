// The file-system content-addressed blob store: the one BlobStore.
//
// Layout under the root R (directories 0700, files 0600):
//   R/tmp    fragments being written ("newfile" and a unique suffix)
//   R/cas    fragment files, named by the MD5 of their bytes
//   R/blob   blob descriptors, named by the blob's 16-byte identifier
//   R/chunk  the blob map (chunk index and annotations)
// A name is prefix/h0/h1/h2/h3...h15 (hN: byte N in lower-case hex), so
// "cas/..." is 39 characters and "blob/..." 40. Names are relative to R.
//
// A fragment file never changes once named; at most 1 MiB when the store
// writes it, and shared by every blob that holds its bytes. A descriptor is
// text: one "d <size> <offset> <fragment>\n" line per byte range of the
// blob, in order, then, once the blob is complete, "f <md5 hex>\n".
//
// Durability: a fragment is synced before any descriptor line names it; a
// writer's close syncs every directory level on the way to the names the
// blob relies on, then adds the last lines and syncs the descriptor. So the
// bytes of a blob whose close succeeded survive a crash of the machine; its
// chunk index, which the engine writes without syncing, may lose its last
// entries.
//
//   auto bs = fs_cablobstore::Create(ctx, "leveldb", dir);
//   auto w = (*bs)->NewBlobWriter(ctx, "");
//   (*w)->AppendBytes({block});
//   (*w)->Close();
//   (*bs)->GC(ctx);  // reclaims fragments of deleted blobs and old temporaries
//
// Names from outside never steer a path: every blob name the store is given
// must be exactly the name it would give that identifier, every fragment
// name exactly the name of some digest, and anything else is refused before
// a file is touched. Nor does a symbolic link inside the store: files are
// opened level by level below the root without following one.
//
// Concurrency: every operation may be called from any thread. One mutex per
// store guards its table of descriptors in use, the sets of fragments that
// running collections are removing, and the fragment list, size and flags of
// every descriptor in use; each descriptor's condition variable waits on it.
// No file I/O happens under the mutex except the indexer's last chunk record.
#ifndef X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_FS_CABLOBSTORE_H_
#define X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_FS_CABLOBSTORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "x/ref/services/tidestore/localblobstore/blobmap/blobmap.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::localblobstore::fs_cablobstore {

// The largest fragment the store writes.
inline constexpr int64_t maxFragmentSize = 1 << 20;

extern const y42::yerror::ErrorDef<std::string> errNotADir;                    // path
extern const y42::yerror::ErrorDef<std::string, base::Error> errAppendFailed;  // root, cause
extern const y42::yerror::ErrorDef<std::string> errMalformedField;             // line
extern const y42::yerror::ErrorDef<std::string> errAlreadyClosed;              // blob name
extern const y42::yerror::ErrorDef<std::string> errBlobAlreadyFinalized;       // blob name
extern const y42::yerror::ErrorDef<base::Any, int64_t>
    errIllegalPositionForRead;  // position (an int64, or a uint64 past the largest int64), size
extern const y42::yerror::ErrorDef<int64_t> errBadSeekWhence;                  // whence
extern const y42::yerror::ErrorDef<int64_t, int64_t> errNegativeSeekPosition;  // offset, whence
extern const y42::yerror::ErrorDef<int64_t, int64_t, std::string, int64_t>
    errBadSizeOrOffset;  // size, offset, source, source size
extern const y42::yerror::ErrorDef<std::string, std::string>
    errMalformedBlobHash;                                            // blob name, digest text
extern const y42::yerror::ErrorDef<std::string> errInvalidBlobName;  // blob name
extern const y42::yerror::ErrorDef<std::string, base::Error> errCantDeleteBlob;  // blob name, cause
extern const y42::yerror::ErrorDef<std::string> errBlobDeleted;                  // blob name
extern const y42::yerror::ErrorDef<std::string, std::string>
    errSizeTooBigForFragment;  // blob name, file name
extern const y42::yerror::ErrorDef<> errStreamCancelled;
// A file name that names no fragment of the store; parameter: the name.
extern const y42::yerror::ErrorDef<std::string> errInvalidFragmentName;
// A fragment file that ends inside a range a descriptor gives it;
// parameters: the fragment name, the range's end in the file.
extern const y42::yerror::ErrorDef<std::string, int64_t> errFragmentTooShort;
// A writer whose earlier append failed (its digest already counted bytes
// the blob lacks) refuses every later call; parameters: blob name, cause.
extern const y42::yerror::ErrorDef<std::string, base::Error> errWriterFailed;

// Names. hashToFileName("cas", h) is "cas/h0/h1/h2/h3...h15".
std::string hashToFileName(std::string_view prefix, std::string_view hash);
// Its inverse, lenient as the descriptor format allows (either case, one or
// two digits per field, text after the 16th byte ignored); nothing when the
// name does not yield 16 bytes.
std::optional<std::string> fileNameToHash(std::string_view prefix, std::string_view name);
// Whether name is exactly the name hashToFileName gives its identifier.
bool isCanonicalName(std::string_view prefix, std::string_view name);
std::string hashToString(std::string_view hash);  // 32 lower-case hex digits
std::optional<std::string> stringToHash(std::string_view s);
// A new random blob name; empty when the random source fails.
std::string newBlobName();

namespace internal {
struct blobDesc;
class BlobReaderImpl;
class BlobWriterImpl;
}  // namespace internal

class FsCaBlobStore final : public BlobStore {
 public:
  FsCaBlobStore(std::string root, std::unique_ptr<blobmap::BlobMap> bm);
  ~FsCaBlobStore() override;

  std::unique_ptr<ChunkStream> BlobChunkStream(const y42::context::Ptr& ctx,
                                               std::string_view blobName) override;
  base::Error Close() override;
  base::Error DeleteBlob(const y42::context::Ptr& ctx, std::string_view blobName) override;
  base::Error GC(const y42::context::Ptr& ctx) override;
  std::unique_ptr<Stream> ListBlobIds(const y42::context::Ptr& ctx) override;
  std::unique_ptr<Stream> ListCAIds(const y42::context::Ptr& ctx) override;
  base::Result<Location> LookupChunk(const y42::context::Ptr& ctx,
                                     std::string_view chunkHash) override;
  base::Result<std::unique_ptr<BlobReader>> NewBlobReader(const y42::context::Ptr& ctx,
                                                          std::string_view blobName) override;
  base::Result<std::unique_ptr<BlobWriter>> NewBlobWriter(const y42::context::Ptr& ctx,
                                                          std::string_view blobName) override;
  std::unique_ptr<RecipeStream> RecipeStreamFromChunkStream(
      const y42::context::Ptr& ctx, std::unique_ptr<ChunkStream> cs) override;
  base::Result<std::unique_ptr<BlobWriter>> ResumeBlobWriter(const y42::context::Ptr& ctx,
                                                             std::string_view blobName) override;
  std::string Root() override { return rootName_; }

  // Annotations: forwarded to the blob map.
  base::Error DeleteBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br) override;
  base::Error DeletePerSyncgroup(const y42::context::Ptr& ctx,
                                 const interfaces::GroupId& sgId) override;
  base::Error DeleteSignpost(const y42::context::Ptr& ctx, const BlobRef& br) override;
  base::Error GetBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br,
                              BlobMetadata* md) override;
  base::Error GetPerSyncgroup(const y42::context::Ptr& ctx, const interfaces::GroupId& sgId,
                              PerSyncgroup* psg) override;
  base::Error GetSignpost(const y42::context::Ptr& ctx, const BlobRef& br,
                          interfaces::Signpost* sp) override;
  std::unique_ptr<BlobMetadataStream> NewBlobMetadataStream(const y42::context::Ptr& ctx) override;
  std::unique_ptr<PerSyncgroupStream> NewPerSyncgroupStream(const y42::context::Ptr& ctx) override;
  std::unique_ptr<SignpostStream> NewSignpostStream(const y42::context::Ptr& ctx) override;
  base::Error SetBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br,
                              const BlobMetadata& md) override;
  base::Error SetPerSyncgroup(const y42::context::Ptr& ctx, const interfaces::GroupId& sgId,
                              const PerSyncgroup& psg) override;
  base::Error SetSignpost(const y42::context::Ptr& ctx, const BlobRef& br,
                          const interfaces::Signpost& sp) override;

  // GC with the age below which temporary files stay (GC uses 10 hours).
  base::Error gcWithTempAge(const y42::context::Ptr& ctx, base::Duration tempAge);
  blobmap::BlobMap& blobMap() { return *bm_; }

  // Test seam: called with the name of each pause point that a collection
  // or a commit passes, so that a test can hold one side of a race at its
  // racy step. Points: "gc:census-done" (descriptors read, fragment set not
  // yet fixed), "gc:removing" (the set published in toDelete, nothing
  // removed yet), and "commit:waiting" (a commit about to wait for a
  // collection removing its fragment's name; called with mu_ held, so the
  // hook must not call the store). Set before the store is shared; never
  // set outside tests.
  void SetPausePointForTest(std::function<void(std::string_view point)> hook) {
    pausePoint_ = std::move(hook);
  }
  // Test seam: called with a file's name below the root each time a writer
  // has made it durable: a fragment ("cas/...") once synced and published
  // (or found stored already), before any descriptor line names it; a
  // descriptor ("blob/...") once synced by a close. An error it returns
  // counts as that sync's failure. Called without locks held, from the
  // writer's caller or its syncer thread. Set before the store is shared;
  // never set outside tests.
  void SetSyncedHookForTest(std::function<base::Error(std::string_view name)> hook) {
    synced_ = std::move(hook);
  }
  // Test seam: called with a directory's name below the root ("cas/ab",
  // "blob") each time a writer's close has synced it, after the fragments
  // the close publishes and before the descriptor's last lines. An error it
  // returns counts as that sync's failure. Set before the store is shared;
  // never set outside tests.
  void SetDirSyncedHookForTest(std::function<base::Error(std::string_view dir)> hook) {
    dirSynced_ = std::move(hook);
  }

 private:
  // The collection after its temporaries, with its spared set registered.
  base::Error census(const y42::context::Ptr& ctx, std::set<std::string>* spared) EXCLUDES(mu_);
  friend class internal::BlobReaderImpl;
  friend class internal::BlobWriterImpl;
  friend class FsCasIter;
  friend class RecipeStreamImpl;

  using DescPtr = std::shared_ptr<internal::blobDesc>;
  std::string path(std::string_view name) const;
  void pausePoint(std::string_view point) const {
    if (pausePoint_) pausePoint_(point);
  }
  base::Error synced(std::string_view name) const {
    return synced_ ? synced_(name) : base::Error();
  }
  base::Error dirSynced(std::string_view dir) const {
    return dirSynced_ ? dirSynced_(dir) : base::Error();
  }
  // A descriptor file's text, read without following links.
  base::Result<std::string> readDescriptor(std::string_view blobName);
  // A descriptor from its text, unregistered.
  base::Result<DescPtr> parseDescriptor(const y42::context::Ptr& ctx, std::string_view blobName,
                                        std::string_view text) const;
  // Reads and registers a blob's descriptor; the caller gives the reference
  // back with descUnref.
  base::Result<DescPtr> getBlob(const y42::context::Ptr& ctx, std::string_view blobName);
  bool descRef(internal::blobDesc* desc) EXCLUDES(mu_);
  void descUnref(internal::blobDesc* desc) EXCLUDES(mu_);
  bool isBeingDeleted(std::string_view fragName) REQUIRES(mu_);
  // Records that a descriptor now names the fragment.
  void fragmentTaken(const std::string& fragName) REQUIRES(mu_);

  const std::string rootName_;
  const std::unique_ptr<blobmap::BlobMap> bm_;

  base::Mutex mu_;
  std::vector<internal::blobDesc*> activeDesc_ GUARDED_BY(mu_);
  std::vector<const std::set<std::string>*> toDelete_ GUARDED_BY(mu_);
  // For each collection that has not yet fixed its set: the fragment names
  // that descriptors took up since it began. A blob made and closed while a
  // collection reads descriptors may escape both its census and its table
  // scan; its fragments are spared through these.
  std::vector<std::set<std::string>*> sparing_ GUARDED_BY(mu_);
  // Signalled when a collection withdraws its set from toDelete_.
  base::CondVar gcDone_;
  // Held shared by a commit while it makes its fragment's directories and
  // publishes the file in them, and exclusively by a collection while it
  // removes the directories it emptied, so that neither pulls a directory
  // from under the other. Never held together with mu_.
  base::SharedMutex dirMu_;
  // Constant once the store is shared.
  std::function<void(std::string_view)> pausePoint_;
  std::function<base::Error(std::string_view)> synced_;
  std::function<base::Error(std::string_view)> dirSynced_;
};

// Opens or creates the store at root, its blob map with the named engine.
base::Result<std::unique_ptr<FsCaBlobStore>> Create(const y42::context::Ptr& ctx,
                                                    std::string_view engine,
                                                    const std::string& root);

// Registers the module's errors and everything below it. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::localblobstore::fs_cablobstore

#endif  // X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_FS_CABLOBSTORE_FS_CABLOBSTORE_H_
