// Blobs between two store instances, each a tidestored process: A (root:i1)
// commits a blob and a row that refers to it in a syncgroup it shares with
// B (root:i2) alone; B fetches it from A through the reference, a caller
// with C's blessings (root:i3) is refused by A, a holder killed amid a
// transfer leaves nothing behind, and a server-type B relieves A of its
// duty to keep the blob. Every wait is on an event: a watch delivering the
// row, a status of the fetch, a mount in the mount table.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/server/e2e/instances_testutil.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/tidestored/sync_e2e/sync_peers_testutil.h"
#include "x/ref/services/tidestore/ysync/syncgroup.h"
#include "x/ref/services/tidestore/ysync/types.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/blob_types.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/reflect.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestored::sync_e2e {
namespace {

namespace ifc = ::x::ref::services::tidestore::server::interfaces;
namespace tsapi = ::y42::services::tidestore;
namespace yerror = ::y42::yerror;
using server::e2e::rowWatch;

const tsapi::Id kColl{kApp, "c"}, kSg2{kApp, "sg2"};
constexpr size_t kBlobSize = 1 << 20;
constexpr int64_t kOffset = 10000;
// Bytes a held holder sends before it waits: a few blocks of the blob.
constexpr int64_t kHeldBytes = 64 << 10;

// Bytes that differ from block to block, so that a misplaced block shows.
std::string blobBytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// What a database's FetchBlob streamed and how it ended.
struct fetched {
  std::vector<tsapi::BlobFetchStatus> statuses;
  base::Error err;
};

class SyncBlobsTest : public ::testing::Test {
 protected:
  // A holds blob device type 1 in sg2, B (who joins with the defaults) 0:
  // B is a server there, and A ranks below it.
  void SetUp() override {
    ASSERT_FALSE(p_.In().Err()) << p_.In().Err().ToString();
    ASSERT_OK(p_.StartAll(2));
    for (int i = 1; i <= 2; ++i) ASSERT_OK(p_.CreateDb(i, {kColl}));
    ASSERT_OK(p_.Db(1).CreateSyncgroup(p_.Ctx(1), kSg2, p_.Spec({kColl}, {1, 2}),
                                       {.SyncPriority = 8, .BlobDevType = 1}));
    ASSERT_OK(p_.Join(2, kSg2));
  }

  // A commits the blob, written in blocks of 8192 bytes, and the row "blob"
  // holding its reference; B's watch has the row.
  void CommitOnAAndShare() {
    auto br = p_.Db(1).CreateBlob(p_.Ctx(1));
    ASSERT_TRUE(br.ok()) << br.error().ToString();
    br_ = *br;
    auto put = p_.Db(1).PutBlob(p_.Ctx(1), br_);
    ASSERT_TRUE(put.ok()) << put.error().ToString();
    for (size_t at = 0; at < data_.size(); at += 8192) {
      ASSERT_OK((*put)->SendStream().Send(y42::ydl::Bytes(data_.substr(at, 8192))));
    }
    ASSERT_OK((*put)->CloseSend());
    ASSERT_OK((*put)->Finish());
    ASSERT_OK(p_.Db(1).CommitBlob(p_.Ctx(1), br_));
    tsapi::RowClientStub row(
        y42::GetClient(p_.Ctx(1)),
        y42::naming::Join(p_.DbName(1), y42::tidestore::util::EncodeId(kColl), "blob"));
    ASSERT_OK(row.Put(p_.Ctx(1), {}, y42::yom::RawBytesFromValue(br_).value()));
    rowWatch w(p_.Ctx(2), p_.DbName(2), kColl);
    ASSERT_TRUE(w.WaitFor([](const rowWatch::rows& r) { return r.count("blob") != 0; }))
        << "B lacks the row: " << errText(w.Err()) << "\n"
        << p_.In().Stderr(2);
  }

  // B's FetchBlob of the blob; onStatus sees each status as it comes.
  fetched FetchOnB(const std::function<void(const tsapi::BlobFetchStatus&)>& onStatus = {}) {
    fetched out;
    auto call = p_.Db(2).FetchBlob(p_.Ctx(2), br_, 0);
    if (!call.ok()) {
      out.err = call.error();
      return out;
    }
    while ((*call)->RecvStream().Advance()) {
      out.statuses.push_back((*call)->RecvStream().Value());
      if (onStatus) onStatus(out.statuses.back());
    }
    out.err = (*call)->Finish();
    return out;
  }

