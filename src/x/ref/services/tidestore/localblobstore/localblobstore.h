// The local blob store: the bytes of the blobs that synced rows refer to,
// the index of their content-defined chunks, and the per-blob and
// per-syncgroup annotations the sync engine keeps. The one implementation is
// fs_cablobstore::FsCaBlobStore; users hold it as a BlobStore.
//
//   auto bs = fs_cablobstore::Create(ctx, "leveldb", root + "/blobs");
//   auto w = (*bs)->NewBlobWriter(ctx, "");           // a new random name
//   localblobstore::BlockOrFile b;
//   b.Block = "hello";
//   (*w)->AppendBytes({b});
//   (*w)->Close();                                     // finalized: digest fixed
//   auto r = (*bs)->NewBlobReader(ctx, (*w)->Name());
//
// Every BlobStore operation may be called from any thread. A reader, writer
// or stream belongs to one thread at a time; a stream's Cancel may come from
// another. Streams: Advance moves to the next item (false at the end, after
// an error or after Cancel); the accessors are valid after a true Advance,
// until the next; Err tells what ended the stream, none at a normal end.
//
// Byte strings (digests, chunk hashes) are std::string holding raw bytes.
#ifndef X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_LOCALBLOBSTORE_H_
#define X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_LOCALBLOBSTORE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "x/ref/services/tidestore/server/interfaces/blob_types.h"
#include "y42/context/context_fwd.h"
#include "y42/services/tidestore/blob_types.h"
#include "y42/ydl/record.h"

namespace x::ref::services::tidestore::localblobstore {

namespace interfaces = server::interfaces;
using BlobRef = y42::services::tidestore::BlobRef;

// The stored metadata of one blob.
struct BlobMetadata {
  interfaces::BlobSharesBySyncgroup OwnerShares;
  base::Time Referenced;
  base::Time Accessed;
  YDL_RECORD(BlobMetadata, "yx/x/ref/services/tidestore/localblobstore.BlobMetadata", OwnerShares,
             Referenced, Accessed)
};

// The stored blob data of one syncgroup.
struct PerSyncgroup {
  interfaces::SgPriority Priority;
  YDL_RECORD(PerSyncgroup, "yx/x/ref/services/tidestore/localblobstore.PerSyncgroup", Priority)
};

// A byte range of a local blob that holds a chunk.
struct Location {
  std::string BlobName;
  int64_t Offset = 0;
  int64_t Size = 0;
};

// One piece of data for BlobWriter::AppendBytes: the bytes of Block, or,
// when FileName is set, Size bytes (-1: to the end) of that file from Offset.
struct BlockOrFile {
  std::string Block;
  std::string FileName;
  int64_t Size = 0;
  int64_t Offset = 0;
};

// One step of a recipe: a chunk the store lacks (Chunk holds its 16-byte
// hash), or a range of a local blob holding consecutive chunks.
struct RecipeStep {
  std::string Chunk;
  std::string Blob;
  int64_t Size = 0;
  int64_t Offset = 0;
};

class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual bool Advance() = 0;
  virtual void Cancel() = 0;
  virtual base::Error Err() = 0;
  // The current 16-byte chunk hash, copied into *buf; the result views it.
  virtual std::string_view Value(std::string* buf) = 0;
};

class RecipeStream {
 public:
  virtual ~RecipeStream() = default;
  virtual bool Advance() = 0;
  virtual void Cancel() = 0;
  virtual base::Error Err() = 0;
  virtual const RecipeStep& Value() = 0;
};

// Names (of blobs or fragment files).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool Advance() = 0;
  virtual void Cancel() = 0;
  virtual base::Error Err() = 0;
  virtual std::string Value() = 0;
};

class BlobMetadataStream {
 public:
  virtual ~BlobMetadataStream() = default;
  virtual bool Advance() = 0;
  virtual BlobRef BlobId() = 0;
  virtual BlobMetadata GetBlobMetadata() = 0;
  virtual void Cancel() = 0;
  virtual base::Error Err() = 0;
};

class PerSyncgroupStream {
 public:
  virtual ~PerSyncgroupStream() = default;
  virtual bool Advance() = 0;
  virtual void Cancel() = 0;
  virtual base::Error Err() = 0;
  virtual PerSyncgroup GetPerSyncgroup() = 0;
  virtual interfaces::GroupId SyncgroupId() = 0;
};

class SignpostStream {
 public:
  virtual ~SignpostStream() = default;
  virtual bool Advance() = 0;
  virtual BlobRef BlobId() = 0;
  virtual void Cancel() = 0;
  virtual base::Error Err() = 0;
  virtual interfaces::Signpost GetSignpost() = 0;
};

