/*
 * Drives the public blob methods of the sync database on a single engine, where no peer can supply
 * a blob. A blob goes through create, any number of puts and one commit; its size can be asked
 * throughout, but reading and fetching need the commit, and puts end with it. The fixture's
 * helpers make these calls with the right each one needs, while two fake streams feed blocks in
 * and record, or refuse, what comes out. The permission test swaps the database's permissions
 * under the same facade between calls.
 */
#include "x/ref/services/tidestore/ysync/blob.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/localblobstore/fs_cablobstore/fs_cablobstore.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "x/ref/services/tidestore/ysync/sync_testutil.h"
#include "y42/security/access/types.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testutil::Call;
using y42::ydl::Bytes;

Bytes bytes(std::string s) {
  Bytes b;
  b.assign(s);
  return b;
}

class PutCall final : public Call<tsapi::BlobManagerPutBlobServerCall>,
                      public y42::rpc::Receiver<Bytes> {
 public:
  PutCall(std::shared_ptr<const y42::security::Call> s, std::vector<std::string> blocks)
      : Call(std::move(s)), blocks_(std::move(blocks)) {}
  y42::rpc::Receiver<Bytes>& RecvStream() override { return *this; }
  // Moves one block into cur_, so the reference that Value returns holds only until the next
  // Advance. An empty list ends the stream at the first call, and Err then reports a normal end.
  bool Advance() override {
    if (next_ >= blocks_.size()) return false;
    cur_ = bytes(blocks_[next_++]);
    return true;
  }
  const Bytes& Value() const override { return cur_; }
  base::Error Err() const override { return base::Error(); }

 private:
  std::vector<std::string> blocks_;
  size_t next_ = 0;
  Bytes cur_;
};

// Keeps what is sent; every send after the first sendOk fails.
template <typename T, typename Base>
class SendCall final : public Call<Base>, public y42::rpc::Sender<T> {
 public:
  explicit SendCall(std::shared_ptr<const y42::security::Call> s) : Call<Base>(std::move(s)) {}
  y42::rpc::Sender<T>& SendStream() override { return *this; }
  // A refused item is not kept. With sendOk at 1 the first send is recorded and the second fails;
  // the default of SIZE_MAX lets all of them through.
  base::Error Send(const T& item) override {
    if (sent.size() >= sendOk) return base::NewError("caller gone");
    sent.push_back(item);
    return base::Error();
  }
  std::vector<T> sent;
  size_t sendOk = SIZE_MAX;
};
using GetCall = SendCall<Bytes, tsapi::BlobManagerGetBlobServerCall>;
using FetchCall = SendCall<tsapi::BlobFetchStatus, tsapi::BlobManagerFetchBlobServerCall>;

class BlobTest : public ::testing::Test {
 protected:
  std::shared_ptr<const y42::security::Call> local(const std::string& tag) {
    return testutil::SecurityCall(true, tag);
  }
  // On failure the test is marked as failed and goes on with an empty ref, so the result is not
  // dereferenced.
  tsapi::BlobRef create() {
    auto br = facade_->CreateBlob(testutil::Ctx(), testutil::ServerCall(local("Write")));
    EXPECT_TRUE(br.ok());
    return br.ok() ? *br : tsapi::BlobRef();
  }
  // Each call is a PutBlob stream of its own, so two calls in a row test appending across streams.
  base::Error put(const tsapi::BlobRef& br, std::vector<std::string> blocks) {
    PutCall c(local("Write"), std::move(blocks));
    return facade_->PutBlob(testutil::Ctx(), c, br);
  }
  base::Error commit(const tsapi::BlobRef& br) {
    return facade_->CommitBlob(testutil::Ctx(), testutil::ServerCall(local("Write")), br);
  }
  base::Result<int64_t> size(const tsapi::BlobRef& br) {
    return facade_->GetBlobSize(testutil::Ctx(), testutil::ServerCall(local("Read")), br);
  }

  // Must stay declared before facade_, whose initializer uses it: members are built in this order
  // and destroyed in reverse.
  testutil::Engine engine_;
  std::shared_ptr<syncDatabase> facade_ = engine_.facade();
};