  // B's GetBlob of the blob from offset, the bytes read; its outcome in
  // *err.
  std::string GetOnB(int64_t offset, base::Error* err) {
    auto call = p_.Db(2).GetBlob(p_.Ctx(2), br_, offset);
    if (!call.ok()) {
      *err = call.error();
      return "";
    }
    std::string read;
    while ((*call)->RecvStream().Advance()) {
      const y42::ydl::Bytes& b = (*call)->RecvStream().Value();
      read.append(b.begin(), b.end());
    }
    *err = (*call)->Finish();
    return read;
  }

  // The blob's signpost and metadata in the blob store of the stopped
  // instance i.
  void ReadBlobRecords(int i, ifc::Signpost* sp, localblobstore::BlobMetadata* md) {
    ASSERT_FALSE(p_.In().Running(i));
    auto bst =
        localblobstore::fs_cablobstore::Create(p_.Ctx(1), "leveldb", p_.In().RootDir(i) + "/blobs");
    ASSERT_TRUE(bst.ok()) << bst.error().ToString();
    ASSERT_OK((*bst)->GetSignpost(p_.Ctx(1), br_, sp));
    ASSERT_OK((*bst)->GetBlobMetadata(p_.Ctx(1), br_, md));
    (*bst)->Close().IgnoreError();
  }

  // Instance 1 holds its served transfers part way in the test of a
  // holder killed amid one: set from its start, sparing a restart.
  const bool holdA_ =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
      "AHolderKilledMidStreamLeavesNoPartialBlob";
  std::atomic<bool> restarted_{false};
  syncPeers p_{2,
               server::e2e::InstancesOptions{.Launcher = [this](int i) -> std::vector<std::string> {
                 if (i == 1 && holdA_ && !restarted_) {
                   return {"/usr/bin/env",
                           "Y42_TIDESTORE_TEST_HOLD_SERVED_BLOB=" + std::to_string(kHeldBytes)};
                 }
                 return {"/usr/bin/env"};
               }}};
  const std::string data_ = blobBytes(kBlobSize);
  tsapi::BlobRef br_;
};

// B fetches the blob through the row's reference and reports each stage in
// order; its copy reads as A's from an offset. A refuses C, a reader of
// no syncgroup of the blob, whatever C asks or claims. B, a server in sg2
// where A is not, takes both of A's shares: A keeps none and points to B,
// and B forgets A.
TEST_F(SyncBlobsTest, AReaderFetchesTheBlobAndAServerTakesItsShares) {
  ASSERT_NO_FATAL_FAILURE(CommitOnAAndShare());
  fetched f = FetchOnB();
  ASSERT_FALSE(f.err) << f.err.ToString() << "\n" << p_.In().Stderr(2);
  // Every status is streamed: each stage shows, in order.
  std::vector<tsapi::BlobFetchState> stages;
  int64_t received = 0;
  for (const tsapi::BlobFetchStatus& s : f.statuses) {
    if (stages.empty() || stages.back() != s.State) stages.push_back(s.State);
    if (s.State == tsapi::BlobFetchState::Fetching) {
      EXPECT_EQ(s.Total, static_cast<int64_t>(kBlobSize));
      EXPECT_GE(s.Received, received);
      received = s.Received;
    }
  }
  EXPECT_EQ(stages, (std::vector<tsapi::BlobFetchState>{
                        tsapi::BlobFetchState::Pending, tsapi::BlobFetchState::Locating,
                        tsapi::BlobFetchState::Fetching, tsapi::BlobFetchState::Done}));
  EXPECT_EQ(received, static_cast<int64_t>(kBlobSize));

  base::Error err;
  std::string tail = GetOnB(kOffset, &err);
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(tail.size(), kBlobSize - kOffset);
  EXPECT_TRUE(tail == data_.substr(kOffset)) << "B's copy differs from A's blob";

  // Who is who in sg2: B is the member of blob device type 0.
  auto members = p_.Db(1).GetSyncgroupMembers(p_.Ctx(1), kSg2);
  ASSERT_TRUE(members.ok()) << members.error().ToString();
  ASSERT_EQ(members->size(), 2u);
  std::string aName, bName;
  for (const auto& [name, info] : *members) (info.BlobDevType == 0 ? bName : aName) = name;
  ASSERT_FALSE(aName.empty() || bName.empty());

  // C asks A directly, as a peer would.
  auto c = p_.In().Creds().Blessed("i3");
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  y42::context::Ptr cctx = p_.In().ClientAs(*c);
  ifc::SyncClientStub a(y42::GetClient(cctx), y42::naming::Join(p_.In().Endpoint(1), "%%sync"));
  EXPECT_EQ(yerror::IDOf(a.HaveBlob(cctx, br_).error()), yerror::ErrNoAccess.ID);
  auto call = a.FetchBlob(cctx, br_, {});
  ASSERT_TRUE(call.ok()) << call.error().ToString();
  size_t sent = 0;
  while ((*call)->RecvStream().Advance()) sent += (*call)->RecvStream().Value().size();
  ifc::BlobSharesBySyncgroup offered;
  err = (*call)->Finish({y42::ydl::ReflectValue::Of(offered)});
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNoAccess.ID) << errText(err);
  EXPECT_EQ(sent, 0u);
  // Nor does C, claiming to be B, talk A out of shares of sg2.
  const ysync::GroupId gid = ysync::SgIdToGid(kDb, kSg2);
  auto claim = a.AcceptedBlobOwnership(cctx, br_, bName, {{gid, 2}});
  EXPECT_EQ(yerror::IDOf(claim.ok() ? base::Error() : claim.error()), yerror::ErrNoAccess.ID);

