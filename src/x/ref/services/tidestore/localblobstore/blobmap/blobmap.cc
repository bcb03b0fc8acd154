/*
 * Records in an ordered key-value store which chunks make up a blob and where each chunk lies,
 * along with three kinds of annotation. The first byte of a key tells the kinds of record apart,
 * so a stream is a range scan within one kind. A chunk's place is written twice, under blob ID and
 * offset and under chunk hash and blob ID; DeleteBlob walks the first set to find the second.
 * ChunkStream keeps one scan open, while BlobStream opens a new one for each blob. The annotation
 * streams share the Entries template.
 */
#include "x/ref/services/tidestore/localblobstore/blobmap/blobmap.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/hex.h"
#include "x/ref/services/tidestore/store/transactions/manager.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::localblobstore::blobmap {

namespace yerror = y42::yerror;
using y42::context::Ptr;

constexpr yerror::Package kPkg{"yx/tidestore/x/ref/services/tidestore/localblobstore/blobmap"};
const yerror::ErrorDef<std::string, int64_t, int64_t> errBadBlobIDLen{
    kPkg, "errBadBlobIDLen", yerror::NoRetry,
    "{1:}{2:} blobmap {3}: bad blob length {4} should be {5}{:_}"};
const yerror::ErrorDef<std::string, int64_t, int64_t> errBadChunkHashLen{
    kPkg, "errBadChunkHashLen", yerror::NoRetry,
    "{1:}{2:} blobmap {3}: bad chunk hash length {4} should be {5}{:_}"};
const yerror::ErrorDef<std::string, std::string> errNoSuchBlob{
    kPkg, "errNoSuchBlob", yerror::NoRetry, "{1:}{2:} blobmap {3}: no such blob{:_}"};
const yerror::ErrorDef<std::string, std::string, std::string, std::string> errMalformedChunkEntry{
    kPkg, "errMalformedChunkEntry", yerror::NoRetry,
    "{1:}{2:} blobmap {3}: malformed chunk entry{:_}"};
const yerror::ErrorDef<std::string, std::string> errNoSuchChunk{
    kPkg, "errNoSuchChunk", yerror::NoRetry, "{1:}{2:} blobmap {3}: no such chunk{:_}"};
const yerror::ErrorDef<std::string, std::string, std::string> errMalformedBlobEntry{
    kPkg, "errMalformedBlobEntry", yerror::NoRetry,
    "{1:}{2:} blobmap {3}: malformed blob entry{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errMalformedSignpostEntry{
    kPkg, "errMalformedSignpostEntry", yerror::NoRetry,
    "{1:}{2:} blobmap {3}: malformed Signpost entry{:_}"};
const yerror::ErrorDef<yerror::AnyParams> errMalformedBlobMetadataEntry{
    kPkg, "errMalformedBlobMetadataEntry", yerror::NoRetry,
    "{1:}{2:} blobmap {3}: malformed BlobMetadata entry{:_}"};
const yerror::ErrorDef<std::string, std::string, std::string> errMalformedPerSyncgroupEntry{
    kPkg, "errMalformedPerSyncgroupEntry", yerror::NoRetry,
    "{1:}{2:} key {3}: malformed PerSyncgroup entry{:_}"};

// Runs its body once per process, whichever thread comes first. BlobMap::New calls it before
// opening the store, so the error definitions are registered by the time a map from New can return
// one.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    store::util::Init();
    localblobstore::Init();
    yerror::RegisterAll({&errBadBlobIDLen, &errBadChunkHashLen, &errNoSuchBlob,
                         &errMalformedChunkEntry, &errNoSuchChunk, &errMalformedBlobEntry,
                         &errMalformedSignpostEntry, &errMalformedBlobMetadataEntry,
                         &errMalformedPerSyncgroupEntry});
  });
}

