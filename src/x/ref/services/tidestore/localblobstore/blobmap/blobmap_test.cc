/*
 * Checks the blob map over an in-memory store, both through its own calls and through the raw
 * bytes beneath them. A fixture shares one store between the map and the test, so a test can scan
 * the exact entries a call left behind, or plant a damaged entry and watch lookups and streams
 * refuse it. Chunk and blob entries are followed from association through lookup, streaming and
 * deletion, and the annotation records through set, get, list and delete. Many expectations rest
 * on key order, since the streams and the choice among several holders of a chunk follow it.
 */
#include "x/ref/services/tidestore/localblobstore/blobmap/blobmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/util/util.h"

namespace x::ref::services::tidestore::localblobstore::blobmap {
namespace {

namespace yerror = y42::yerror;
namespace testutil = store::testutil;

// Sixteen equal bytes, the length demanded of both blob IDs and chunk hashes. IDs made this way
// sort by their character, so id('a') comes before id('b').
std::string id(char c) { return std::string(16, c); }

class BlobMapTest : public ::testing::Test {
 protected:
  // Init comes first because it registers the errors and record types that the tests go on to use.
  // The map is built over an already open store, and "dir" is the name its errors carry as first
  // parameter.
  void SetUp() override {
    Init();
    auto st = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
    ASSERT_TRUE(st.ok());
    st_ = *st;
    bm_ = std::make_unique<BlobMap>("dir", st_);
  }
  // A base::Error tests true when it holds an error, so ASSERT_FALSE here and below means the call
  // succeeded.
  void TearDown() override { ASSERT_FALSE(bm_->Close()); }

  // A failed ASSERT returns from this helper alone; the calling test records the failure and runs
  // on.
  void associate(std::string_view hash, std::string_view blob, int64_t offset, int64_t size) {
    ASSERT_FALSE(bm_->AssociateChunkWithLocation(nullptr, hash, {std::string(blob), offset, size}));
  }
  // Each hash is copied out of the view before the next Advance, as buf is used again. Pass err
  // where a stream may fail: without it a stream cut short by an error looks like a shorter blob.
  std::vector<std::string> chunkHashes(std::string_view blob, base::Error* err = nullptr) {
    std::vector<std::string> out;
    auto cs = bm_->NewChunkStream(nullptr, blob);
    std::string buf;
    while (cs->Advance()) out.emplace_back(cs->Value(&buf));
    if (err != nullptr) *err = cs->Err();
    return out;
  }
  std::vector<std::string> blobIDs(base::Error* err = nullptr) {
    std::vector<std::string> out;
    auto bs = bm_->NewBlobStream(nullptr);
    std::string buf;
    while (bs->Advance()) out.emplace_back(bs->Value(&buf));
    if (err != nullptr) *err = bs->Err();
    return out;
  }

  std::shared_ptr<store::Store> st_;
  std::unique_ptr<BlobMap> bm_;
};

// ZigZag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negative numbers stay short. 63 and -64 are the
// last values to fit one byte. 3072 becomes 6144, which is 48 * 128 + 0: low group 0 with the
// continuation bit gives 80, then 48 gives 30. The two extremes take the full ten bytes.
TEST(Varint, Forms) {
  struct Case {
    int64_t v;
    std::string hex;
  } cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-2, "03"},
      {63, "7e"},
      {-64, "7f"},
      {64, "8001"},
      {3072, "8030"},
      {INT64_MAX, "feffffffffffffffff01"},
      {INT64_MIN, "ffffffffffffffffff01"},
  };
  for (const Case& c : cases) {
    std::string b;
    appendVarint(&b, c.v);
    EXPECT_EQ(base::HexEncode(b), c.hex) << c.v;
    std::string_view in = b;
    EXPECT_EQ(readVarint(&in), c.v);
    EXPECT_TRUE(in.empty());
  }
  // In turn: no bytes at all, a continuation bit with nothing after it, a tenth byte that still
  // asks for more, and a tenth byte of 2. Nine bytes carry 63 bits, so the tenth has room for a
  // single bit and 2 would need a 65th.
  for (std::string bad : {std::string(""), std::string("\x80"), std::string(10, '\xff'),
                          std::string(9, '\xff') + "\x02"}) {
    std::string_view in = bad;
    EXPECT_FALSE(readVarint(&in)) << base::HexEncode(bad);
  }
}