  p_.In().Stop(1);
  p_.In().Stop(2);
  ifc::Signpost spA, spB;
  localblobstore::BlobMetadata mdA, mdB;
  ASSERT_NO_FATAL_FAILURE(ReadBlobRecords(1, &spA, &mdA));
  ASSERT_NO_FATAL_FAILURE(ReadBlobRecords(2, &spB, &mdB));
  EXPECT_EQ(mdA.OwnerShares.count(gid), 0u) << "A kept shares";
  EXPECT_EQ(mdB.OwnerShares, (ifc::BlobSharesBySyncgroup{{gid, 2}}));
  ASSERT_EQ(spA.Locations.count(bName), 1u) << "A does not point to B";
  EXPECT_TRUE(spA.Locations.at(bName).IsServer);
  EXPECT_EQ(spB.Locations.count(aName), 0u) << "B still points to A";
}

// A is killed while it holds a transfer part way: B's fetch fails, without
// reaching Done, and B keeps no part of the blob. Once A is back, B's read
// from an offset fetches the blob whole and sends its tail.
TEST_F(SyncBlobsTest, AHolderKilledMidStreamLeavesNoPartialBlob) {
  ASSERT_NO_FATAL_FAILURE(CommitOnAAndShare());
  bool killed = false;
  fetched f = FetchOnB([&](const tsapi::BlobFetchStatus& s) {
    // The held stream sent all it will: B has part of the blob.
    if (!killed && s.State == tsapi::BlobFetchState::Fetching && s.Received >= kHeldBytes) {
      EXPECT_LT(s.Received, static_cast<int64_t>(kBlobSize));
      p_.In().Kill(1);
      killed = true;
    }
  });
  ASSERT_TRUE(killed) << errText(f.err) << "\n" << p_.In().Stderr(2);
  EXPECT_TRUE(f.err) << "the fetch from a killed holder succeeded";
  for (const tsapi::BlobFetchStatus& s : f.statuses) {
    EXPECT_NE(s.State, tsapi::BlobFetchState::Done);
  }
  auto size = p_.Db(2).GetBlobSize(p_.Ctx(2), br_);
  EXPECT_FALSE(size.ok()) << "B holds " << *size << " bytes of the blob";

  // A's sync service is back once its sync name is mounted anew.
  auto members = p_.Db(2).GetSyncgroupMembers(p_.Ctx(2), kSg2);
  ASSERT_TRUE(members.ok()) << members.error().ToString();
  std::string aName;
  for (const auto& [name, info] : *members) {
    if (info.BlobDevType == 1) aName = name;
  }
  restarted_ = true;
  ASSERT_OK(p_.In().Start(1));
  ASSERT_TRUE(p_.In().WaitForMount(aName, 1)) << p_.In().Stderr(1);
  base::Error err;
  std::string tail = GetOnB(kOffset, &err);
  ASSERT_FALSE(err) << err.ToString() << "\n" << p_.In().Stderr(2);
  EXPECT_EQ(tail.size(), kBlobSize - kOffset);
  EXPECT_TRUE(tail == data_.substr(kOffset)) << "B's copy differs from A's blob";
  auto whole = p_.Db(2).GetBlobSize(p_.Ctx(2), br_);
  ASSERT_TRUE(whole.ok()) << whole.error().ToString();
  EXPECT_EQ(*whole, static_cast<int64_t>(kBlobSize));
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestored::sync_e2e