namespace {

// These bytes are part of the stored keys, so changing one would cut off the records already
// written under it. Entries uses prefix + 1 as its exclusive limit, so a kind it scans must own
// every key that begins with its byte.
constexpr char chunkPrefix = 0x00;
constexpr char blobPrefix = 0x01;
constexpr char signpostPrefix = 0x02;
constexpr char metadataPrefix = 0x03;
constexpr char perSyncgroupPrefix = 0x04;
constexpr size_t kGroupIdLen = 43;

// Limits one byte longer than the part they close, so they sort after
// every key of the range.
const std::string blobLimit(17, '\xff');
const std::string offsetLimit(9, '\xff');

// The blob prefix followed by 63 bytes of 0xFF: longer than a blob key, so it sorts after all of
// them, and still before the first signpost key.
std::string blobStreamKeyLimit() {
  std::string s(64, '\xff');
  s[0] = blobPrefix;
  return s;
}

// The highest byte goes first, so that the store's byte order is also the numeric order of offsets
// from zero up. 258 is written as 00 00 00 00 00 00 01 02.
void appendBigEndian(std::string* out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(u >> (8 * i)));
}

// Reads 8 bytes without checking that they are there; ChunkStream::Advance checks the key's length
// before it calls this.
int64_t readBigEndian(std::string_view b) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(u);
}

std::string hex(std::string_view b) { return base::HexEncode(b); }

std::string key(char prefix, std::string_view a, std::string_view b = {}) {
  std::string k;
  // The 8 spare bytes leave room for the offset that AssociateChunkWithLocation appends to a blob
  // key.
  k.reserve(1 + a.size() + b.size() + 8);
  k.push_back(prefix);
  k.append(a);
  k.append(b);
  return k;
}

}  // namespace

// Maps the sign into the lowest bit first, so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. Then it writes seven bits a byte, lowest first, with the high bit set on
// every byte but the last. 300 becomes 600, written as D8 04.
void appendVarint(std::string* out, int64_t v) {
  uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (u >= 0x80) {
    out->push_back(static_cast<char>(u | 0x80));
    u >>= 7;
  }
  out->push_back(static_cast<char>(u));
}