TEST_F(BlobMapTest, EntryBytes) {
  associate(id('h'), id('b'), 258, 3000);
  testutil::Pairs got = testutil::ScanAll(*st_, "", "");
  ASSERT_EQ(got.size(), 2u);
  // The zero byte is built by count because a "\0" literal would convert to an empty string.
  EXPECT_EQ(got[0].first, std::string(1, '\0') + id('h') + id('b'));
  // Offset 258 doubles to 516 = 4 * 128 + 4, giving 84 04; size 3000 doubles to 6000 = 46 * 128 +
  // 112, giving f0 2e.
  EXPECT_EQ(base::HexEncode(got[0].second), "8404f02e");
  // 258 is 0x0102, stored high byte first so that byte order of keys is offset order.
  EXPECT_EQ(got[1].first, "\x01" + id('b') + std::string("\0\0\0\0\0\0\x01\x02", 8));
  EXPECT_EQ(got[1].second, id('h') + "\xf0\x2e");
}

TEST_F(BlobMapTest, ChunksInOffsetOrderAndLookups) {
  // Written out of order on purpose: the stream's order must come from the keys, not from the time
  // of writing.
  associate(id('3'), id('b'), 3000, 100);
  associate(id('0'), id('b'), 0, 1500);
  associate(id('1'), id('b'), 1500, 1500);
  EXPECT_EQ(chunkHashes(id('b')), (std::vector<std::string>{id('0'), id('1'), id('3')}));

  // The same chunk now lies in two blobs. The lookup takes the smaller blob ID, and once that blob
  // is deleted it must fall back to the entry under id('b').
  associate(id('1'), id('a'), 7, 1500);
  auto loc = bm_->LookupChunk(nullptr, id('1'));
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->BlobID, id('a'));
  EXPECT_EQ(loc->Offset, 7);
  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('a')));
  loc = bm_->LookupChunk(nullptr, id('1'));
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->BlobID, id('b'));
  EXPECT_EQ(loc->Offset, 1500);
  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('b')));
  EXPECT_EQ(yerror::IDOf(bm_->LookupChunk(nullptr, id('1')).error()), errNoSuchChunk.ID);
  // An empty scan shows that deletion removed the chunk entries as well as the blob entries.
  EXPECT_TRUE(testutil::ScanAll(*st_, "", "").empty());
  EXPECT_EQ(yerror::IDOf(bm_->DeleteBlob(nullptr, id('b'))), errNoSuchBlob.ID);
}

// One write for many chunks leaves exactly what a call per chunk leaves,
// the later of two equal hashes in one blob included; a bad length anywhere
// refuses the whole batch.
TEST_F(BlobMapTest, BatchWritesTheEntriesOfSingleCalls) {
  // The hash id('h') occurs at offsets 0 and 2200. Blob entries are keyed by offset, so both stay;
  // the chunk entry is keyed by hash and blob, so 2200 replaces 0. Offset -1 covers a negative
  // offset in the key.
  std::vector<ChunkAt> batch{
      {id('h'), 0, 1500}, {id('i'), 1500, 700}, {id('h'), 2200, 1500}, {id('j'), -1, 1}};
  for (const ChunkAt& c : batch) associate(c.Hash, id('b'), c.Offset, c.Size);
  associate(id('h'), id('a'), 9, 1500);  // another blob's entries stay apart
  testutil::Pairs want = testutil::ScanAll(*st_, "", "");
  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('b')));

  ASSERT_FALSE(bm_->AssociateChunksWithLocations(nullptr, id('b'), batch));
  EXPECT_EQ(testutil::ScanAll(*st_, "", ""), want);
  auto loc = bm_->LookupChunk(nullptr, id('h'));
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->BlobID, id('a'));
  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('a')));
  loc = bm_->LookupChunk(nullptr, id('h'));
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->Offset, 2200);
  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('b')));
  ASSERT_TRUE(testutil::ScanAll(*st_, "", "").empty());

  // An empty batch succeeds and leaves the store empty, as the scan at the end confirms.
  ASSERT_FALSE(bm_->AssociateChunksWithLocations(nullptr, id('b'), {}));
  base::Error err = bm_->AssociateChunksWithLocations(nullptr, std::string(17, 'b'), batch);
  testutil::ExpectErr(err, errBadBlobIDLen.ID, "bad blob length 17 should be 16");
  // The bad hash follows four good chunks, so an empty store afterwards proves that nothing was
  // written before the refusal.
  batch.push_back({"short", 5000, 1});
  err = bm_->AssociateChunksWithLocations(nullptr, id('b'), batch);
  testutil::ExpectErr(err, errBadChunkHashLen.ID, "bad chunk hash length 5 should be 16");
  EXPECT_TRUE(testutil::ScanAll(*st_, "", "").empty());
}