TEST_F(BlobTest, WriteCommitAndRead) {
  tsapi::BlobRef br = create();
  ASSERT_FALSE(put(br, {}));  // an empty stream changes nothing
  EXPECT_EQ(*size(br), 0);
  ASSERT_FALSE(put(br, {std::string(12000, 'a')}));
  ASSERT_FALSE(put(br, {std::string(8000, 'b')}));  // appended
  EXPECT_EQ(*size(br), 20000);                      // readable before commit

  // Not committed: neither read nor fetched, and nothing is sent.
  GetCall g(local("Read"));
  ExpectErr(facade_->GetBlob(testutil::Ctx(), g, br, 0), tsapi::ErrBlobNotCommitted.ID, "");
  FetchCall f(local("Read"));
  ExpectErr(facade_->FetchBlob(testutil::Ctx(), f, br, 0), tsapi::ErrBlobNotCommitted.ID, "");
  // The commit has to be checked before any status goes out: not even Pending may be sent.
  EXPECT_TRUE(g.sent.empty());
  EXPECT_TRUE(f.sent.empty());

  ASSERT_FALSE(commit(br));
  // The error of the store below comes through with its own identifier, for a second commit as for
  // a late append.
  const std::string finalized(localblobstore::fs_cablobstore::errBlobAlreadyFinalized.ID);
  ExpectErr(commit(br), finalized, "");
  ExpectErr(put(br, {"x"}), finalized, "");

  // The blob is 12000 bytes of 'a' and 8000 of 'b', but blocks are cut afresh on reading: 8192,
  // 8192 and 20000 - 16384 = 3616, the second spanning both letters. An offset at or past the end
  // succeeds with no block.
  struct Case {
    int64_t offset;
    std::vector<size_t> blocks;
  } cases[] = {
      {0, {8192, 8192, 3616}},
      {19999, {1}},
      {20000, {}},
      {25000, {}},
  };
  for (const Case& c : cases) {
    GetCall get(local("Read"));
    ASSERT_FALSE(facade_->GetBlob(testutil::Ctx(), get, br, c.offset)) << c.offset;
    std::vector<size_t> got;
    std::string all;
    for (const Bytes& b : get.sent) {
      got.push_back(b.size());
      all += b;
    }
    EXPECT_EQ(got, c.blocks) << c.offset;
    if (c.offset == 0) {
      EXPECT_EQ(all, std::string(12000, 'a') + std::string(8000, 'b'));
    }
  }

  // A negative offset would read before the blob.
  GetCall neg(local("Read"));
  ExpectErr(facade_->GetBlob(testutil::Ctx(), neg, br, -1), yerror::ErrBadArg.ID, "");
  EXPECT_TRUE(neg.sent.empty());

  FetchCall fetched(local("Read"));
  ASSERT_FALSE(facade_->FetchBlob(testutil::Ctx(), fetched, br, 7));
  // The blob is held here already, so Done comes alone, without Pending or Locating, and with
  // nothing received.
  ASSERT_EQ(fetched.sent.size(), 1u);
  EXPECT_EQ(fetched.sent[0].State, tsapi::BlobFetchState::Done);
  EXPECT_EQ(fetched.sent[0].Received, 0);
}

TEST_F(BlobTest, BlobHeldNowhere) {
  tsapi::BlobRef br("nowhere");
  // Without a signpost there is nowhere to look: the store's error.
  GetCall unknown(local("Read"));
  base::Error err = facade_->GetBlob(testutil::Ctx(), unknown, br, 0);
  ASSERT_TRUE(err);
  // Tells this case from the next, where a search does take place and fails with ErrInternal.
  EXPECT_NE(yerror::IDOf(err), yerror::ErrInternal.ID);

  // A signpost whose peer cannot be reached.
  server::interfaces::Signpost sp;
  // The signpost is enough to start a search, though this peer leads to no copy.
  sp.Locations["unknown-peer"] = peerLocationData(false, false);
  ASSERT_FALSE(engine_.sync().BlobStore()->SetSignpost(testutil::Ctx(), br, sp));
  GetCall g(local("Read"));
  ExpectErr(facade_->GetBlob(testutil::Ctx(), g, br, 0), yerror::ErrInternal.ID, "blob not found");
  FetchCall f(local("Read"));
  ExpectErr(facade_->FetchBlob(testutil::Ctx(), f, br, 0), yerror::ErrInternal.ID,
            "blob not found");
  // The search ends before any transfer, so no Fetching status follows, and the failure is told by
  // the returned error alone.
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].State, tsapi::BlobFetchState::Pending);
  EXPECT_EQ(f.sent[1].State, tsapi::BlobFetchState::Locating);
  EXPECT_FALSE(size(br).ok());
}