// Takes one number off the front of in, so that calls in a row read numbers stored back to back.
// in moves on only when a whole number was read; input that ends inside a number, or a number
// longer than ten bytes, gives nullopt.
std::optional<int64_t> readVarint(std::string_view* in) {
  uint64_t u = 0;
  for (size_t i = 0; i < in->size() && i < 10; ++i) {
    auto b = static_cast<uint8_t>((*in)[i]);
    // The tenth byte may carry only the 64th bit.
    if (i == 9 && b > 1) return std::nullopt;
    u |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      in->remove_prefix(i + 1);
      // Undoes the sign mapping: the right-hand side is all ones for an odd u and zero for an even
      // one. So 600 gives 300, and 3 gives 1 with every bit flipped, which is -2.
      return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    }
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<BlobMap>> BlobMap::New(const Ptr& ctx, std::string_view engine,
                                                    const std::string& dir) {
  (void)ctx;
  Init();
  auto st = store::util::OpenStore(engine, dir, {.CreateIfMissing = true});
  if (!st.ok()) return st.error();
  return std::make_unique<BlobMap>(dir, *st);
}

BlobMap::BlobMap(std::string dir, std::shared_ptr<store::Store> st)
    : dir_(std::move(dir)), st_(std::move(st)) {}

base::Error BlobMap::Close() { return st_->Close(); }

// Writes the two entries with separate Puts, the blob entry first. If the second Put fails, the
// blob entry is still there for DeleteBlob to find; a chunk entry left alone would be out of its
// reach, since it scans blob entries.
base::Error BlobMap::AssociateChunkWithLocation(const Ptr& ctx, std::string_view chunkHash,
                                                const Location& loc) {
  if (loc.BlobID.size() != kIDLen) {
    return yerror::New(errBadBlobIDLen, ctx, dir_, static_cast<int64_t>(loc.BlobID.size()),
                       static_cast<int64_t>(kIDLen));
  }
  if (chunkHash.size() != kIDLen) {
    return yerror::New(errBadChunkHashLen, ctx, dir_, static_cast<int64_t>(chunkHash.size()),
                       static_cast<int64_t>(kIDLen));
  }
  std::string k = key(blobPrefix, loc.BlobID);
  appendBigEndian(&k, loc.Offset);
  std::string v(chunkHash);
  appendVarint(&v, loc.Size);
  if (base::Error err = st_->Put(k, v)) return err;
  // This key holds no offset, so a chunk that occurs twice in one blob keeps here just the
  // location written last, while the blob entries keep both.
  k = key(chunkPrefix, chunkHash, loc.BlobID);
  v.clear();
  appendVarint(&v, loc.Offset);
  appendVarint(&v, loc.Size);
  return st_->Put(k, v);
}

base::Error BlobMap::AssociateChunksWithLocations(const Ptr& ctx, std::string_view blobID,
                                                  std::span<const ChunkAt> chunks) {
  // All building and checking is done before the write begins, so a bad length leaves the store
  // untouched.
  base::Result<ChunkEntries> entries = PrepareChunkLocations(ctx, blobID, chunks);
  if (!entries.ok()) return entries.error();
  return WriteChunkEntries(*entries);
}

base::Result<ChunkEntries> BlobMap::PrepareChunkLocations(const Ptr& ctx, std::string_view blobID,
                                                          std::span<const ChunkAt> chunks) {
  if (blobID.size() != kIDLen) {
    return yerror::New(errBadBlobIDLen, ctx, dir_, static_cast<int64_t>(blobID.size()),
                       static_cast<int64_t>(kIDLen));
  }
  // Checks every hash before building anything, so one bad hash refuses the whole list.
  for (const ChunkAt& c : chunks) {
    if (c.Hash.size() != kIDLen) {
      return yerror::New(errBadChunkHashLen, ctx, dir_, static_cast<int64_t>(c.Hash.size()),
                         static_cast<int64_t>(kIDLen));
    }
  }
  // Each chunk's blob entry, then its chunk entry, as AssociateChunkWithLocation
  // writes them, end to end in one buffer; the write takes views of it.
  ChunkEntries e;
  // The most one chunk can take: the chunk key, its two varints of up to 10 bytes, the blob key,
  // then the hash and one more varint. Reserving this keeps the buffer from growing inside the
  // loop.
  constexpr size_t kMaxEntryBytes = (1 + 2 * kIDLen) + 2 * 10 + (1 + kIDLen + 8) + kIDLen + 10;
  e.bytes_.reserve(chunks.size() * kMaxEntryBytes);
  // Four ends for each chunk: blob key, blob value, chunk key, chunk value. They are offsets
  // rather than views, so they stay right when the buffer moves along with the returned object.
  e.ends_.reserve(4 * chunks.size());
  for (const ChunkAt& c : chunks) {
    e.bytes_.push_back(blobPrefix);
    e.bytes_.append(blobID);
    appendBigEndian(&e.bytes_, c.Offset);
    e.ends_.push_back(e.bytes_.size());
    e.bytes_.append(c.Hash);
    appendVarint(&e.bytes_, c.Size);
    e.ends_.push_back(e.bytes_.size());
    e.bytes_.push_back(chunkPrefix);
    e.bytes_.append(c.Hash);
    e.bytes_.append(blobID);
    e.ends_.push_back(e.bytes_.size());
    appendVarint(&e.bytes_, c.Offset);
    appendVarint(&e.bytes_, c.Size);
    e.ends_.push_back(e.bytes_.size());
  }
  return e;
}

// The batch holds views into entries, which must therefore stay alive and unchanged until
// ApplyBatch returns.
base::Error BlobMap::WriteChunkEntries(const ChunkEntries& entries) {
  const std::string_view all(entries.bytes_);
  const std::vector<size_t>& ends = entries.ends_;
  std::vector<store::transactions::WriteOp> batch;
  batch.reserve(ends.size() / 2);
  // Ends come in pairs, key then value, and each piece begins where the one before it ended. With
  // ends 25 and 42, the key is bytes 0 to 24 and the value bytes 25 to 41.
  for (size_t i = 0, begin = 0; i + 1 < ends.size(); i += 2) {
    batch.push_back({store::transactions::WritePut, all.substr(begin, ends[i] - begin),
                     all.substr(ends[i], ends[i + 1] - ends[i])});
    begin = ends[i + 1];
  }
  // In key order: the engine's in-memory table then finds each key next to
  // the one before it instead of missing the cache at a random place (the
  // chunk hashes are random). The order within one atomic write changes
  // nothing stored; a stable sort keeps the later of two equal keys later,
  // so it still wins.
  std::stable_sort(batch.begin(), batch.end(),
                   [](const store::transactions::WriteOp& a,
                      const store::transactions::WriteOp& b) { return a.Key < b.Key; });
  return store::transactions::ApplyBatch(*st_, batch);
}

// Removes both entries of each chunk, one Delete at a time, so a failure part way leaves the blob
// partly deleted; calling again carries on with the blob entries that remain.
base::Error BlobMap::DeleteBlob(const Ptr& ctx, std::string_view blobID) {
  if (blobID.size() != kIDLen) {
    return yerror::New(errBadBlobIDLen, ctx, dir_, static_cast<int64_t>(blobID.size()),
                       static_cast<int64_t>(kIDLen));
  }
  std::string start = key(blobPrefix, blobID);
  std::shared_ptr<store::Stream> s = st_->Scan(start, key(blobPrefix, blobID, offsetLimit));
  bool seen = false;
  base::Error err;
  std::string kbuf, vbuf;
  while (!err && s->Advance()) {
    seen = true;
    std::string_view v = s->Value(&vbuf);
    // The chunk entry goes before the blob entry that names it: if the second Delete fails, a
    // later call can still find the pair. A value too short to hold a hash names no chunk entry,
    // so its blob entry alone is removed.
    if (v.size() >= kIDLen) err = st_->Delete(key(chunkPrefix, v.substr(0, kIDLen), blobID));
    if (!err) err = st_->Delete(s->Key(&kbuf));
  }
  if (err) {
    s->Cancel();
    return err;
  }
  // Advance returns false on an error as well as at the end, so the error has to be ruled out
  // before an empty scan counts as a missing blob.
  if (base::Error serr = s->Err()) return serr;
  if (!seen) return yerror::New(errNoSuchBlob, ctx, dir_, hex(blobID));
  return base::Error();
}

// Returns the first entry in key order, which is the one with the lowest blob ID when several
// blobs hold the chunk. The hash length is not checked up front: a shorter hash can match a longer
// one by prefix, and the key-length check below then reports a malformed entry instead of
// returning a wrong blob ID.
base::Result<Location> BlobMap::LookupChunk(const Ptr& ctx, std::string_view chunkHash) {
  std::shared_ptr<store::Stream> s =
      st_->Scan(key(chunkPrefix, chunkHash), key(chunkPrefix, chunkHash, blobLimit));
  if (!s->Advance()) {
    if (base::Error err = s->Err()) return err;
    return yerror::New(errNoSuchChunk, ctx, dir_, hex(chunkHash));
  }
  std::string kbuf, vbuf;
  std::string_view k = s->Key(&kbuf);
  std::string_view v = s->Value(&vbuf);
  s->Cancel();
  Location loc;
  std::string_view rest = v;
  std::optional<int64_t> off = readVarint(&rest);
  // Starts where the offset ended, and is skipped when the offset could not be read.
  std::optional<int64_t> size = off ? readVarint(&rest) : std::nullopt;
  // The key must hold the hash and a whole blob ID after it.
  if (!off || !size || k.size() != 1 + chunkHash.size() + kIDLen) {
    return yerror::New(errMalformedChunkEntry, ctx, dir_, hex(chunkHash), hex(k), hex(v));
  }
  loc.BlobID = std::string(k.substr(1 + chunkHash.size()));
  loc.Offset = *off;
  loc.Size = *size;
  return loc;
}

// Chunks come in offset order because the key ends in the big-endian offset. An unknown blob gives
// a stream that ends at once, not errNoSuchBlob as in DeleteBlob.
std::unique_ptr<ChunkStream> BlobMap::NewChunkStream(const Ptr& ctx, std::string_view blobID) {
  return std::make_unique<ChunkStream>(
      this, ctx, st_->Scan(key(blobPrefix, blobID), key(blobPrefix, blobID, offsetLimit)));
}

bool ChunkStream::Advance() {
  // Once the scan has ended or failed, further calls stop here and leave err_ as it was.
  if (!more_ || err_) return false;
  if (!s_->Advance()) {
    err_ = s_->Err();
    more_ = false;
    return false;
  }
  std::string_view k = s_->Key(&key_);
  // Read into the member, not a local, because Value later takes the hash from value_.
  std::string_view v = s_->Value(&value_);
  // substr throws when it starts past the end, so a value shorter than a hash becomes an empty
  // rest; the check below then reports the entry.
  std::string_view rest = v.size() >= kIDLen ? v.substr(kIDLen) : std::string_view();
  std::optional<int64_t> size = readVarint(&rest);
  if (v.size() < kIDLen || k.size() != 1 + kIDLen + 8 || !size) {
    err_ = yerror::New(errMalformedBlobEntry, ctx_, bm_->dir(), hex(k), hex(v));
    s_->Cancel();
    more_ = false;
    return false;
  }
  loc_.BlobID = std::string(k.substr(1, kIDLen));
  loc_.Offset = readBigEndian(k.substr(1 + kIDLen));
  loc_.Size = *size;
  return true;
}

std::string_view ChunkStream::Value(std::string* buf) {
  return store::CopyIntoBuffer(buf, std::string_view(value_).substr(0, kIDLen));
}

std::unique_ptr<BlobStream> BlobMap::NewBlobStream(const Ptr& ctx) {
  return std::make_unique<BlobStream>(this, ctx);
}

// Advance and Cancel share more_, and mu_ guards it. The lock is not held during the scan, so a
// Cancel that arrives while Advance is at work takes effect from the next Advance on.
void BlobStream::end() {
  base::MutexLock l(mu_);
  more_ = false;
}

// Skips from blob to blob instead of walking through every chunk: each call opens a scan at the
// lowest key the next ID could have and reads a single entry. key_ holds the position between
// calls and is empty before the first.
bool BlobStream::Advance() {
  {
    base::MutexLock l(mu_);
    if (!more_) return false;
  }
  std::string start;
  if (key_.empty()) {
    start = std::string(1, blobPrefix);
  } else {
    // The next possible ID after the current one.
    start = key_.substr(0, 1 + kIDLen);
    int i = static_cast<int>(kIDLen);
    // Adds one to the ID as a big-endian number: trailing 0xFF bytes turn to 0 and the carry moves
    // left, so an ID ending in 01 FF goes on to 02 00. If i reaches 0, every byte was 0xFF and no
    // higher ID exists; byte 0 is the prefix and must not be raised.
    for (; i >= 1 && static_cast<uint8_t>(start[i]) == 0xff; --i) start[i] = 0;
    if (i == 0) {
      end();
      return false;
    }
    start[i] = static_cast<char>(static_cast<uint8_t>(start[i]) + 1);
  }
  std::shared_ptr<store::Stream> s = bm_->st().Scan(start, blobStreamKeyLimit());
  if (!s->Advance()) {
    err_ = s->Err();
    end();
    return false;
  }
  std::string vbuf;
  s->Key(&key_);
  std::string_view v = s->Value(&vbuf);
  s->Cancel();
  // Value and the next Advance both take a whole ID out of key_, so a shorter key has to end the
  // stream here.
  if (key_.size() < 1 + kIDLen) {
    err_ = yerror::New(errMalformedBlobEntry, ctx_, bm_->dir(), hex(key_), hex(v));
    end();
    return false;
  }
  return true;
}

std::string_view BlobStream::Value(std::string* buf) {
  return store::CopyIntoBuffer(buf, std::string_view(key_).substr(1, kIDLen));
}

void BlobStream::Cancel() { end(); }

// ---- Annotations ----

namespace {

// Encodes before it touches the store, so a record that cannot be encoded leaves the stored one in
// place.
template <typename T>
base::Error setEntry(store::Store& st, const std::string& k, const T& rec) {
  base::Result<std::string> v = y42::yom::Encode(rec);
  if (!v.ok()) return v.error();
  return st.Put(k, *v);
}

// A record that failed to read is left at its zero value, which is usable
// (its maps are empty, never absent).
template <typename T>
base::Error getEntry(store::Store& st, const std::string& k, T* rec) {
  std::string v;
  v.reserve(1024);
  base::Error err = st.Get(k, &v);
  // Decodes only after a successful Get, so the caller sees the store's own error when the read
  // fails.
  if (!err) err = y42::yom::Decode(v, rec);
  if (err) *rec = T();
  return err;
}

// The scan behind the three annotation streams.
template <typename Id, typename Rec>
class Entries {
 public:
  // The limit is the next prefix byte on its own and is exclusive: a scan of 0x03 takes in every
  // key that begins with 0x03 and stops before 0x04.
  Entries(BlobMap* bm, const Ptr& ctx, char prefix)
      : bm_(bm),
        ctx_(ctx),
        prefix_(prefix),
        s_(bm->st().Scan(std::string(1, prefix), std::string(1, static_cast<char>(prefix + 1)))) {}
  bool Advance() {
    // A record that fails to decode sets err_ but leaves more_ true, so both have to be tested to
    // keep the stream stopped.
    if (!more_ || err_) return false;
    if (!s_->Advance()) {
      err_ = s_->Err();
      more_ = false;
      return false;
    }
    std::string_view k = s_->Key(&kbuf_);
    std::string_view v = s_->Value(&vbuf_);
    id_ = Id(std::string(k.substr(1)));
    err_ = y42::yom::Decode(v, &rec_);
    // This length check covers per-syncgroup keys alone; the ids of the other two kinds are taken
    // at any length. It runs after a successful decode, so a decoding error is reported first.
    if (!err_ && prefix_ == perSyncgroupPrefix && k.size() != 1 + kGroupIdLen) {
      err_ = yerror::New(errMalformedPerSyncgroupEntry, ctx_, bm_->dir(), hex(k), hex(v));
    }
    if (err_) {
      s_->Cancel();
      return false;
    }
    return true;
  }
  void Cancel() { s_->Cancel(); }
  base::Error Err() const { return err_; }
  // This and rec refer to members that the next Advance overwrites; the stream classes below
  // return copies, which stay valid after it.
  const Id& id() const { return id_; }
  const Rec& rec() const { return rec_; }

 private:
  BlobMap* const bm_;
  const Ptr ctx_;
  const char prefix_;
  const std::shared_ptr<store::Stream> s_;
  std::string kbuf_, vbuf_;
  Id id_;
  Rec rec_;
  base::Error err_;
  bool more_ = true;
};

class MetadataStream final : public BlobMetadataStream {
 public:
  MetadataStream(BlobMap* bm, const Ptr& ctx) : e_(bm, ctx, metadataPrefix) {}
  bool Advance() override { return e_.Advance(); }
  BlobRef BlobId() override { return e_.id(); }
  BlobMetadata GetBlobMetadata() override { return e_.rec(); }
  void Cancel() override { e_.Cancel(); }
  base::Error Err() override { return e_.Err(); }

 private:
  Entries<BlobRef, BlobMetadata> e_;
};

class SignpostsStream final : public SignpostStream {
 public:
  SignpostsStream(BlobMap* bm, const Ptr& ctx) : e_(bm, ctx, signpostPrefix) {}
  bool Advance() override { return e_.Advance(); }
  BlobRef BlobId() override { return e_.id(); }
  void Cancel() override { e_.Cancel(); }
  base::Error Err() override { return e_.Err(); }
  interfaces::Signpost GetSignpost() override { return e_.rec(); }

 private:
  Entries<BlobRef, interfaces::Signpost> e_;
};

class SyncgroupStream final : public PerSyncgroupStream {
 public:
  SyncgroupStream(BlobMap* bm, const Ptr& ctx) : e_(bm, ctx, perSyncgroupPrefix) {}
  bool Advance() override { return e_.Advance(); }
  void Cancel() override { e_.Cancel(); }
  base::Error Err() override { return e_.Err(); }
  PerSyncgroup GetPerSyncgroup() override { return e_.rec(); }
  interfaces::GroupId SyncgroupId() override { return e_.id(); }

 private:
  Entries<interfaces::GroupId, PerSyncgroup> e_;
};

}  // namespace

// Annotations are stored one record to a key, so setting one again replaces it. Nothing here
// checks that the blob itself has any chunks recorded.
base::Error BlobMap::SetBlobMetadata(const Ptr&, const BlobRef& br, const BlobMetadata& md) {
  return setEntry(*st_, key(metadataPrefix, br), md);
}
base::Error BlobMap::GetBlobMetadata(const Ptr&, const BlobRef& br, BlobMetadata* md) {
  return getEntry(*st_, key(metadataPrefix, br), md);
}
base::Error BlobMap::DeleteBlobMetadata(const Ptr&, const BlobRef& br) {
  return st_->Delete(key(metadataPrefix, br));
}
// The stream keeps a plain pointer to this map, which must outlive it.
std::unique_ptr<BlobMetadataStream> BlobMap::NewBlobMetadataStream(const Ptr& ctx) {
  return std::make_unique<MetadataStream>(this, ctx);
}

base::Error BlobMap::SetSignpost(const Ptr&, const BlobRef& br, const interfaces::Signpost& sp) {
  return setEntry(*st_, key(signpostPrefix, br), sp);
}
base::Error BlobMap::GetSignpost(const Ptr&, const BlobRef& br, interfaces::Signpost* sp) {
  return getEntry(*st_, key(signpostPrefix, br), sp);
}
base::Error BlobMap::DeleteSignpost(const Ptr&, const BlobRef& br) {
  return st_->Delete(key(signpostPrefix, br));
}
std::unique_ptr<SignpostStream> BlobMap::NewSignpostStream(const Ptr& ctx) {
  return std::make_unique<SignpostsStream>(this, ctx);
}

// sgId has to be kGroupIdLen bytes long: the length is checked when a stream reads the record
// back, not here.
base::Error BlobMap::SetPerSyncgroup(const Ptr&, const interfaces::GroupId& sgId,
                                     const PerSyncgroup& psg) {
  return setEntry(*st_, key(perSyncgroupPrefix, sgId), psg);
}
base::Error BlobMap::GetPerSyncgroup(const Ptr&, const interfaces::GroupId& sgId,
                                     PerSyncgroup* psg) {
  return getEntry(*st_, key(perSyncgroupPrefix, sgId), psg);
}
base::Error BlobMap::DeletePerSyncgroup(const Ptr&, const interfaces::GroupId& sgId) {
  return st_->Delete(key(perSyncgroupPrefix, sgId));
}
std::unique_ptr<PerSyncgroupStream> BlobMap::NewPerSyncgroupStream(const Ptr& ctx) {
  return std::make_unique<SyncgroupStream>(this, ctx);
}

}  // namespace x::ref::services::tidestore::localblobstore::blobmap