// A blob open for reading. Reads return base::EndOfStream() at the end of
// the blob, possibly together with the last bytes.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  virtual base::Error Close() = 0;
  virtual std::string Hash() = 0;  // the whole blob's MD5 once finalized, else empty
  virtual bool IsFinalized() = 0;
  virtual std::string Name() = 0;
  virtual base::Error Read(std::span<char> buf, size_t* n) = 0;
  virtual base::Error ReadAt(std::span<char> buf, int64_t pos, size_t* n) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  // On an error the position is unchanged (Seek(0, 1) tells it).
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual int64_t Size() = 0;
};

// A blob open for appending.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  // Appends size bytes (-1: to its end) of another blob from offset.
  virtual base::Error AppendBlob(std::string_view blobName, int64_t size, int64_t offset) = 0;
  virtual base::Error AppendBytes(const std::vector<BlockOrFile>& items) = 0;
  // Finalizes the blob (its digest is fixed) and releases it.
  virtual base::Error Close() = 0;
  // Releases the blob, leaving it open to ResumeBlobWriter.
  virtual base::Error CloseWithoutFinalize() = 0;
  virtual std::string Hash() = 0;
  virtual bool IsFinalized() = 0;
  virtual std::string Name() = 0;
  virtual int64_t Size() = 0;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual std::unique_ptr<ChunkStream> BlobChunkStream(const y42::context::Ptr& ctx,
                                                       std::string_view blobName) = 0;
  virtual base::Error Close() = 0;
  virtual base::Error DeleteBlob(const y42::context::Ptr& ctx, std::string_view blobName) = 0;
  virtual base::Error DeleteBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br) = 0;
  virtual base::Error DeletePerSyncgroup(const y42::context::Ptr& ctx,
                                         const interfaces::GroupId& sgId) = 0;
  virtual base::Error DeleteSignpost(const y42::context::Ptr& ctx, const BlobRef& br) = 0;
  virtual base::Error GC(const y42::context::Ptr& ctx) = 0;
  virtual base::Error GetBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br,
                                      BlobMetadata* md) = 0;
  virtual base::Error GetPerSyncgroup(const y42::context::Ptr& ctx, const interfaces::GroupId& sgId,
                                      PerSyncgroup* psg) = 0;
  virtual base::Error GetSignpost(const y42::context::Ptr& ctx, const BlobRef& br,
                                  interfaces::Signpost* sp) = 0;
  virtual std::unique_ptr<Stream> ListBlobIds(const y42::context::Ptr& ctx) = 0;
  virtual std::unique_ptr<Stream> ListCAIds(const y42::context::Ptr& ctx) = 0;
  virtual base::Result<Location> LookupChunk(const y42::context::Ptr& ctx,
                                             std::string_view chunkHash) = 0;
  virtual std::unique_ptr<BlobMetadataStream> NewBlobMetadataStream(
      const y42::context::Ptr& ctx) = 0;
  virtual base::Result<std::unique_ptr<BlobReader>> NewBlobReader(const y42::context::Ptr& ctx,
                                                                  std::string_view blobName) = 0;
  // An empty name: the store picks a new random one.
  virtual base::Result<std::unique_ptr<BlobWriter>> NewBlobWriter(const y42::context::Ptr& ctx,
                                                                  std::string_view blobName) = 0;
  virtual std::unique_ptr<PerSyncgroupStream> NewPerSyncgroupStream(
      const y42::context::Ptr& ctx) = 0;
  virtual std::unique_ptr<SignpostStream> NewSignpostStream(const y42::context::Ptr& ctx) = 0;
  virtual std::unique_ptr<RecipeStream> RecipeStreamFromChunkStream(
      const y42::context::Ptr& ctx, std::unique_ptr<ChunkStream> cs) = 0;
  virtual base::Result<std::unique_ptr<BlobWriter>> ResumeBlobWriter(const y42::context::Ptr& ctx,
                                                                     std::string_view blobName) = 0;
  virtual std::string Root() = 0;
  virtual base::Error SetBlobMetadata(const y42::context::Ptr& ctx, const BlobRef& br,
                                      const BlobMetadata& md) = 0;
  virtual base::Error SetPerSyncgroup(const y42::context::Ptr& ctx, const interfaces::GroupId& sgId,
                                      const PerSyncgroup& psg) = 0;
  virtual base::Error SetSignpost(const y42::context::Ptr& ctx, const BlobRef& br,
                                  const interfaces::Signpost& sp) = 0;
};

// Registers the two stored records. Idempotent.
void Init();

}  // namespace x::ref::services::tidestore::localblobstore

#endif  // X_REF_SERVICES_TIDESTORE_LOCALBLOBSTORE_LOCALBLOBSTORE_H_