// Each bad length is paired with a good partner, so both checks are exercised separately. The
// closing scan matters because an association is two writes, and a refusal must come before the
// first.
TEST_F(BlobMapTest, RefusesBadLengths) {
  base::Error err = bm_->AssociateChunkWithLocation(nullptr, id('h'), {std::string(15, 'b'), 0, 1});
  testutil::ExpectErr(err, errBadBlobIDLen.ID, "bad blob length 15 should be 16");
  err = bm_->AssociateChunkWithLocation(nullptr, "short", {id('b'), 0, 1});
  testutil::ExpectErr(err, errBadChunkHashLen.ID, "bad chunk hash length 5 should be 16");
  EXPECT_EQ(yerror::IDOf(bm_->DeleteBlob(nullptr, "x")), errBadBlobIDLen.ID);
  EXPECT_TRUE(testutil::ScanAll(*st_, "", "").empty());
}

TEST_F(BlobMapTest, BlobStreamOneStepPerBlob) {
  // Distinct offsets give this blob 200 blob entries, yet its ID must be listed once.
  for (int i = 0; i < 200; ++i) associate(id('h'), id('c'), i * 10, 10);
  for (int i = 0; i < 5; ++i) associate(id('h'), id('b'), i * 10, 10);
  associate(id('h'), id('a'), 0, 10);
  EXPECT_EQ(blobIDs(), (std::vector<std::string>{id('a'), id('b'), id('c')}));

  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('a')));
  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('b')));
  ASSERT_FALSE(bm_->DeleteBlob(nullptr, id('c')));
  // No 16-byte ID sorts after sixteen 0xff bytes, so stepping past this blob must end the stream.
  associate(id('h'), id('\xff'), 0, 10);
  EXPECT_EQ(blobIDs(), std::vector<std::string>{id('\xff')});
}

// The map's entries are a peer's or the disk's bytes: damage is refused.
TEST_F(BlobMapTest, MalformedEntries) {
  ASSERT_FALSE(st_->Put(std::string(1, '\0') + id('h') + id('b'), "\x80"));
  testutil::ExpectErr(bm_->LookupChunk(nullptr, id('h')).error(), errMalformedChunkEntry.ID, "");
  // The value is well formed, offset 1 and size 1; the fault lies in the key, which has 5 bytes
  // where the blob ID needs 16.
  ASSERT_FALSE(st_->Put(std::string(1, '\0') + id('g') + "short", "\x02\x02"));
  testutil::ExpectErr(bm_->LookupChunk(nullptr, id('g')).error(), errMalformedChunkEntry.ID, "");

  struct Case {
    std::string key, value;
  } blobCases[] = {
      {"\x01" + id('b') + std::string(8, '\0'), "short"},           // no whole hash
      {"\x01" + id('b') + std::string(8, '\0'), id('h') + "\x80"},  // unterminated size
      {"\x01" + id('b') + std::string(3, '\0'), id('h') + "\x02"},  // short key
  };
  for (const Case& c : blobCases) {
    ASSERT_FALSE(st_->Put(c.key, c.value));
    base::Error err;
    EXPECT_TRUE(chunkHashes(id('b'), &err).empty());
    EXPECT_EQ(yerror::IDOf(err), errMalformedBlobEntry.ID) << base::HexEncode(c.key);
    // Removed so that the next case meets its own damage and not this entry.
    ASSERT_FALSE(st_->Delete(c.key));
  }
  // Too short to hold a blob ID, so the blob stream has to stop with an error before yielding
  // anything.
  ASSERT_FALSE(st_->Put("\x01short", ""));
  base::Error err;
  EXPECT_TRUE(blobIDs(&err).empty());
  EXPECT_EQ(yerror::IDOf(err), errMalformedBlobEntry.ID);
}

