// The blob map: the index beside the file-system blob store. For every blob
// the chunks it consists of and where each lies, for every chunk the blobs
// that hold it, and the blob and syncgroup annotations (metadata, signposts,
// per-syncgroup records). It lives in a store of the storage engine.
//
//   auto bm = blobmap::BlobMap::New(ctx, "leveldb", root + "/chunk");
//   (*bm)->AssociateChunkWithLocation(ctx, hash, {blobID, 0, 1024});
//   base::Result<blobmap::Location> loc = (*bm)->LookupChunk(ctx, hash);
//
// Key space: the first byte says the kind of entry.
//   0x00 chunk hash(16) blob ID(16)   -> offset, size (signed varints)
//   0x01 blob ID(16) offset(8, big-endian two's complement) -> chunk hash(16), size (varint)
//   0x02 BlobRef bytes                -> YOM interfaces::Signpost
//   0x03 BlobRef bytes                -> YOM localblobstore::BlobMetadata
//   0x04 GroupId bytes                -> YOM localblobstore::PerSyncgroup
// A signed varint is ZigZag then LEB128 (at most 10 bytes). Keys are built
// at their own length: a BlobRef or a peer-named GroupId of any length is
// keyed whole, and each annotation kind is listed up to the next prefix byte.
//
// Entries are peers' or the disk's bytes: a malformed one is refused with an
// error, never trusted. The map takes no lock: each operation is a sequence
// of single-key store operations and scans, which the store makes safe.
#ifndef X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_BLOBMAP_BLOBMAP_H_
#define X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_BLOBMAP_BLOBMAP_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/localblobstore/localblobstore.h"
#include "x/ref/services/tidestore/store/store.h"
#include "y42/context/context_fwd.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::localblobstore::blobmap {

namespace store = x::ref::services::tidestore::store;

inline constexpr size_t kIDLen = 16;

// A chunk's place in a blob.
struct Location {
  std::string BlobID;  // 16 bytes
  int64_t Offset = 0;
  int64_t Size = 0;
};

// The errors of the module; the first parameter is always the map's directory.
extern const y42::yerror::ErrorDef<std::string, int64_t, int64_t>
    errBadBlobIDLen;  // length given, 16
extern const y42::yerror::ErrorDef<std::string, int64_t, int64_t>
    errBadChunkHashLen;                                                      // length given, 16
extern const y42::yerror::ErrorDef<std::string, std::string> errNoSuchBlob;  // blob ID
extern const y42::yerror::ErrorDef<std::string, std::string, std::string, std::string>
    errMalformedChunkEntry;                                                   // hash, key, value
extern const y42::yerror::ErrorDef<std::string, std::string> errNoSuchChunk;  // hash
extern const y42::yerror::ErrorDef<std::string, std::string, std::string>
    errMalformedBlobEntry;  // key, value
extern const y42::yerror::ErrorDef<y42::yerror::AnyParams> errMalformedSignpostEntry;
extern const y42::yerror::ErrorDef<y42::yerror::AnyParams> errMalformedBlobMetadataEntry;
extern const y42::yerror::ErrorDef<std::string, std::string, std::string>
    errMalformedPerSyncgroupEntry;  // key, value

// One chunk of a blob, for AssociateChunksWithLocations.
struct ChunkAt {
  std::string Hash;  // 16 bytes
  int64_t Offset = 0;
  int64_t Size = 0;
};

// The entries of a run of chunks of one blob, made ready to be written in
// one atomic write (BlobMap::PrepareChunkLocations, WriteChunkEntries).
class ChunkEntries {
 public:
  bool empty() const { return ends_.empty(); }

 private:
  friend class BlobMap;
  std::string bytes_;         // every key and value, end to end
  std::vector<size_t> ends_;  // where each key and each value ends in bytes_
};

// The signed varint form: ZigZag, then LEB128.
void appendVarint(std::string* out, int64_t v);
// Reads one varint from the front of *in and drops it; nothing when the
// bytes end inside it or it runs past 10 bytes or 64 bits.
std::optional<int64_t> readVarint(std::string_view* in);

class ChunkStream;
class BlobStream;

class BlobMap {
 public:
  // Opens (creating when missing) the store of that engine in dir.
  static base::Result<std::unique_ptr<BlobMap>> New(const y42::context::Ptr& ctx,
                                                    std::string_view engine,
                                                    const std::string& dir);
  // Over an open store (tests, benchmarks).
  BlobMap(std::string dir, std::shared_ptr<store::Store> st);

  base::Error Close();