// The first failed send ends the read with its error; nothing more is sent
// and no peer is asked.
TEST_F(BlobTest, ReadStopsAtFirstFailedSend) {
  tsapi::BlobRef br = create();
  ASSERT_FALSE(put(br, {std::string(20000, 'z')}));
  ASSERT_FALSE(commit(br));
  GetCall g(local("Read"));
  // The 20000 bytes would take three sends; the second one fails and the third must not be tried.
  g.sendOk = 1;
  // An error made by base::NewError has no identifier of its own, so it is looked for under
  // ErrUnknown and by its text.
  ExpectErr(facade_->GetBlob(testutil::Ctx(), g, br, 0), yerror::ErrUnknown.ID, "caller gone");
  EXPECT_EQ(g.sent.size(), 1u);
}

TEST_F(BlobTest, NotImplementedLeaveTheBlob) {
  tsapi::BlobRef br = create();
  ASSERT_FALSE(put(br, {"abc"}));
  testutil::ServerCall c(local("Write"));
  auto ctx = testutil::Ctx();
  // All four calls are made while the list is built, before the first result is checked; the size
  // below shows that none of them touched the 3 bytes.
  for (base::Error err : {facade_->DeleteBlob(ctx, c, br), facade_->PinBlob(ctx, c, br),
                          facade_->UnpinBlob(ctx, c, br), facade_->KeepBlob(ctx, c, br, 1)}) {
    ExpectErr(err, yerror::ErrNotImplemented.ID, "");
  }
  EXPECT_EQ(*size(br), 3);
}

// The database's permissions guard every method that touches a blob:
// "Write" to create, append and commit, "Read" to size, read and fetch.
TEST_F(BlobTest, DatabasePermissions) {
  tsapi::BlobRef br = create();
  ASSERT_FALSE(put(br, {"abc"}));
  // Two blobs, because the cases need different states: br stays open for PutBlob and CommitBlob,
  // while reading needs a committed one, here of 0 bytes.
  tsapi::BlobRef committed = create();
  ASSERT_FALSE(commit(committed));

  using Run = std::function<base::Error(const std::string& tag)>;
  auto alice = [](const std::string& tag) { return testutil::SecurityCall(false, tag); };
  auto ctx = testutil::Ctx();
  // The order counts: PutBlob must come before CommitBlob, which finalizes the br they share. Each
  // case runs three times, and the two refused runs must leave the blob unchanged for the third to
  // succeed.
  struct Case {
    const char* name;
    std::string tag;
    Run run;
  } cases[] = {
      {"CreateBlob", "Write",
       [&](const std::string& t) {
         auto r = facade_->CreateBlob(ctx, testutil::ServerCall(alice(t)));
         return r.ok() ? base::Error() : r.error();
       }},
      {"PutBlob", "Write",
       [&](const std::string& t) {
         PutCall c(alice(t), {"more"});
         return facade_->PutBlob(ctx, c, br);
       }},
      {"CommitBlob", "Write",
       [&](const std::string& t) {
         return facade_->CommitBlob(ctx, testutil::ServerCall(alice(t)), br);
       }},
      {"GetBlobSize", "Read",
       [&](const std::string& t) {
         auto r = facade_->GetBlobSize(ctx, testutil::ServerCall(alice(t)), committed);
         return r.ok() ? base::Error() : r.error();
       }},
      {"GetBlob", "Read",
       [&](const std::string& t) {
         GetCall c(alice(t));
         return facade_->GetBlob(ctx, c, committed, 0);
       }},
      {"FetchBlob", "Read",
       [&](const std::string& t) {
         FetchCall c(alice(t));
         base::Error err = facade_->FetchBlob(ctx, c, committed, 0);
         // A refused caller must not see even the Pending status, which would come before the
         // error.
         if (yerror::IDOf(err) == yerror::ErrNoAccess.ID) {
           EXPECT_TRUE(c.sent.empty());
         }
         return err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No right at all, then the other right only: refused.
    engine_.db().perms = access::Permissions();
    ExpectErr(c.run(c.tag), yerror::ErrNoAccess.ID, "");
    // Holding the opposite right must not help: a "Read" method is tried with "Write" alone, and a
    // "Write" method with "Read" alone.
    engine_.db().perms =
        access::Permissions().Add("org:alice", {c.tag == "Read" ? "Write" : "Read"});
    ExpectErr(c.run(c.tag), yerror::ErrNoAccess.ID, "");
    // The method's right: admitted.
    engine_.db().perms = access::Permissions().Add("org:alice", {c.tag});
    // The facade is the same for all runs, so it has to consult the database's current permissions
    // on each call for this one to be admitted.
    base::Error err = c.run(c.tag);
    EXPECT_FALSE(err) << err.ToString();
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