TEST_F(BlobMapTest, Annotations) {
  interfaces::Signpost sp;
  testutil::ExpectErr(bm_->GetSignpost(nullptr, BlobRef("nope"), &sp), store::ErrUnknownKey.ID, "");
  EXPECT_TRUE(sp.Locations.empty());
  EXPECT_TRUE(sp.SgIds.empty());

  sp.Locations["peer"] = interfaces::LocationData{base::FromUnix(100, 0), false, true};
  sp.SgIds.insert(interfaces::GroupId("g1"));
  ASSERT_FALSE(bm_->SetSignpost(nullptr, BlobRef("b"), sp));
  interfaces::Signpost back;
  ASSERT_FALSE(bm_->GetSignpost(nullptr, BlobRef("b"), &back));
  EXPECT_EQ(back, sp);

  // A later record replaces the earlier one whole.
  BlobMetadata md;
  // The first record fills fields that the second leaves unset; had the two been merged,
  // OwnerShares would still show up in the result.
  md.OwnerShares[interfaces::GroupId("g")] = 3;
  md.Referenced = base::FromUnix(5, 0);
  ASSERT_FALSE(bm_->SetBlobMetadata(nullptr, BlobRef("b"), md));
  BlobMetadata md2;
  md2.Accessed = base::FromUnix(9, 0);
  ASSERT_FALSE(bm_->SetBlobMetadata(nullptr, BlobRef("b"), md2));
  BlobMetadata got;
  ASSERT_FALSE(bm_->GetBlobMetadata(nullptr, BlobRef("b"), &got));
  EXPECT_EQ(got, md2);
  EXPECT_TRUE(got.OwnerShares.empty());

  // Added as c, then a, beside the existing b, so the listing has to sort by key.
  for (const char* r : {"c", "a"}) ASSERT_FALSE(bm_->SetBlobMetadata(nullptr, BlobRef(r), md));
  std::vector<std::string> order;
  auto ms = bm_->NewBlobMetadataStream(nullptr);
  while (ms->Advance()) order.push_back(ms->BlobId());
  EXPECT_FALSE(ms->Err());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  // Garbage in place of a record: the decoder's error and an empty record.
  ASSERT_FALSE(
      st_->Put("\x03"
               "bad",
               "not yom"));
  // Filled beforehand, so that the comparison below shows a failed decode clears the caller's
  // record instead of leaving old values in it.
  got = md;
  EXPECT_TRUE(bm_->GetBlobMetadata(nullptr, BlobRef("bad"), &got));
  EXPECT_EQ(got, BlobMetadata());
  ASSERT_FALSE(bm_->DeleteBlobMetadata(nullptr, BlobRef("bad")));
  ASSERT_FALSE(bm_->DeleteSignpost(nullptr, BlobRef("b")));
  EXPECT_TRUE(bm_->GetSignpost(nullptr, BlobRef("b"), &back));
}

TEST_F(BlobMapTest, PerSyncgroupIdsOfAnyLength) {
  PerSyncgroup psg;
  psg.Priority.DevType = 2;
  psg.Priority.Distance = 1.5;
  // A system-made id (43 bytes), a short one and a peer's id far beyond
  // any fixed key buffer all read back.
  for (size_t n : {43u, 42u, 1000u}) {
    interfaces::GroupId g(std::string(n, 'g'));
    ASSERT_FALSE(bm_->SetPerSyncgroup(nullptr, g, psg));
    PerSyncgroup back;
    ASSERT_FALSE(bm_->GetPerSyncgroup(nullptr, g, &back));
    EXPECT_EQ(back, psg) << n;
  }
  // The stream stops at the first entry whose id is not 43 bytes long.
  auto s = bm_->NewPerSyncgroupStream(nullptr);
  // With equal characters the shorter id is a prefix of the longer and sorts first, so the 42-byte
  // entry stops the stream at once.
  EXPECT_FALSE(s->Advance());
  EXPECT_EQ(yerror::IDOf(s->Err()), errMalformedPerSyncgroupEntry.ID);
  // The 1000-byte id must go too: it sorts after the 43-byte one and would turn the clean end
  // below into an error.
  ASSERT_FALSE(bm_->DeletePerSyncgroup(nullptr, interfaces::GroupId(std::string(1000, 'g'))));
  ASSERT_FALSE(bm_->DeletePerSyncgroup(nullptr, interfaces::GroupId(std::string(42, 'g'))));
  s = bm_->NewPerSyncgroupStream(nullptr);
  ASSERT_TRUE(s->Advance());
  EXPECT_EQ(s->SyncgroupId(), std::string(43, 'g'));
  EXPECT_EQ(s->GetPerSyncgroup(), psg);
  EXPECT_FALSE(s->Advance());
  EXPECT_FALSE(s->Err());
}

}  // namespace
}  // namespace x::ref::services::tidestore::localblobstore::blobmap