  // Records that the chunk lies at loc: the blob entry first, then the chunk
  // entry (two writes). Refuses an ID or hash that is not 16 bytes, writing
  // nothing.
  base::Error AssociateChunkWithLocation(const y42::context::Ptr& ctx, std::string_view chunkHash,
                                         const Location& loc);
  // Records each chunk at its place in the blob: the entries
  // AssociateChunkWithLocation writes for each, all in one atomic write. A
  // later chunk with the hash of an earlier one wins its chunk entry, as it
  // would in separate calls. Refuses an ID or a hash that is not 16 bytes,
  // writing nothing.
  base::Error AssociateChunksWithLocations(const y42::context::Ptr& ctx, std::string_view blobID,
                                           std::span<const ChunkAt> chunks);
  // The entries AssociateChunksWithLocations writes, made but not written,
  // with the same refusals. Lets a caller make one group's entries while an
  // earlier group is written, and write the groups in order.
  base::Result<ChunkEntries> PrepareChunkLocations(const y42::context::Ptr& ctx,
                                                   std::string_view blobID,
                                                   std::span<const ChunkAt> chunks);
  // Writes the entries in one atomic write, straight to the engine: the
  // chunk index is the map's own, read back by nothing that a transaction
  // must keep consistent with it.
  base::Error WriteChunkEntries(const ChunkEntries& entries);
  // Removes every chunk and blob entry of the blob; errNoSuchBlob when it
  // has none.
  base::Error DeleteBlob(const y42::context::Ptr& ctx, std::string_view blobID);
  // A place that holds the chunk: in the blob with the smallest ID.
  base::Result<Location> LookupChunk(const y42::context::Ptr& ctx, std::string_view chunkHash);
  // The blob's chunks in increasing offset order.
  std::unique_ptr<ChunkStream> NewChunkStream(const y42::context::Ptr& ctx,
                                              std::string_view blobID);
  // The distinct IDs of the blobs that have entries, ascending; one short
  // scan per blob.
  std::unique_ptr<BlobStream> NewBlobStream(const y42::context::Ptr& ctx);

  // Annotations. Get always leaves a usable record (maps made empty), zero
  // after an absent entry (UnknownKey) or one that does not decode.
  base::Error SetBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br,
                              const BlobMetadata& md);
  base::Error GetBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br, BlobMetadata* md);
  base::Error DeleteBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br);
  std::unique_ptr<BlobMetadataStream> NewBlobMetadataStream(const y42::context::Ptr& ctx);

  base::Error SetSignpost(const y42::context::Ptr& ctx, const BlobRef& br,
                          const interfaces::Signpost& sp);
  base::Error GetSignpost(const y42::context::Ptr& ctx, const BlobRef& br,
                          interfaces::Signpost* sp);
  base::Error DeleteSignpost(const y42::context::Ptr& ctx, const BlobRef& br);
  std::unique_ptr<SignpostStream> NewSignpostStream(const y42::context::Ptr& ctx);

  base::Error SetPerSyncgroup(const y42::context::Ptr& ctx, const interfaces::GroupId& sgId,
                              const PerSyncgroup& psg);
  base::Error GetPerSyncgroup(const y42::context::Ptr& ctx, const interfaces::GroupId& sgId,
                              PerSyncgroup* psg);
  base::Error DeletePerSyncgroup(const y42::context::Ptr& ctx, const interfaces::GroupId& sgId);
  // Stops at an entry whose GroupId is not 43 bytes (errMalformedPerSyncgroupEntry).
  std::unique_ptr<PerSyncgroupStream> NewPerSyncgroupStream(const y42::context::Ptr& ctx);

  const std::string& dir() const { return dir_; }
  store::Store& st() { return *st_; }

 private:
  const std::string dir_;
  const std::shared_ptr<store::Store> st_;
};

class ChunkStream final : public localblobstore::ChunkStream {
 public:
  ChunkStream(BlobMap* bm, const y42::context::Ptr& ctx, std::shared_ptr<store::Stream> s)
      : bm_(bm), ctx_(ctx), s_(std::move(s)) {}
  bool Advance() override;
  void Cancel() override { s_->Cancel(); }
  base::Error Err() override { return err_; }
  std::string_view Value(std::string* buf) override;
  const Location& GetLocation() const { return loc_; }

 private:
  BlobMap* const bm_;
  const y42::context::Ptr ctx_;
  const std::shared_ptr<store::Stream> s_;
  std::string key_, value_;
  Location loc_;
  base::Error err_;
  bool more_ = true;
};

class BlobStream {
 public:
  BlobStream(BlobMap* bm, const y42::context::Ptr& ctx) : bm_(bm), ctx_(ctx) {}
  bool Advance() EXCLUDES(mu_);
  // The current blob ID, copied into *buf; the result views it.
  std::string_view Value(std::string* buf);
  base::Error Err() { return err_; }
  void Cancel() EXCLUDES(mu_);

 private:
  void end() EXCLUDES(mu_);

  BlobMap* const bm_;
  const y42::context::Ptr ctx_;
  std::string key_;  // empty before the first Advance
  base::Error err_;
  base::Mutex mu_;
  bool more_ GUARDED_BY(mu_) = true;
};

// Registers the module's errors and the records it stores. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::localblobstore::blobmap

#endif  // X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_BLOBMAP_BLOBMAP_H_
