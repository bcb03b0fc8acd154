#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "x/ref/services/tidestore/server/call_testutil.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "y42/context/context.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {
namespace {

namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testing::Alice;
using testing::Call;
using testing::Ctx;
using testing::Local;
using testing::ResolverCall;
using testing::ServiceTest;

// Streams that carry nothing: the stand-in engine never reads or writes them.
template <typename T>
class NoSender final : public y42::rpc::Sender<T> {
 public:
  base::Error Send(const T&) override { return base::Error(); }
};
template <typename T>
class NoReceiver final : public y42::rpc::Receiver<T> {
 public:
  bool Advance() override { return false; }
  const T& Value() const override { return v_; }
  base::Error Err() const override { return base::Error(); }

 private:
  T v_{};
};

class PutBlobCall final : public Call<tsapi::BlobManagerPutBlobServerCall> {
 public:
  using Call::Call;
  y42::rpc::Receiver<y42::ydl::Bytes>& RecvStream() override { return in_; }
  NoReceiver<y42::ydl::Bytes> in_;
};
class GetBlobCall final : public Call<tsapi::BlobManagerGetBlobServerCall> {
 public:
  using Call::Call;
  y42::rpc::Sender<y42::ydl::Bytes>& SendStream() override { return out_; }
  NoSender<y42::ydl::Bytes> out_;
};
class FetchBlobCall final : public Call<tsapi::BlobManagerFetchBlobServerCall> {
 public:
  using Call::Call;
  y42::rpc::Sender<tsapi::BlobFetchStatus>& SendStream() override { return out_; }
  NoSender<tsapi::BlobFetchStatus> out_;
};

template <typename T>
base::Error errOf(const base::Result<T>& r) {
  return r.ok() ? base::Error() : r.error();
}

class ForwardTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    db_ = MakeDb({"svc", "db"});
    absent_ = std::make_shared<database>(svc_.get(), tsapi::Id{"svc", "missing"});
  }
  std::shared_ptr<database> db_;
  std::shared_ptr<database> absent_;
};

// Every forwarded or declined method: NoExist naming the database on an
// absent one; on an existing one, for a caller without any right, NoAccess
// from the engine's check of the database's permissions, or NotImplemented
// for what no engine offers yet (or the database itself declines: leave,
// destroy, eject). A spec change checks the spec first.
TEST_F(ForwardTest, ForwardedMethods) {
  const tsapi::Id sg{"svc", "sg"};
  const tsapi::BlobRef br = "blob";
  struct Case {
    std::string name;
    std::string onExisting;  // the error id; empty: success
    std::function<base::Error(database&, const testing::ServerCall&)> run;
  };
  const std::string kNotImpl(yerror::ErrNotImplemented.ID);
  const std::string kNoAccess(yerror::ErrNoAccess.ID);
  std::vector<Case> cases = {
      {"CreateBlob", kNoAccess,
       [&](database& d, auto& c) { return errOf(d.CreateBlob(Ctx(), c)); }},
      {"PutBlob", kNoAccess,
       [&](database& d, auto& c) {
         PutBlobCall call(c.sec);
         return d.PutBlob(Ctx(), call, br);
       }},
      {"CommitBlob", kNoAccess, [&](database& d, auto& c) { return d.CommitBlob(Ctx(), c, br); }},
      {"GetBlobSize", kNoAccess,
       [&](database& d, auto& c) { return errOf(d.GetBlobSize(Ctx(), c, br)); }},
      {"DeleteBlob", kNotImpl, [&](database& d, auto& c) { return d.DeleteBlob(Ctx(), c, br); }},
      {"GetBlob", kNoAccess,
       [&](database& d, auto& c) {
         GetBlobCall call(c.sec);
         return d.GetBlob(Ctx(), call, br, 0);
       }},
      {"FetchBlob", kNoAccess,
       [&](database& d, auto& c) {
         FetchBlobCall call(c.sec);
         return d.FetchBlob(Ctx(), call, br, 0);
       }},
      {"PinBlob", kNotImpl, [&](database& d, auto& c) { return d.PinBlob(Ctx(), c, br); }},
      {"UnpinBlob", kNotImpl, [&](database& d, auto& c) { return d.UnpinBlob(Ctx(), c, br); }},
      {"KeepBlob", kNotImpl, [&](database& d, auto& c) { return d.KeepBlob(Ctx(), c, br, 1); }},
      {"ListSyncgroups", kNoAccess,
       [&](database& d, auto& c) { return errOf(d.ListSyncgroups(Ctx(), c)); }},
      {"CreateSyncgroup", kNoAccess,
       [&](database& d, auto& c) { return d.CreateSyncgroup(Ctx(), c, sg, {}, {}); }},
      {"JoinSyncgroup", kNoAccess,
       [&](database& d, auto& c) { return errOf(d.JoinSyncgroup(Ctx(), c, "peer", {}, sg, {})); }},
      {"LeaveSyncgroup", kNotImpl,
       [&](database& d, auto& c) { return d.LeaveSyncgroup(Ctx(), c, sg); }},
      {"DestroySyncgroup", kNotImpl,
       [&](database& d, auto& c) { return d.DestroySyncgroup(Ctx(), c, sg); }},
      {"EjectFromSyncgroup", kNotImpl,
       [&](database& d, auto& c) { return d.EjectFromSyncgroup(Ctx(), c, sg, "m"); }},
      {"GetSyncgroupSpec", kNoAccess,
       [&](database& d, auto& c) { return errOf(d.GetSyncgroupSpec(Ctx(), c, sg)); }},
      {"SetSyncgroupSpec", yerror::ErrBadArg.ID,
       [&](database& d, auto& c) { return d.SetSyncgroupSpec(Ctx(), c, sg, {}, ""); }},
      {"GetSyncgroupMembers", kNoAccess,
       [&](database& d, auto& c) { return errOf(d.GetSyncgroupMembers(Ctx(), c, sg)); }},
      // The schema and resolver methods on an absent database.
      {"GetSchemaMetadata", "", nullptr},
      {"SetSchemaMetadata", "", nullptr},
      {"StartConflictResolver", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<base::Error(database&, const testing::ServerCall&)> run = c.run;
    if (c.name == "GetSchemaMetadata") {
      run = [](database& d, auto& call) { return errOf(d.GetSchemaMetadata(Ctx(), call)); };
    } else if (c.name == "SetSchemaMetadata") {
      run = [](database& d, auto& call) { return d.SetSchemaMetadata(Ctx(), call, {}); };
    } else if (c.name == "StartConflictResolver") {
      run = [](database& d, auto& call) {
        ResolverCall rc(call.sec);
        return d.StartConflictResolver(Ctx(), rc);
      };
    }
    ExpectErr(run(*absent_, Local("Admin")), yerror::ErrNoExist.ID, "svc,missing");
    if (!c.run) continue;
    for (const char* tag : {"Read", "Write"}) {
      base::Error err = run(*db_, Alice(tag));
      if (c.onExisting.empty()) {
        EXPECT_FALSE(err) << err.ToString();
      } else {
        ExpectErr(err, c.onExisting, "");
      }
    }
  }
}

TEST_F(ForwardTest, SchemaMetadata) {
  ExpectErr(db_->GetSchemaMetadata(Ctx(), Local("Read")).error(), yerror::ErrNoExist.ID,
            "Schema does not exist for the db");
  ExpectErr(db_->GetSchemaMetadataInternal(Ctx()).error(), yerror::ErrNoExist.ID, "");

  tsapi::SchemaMetadata md;
  md.Version = 7;
  md.Policy.Rules.resize(2);
  md.Policy.Rules[0].CollectionId = {"svc", "c"};
  md.Policy.Rules[1].KeyPrefix = "p";
  ASSERT_FALSE(db_->SetSchemaMetadata(Ctx(), Local("Write"), md));
  EXPECT_EQ(*db_->GetSchemaMetadata(Ctx(), Local("Read")), md);
  EXPECT_EQ(*db_->GetSchemaMetadataInternal(Ctx()), md);

  // A lower version still replaces it, as a whole.
  tsapi::SchemaMetadata lower;
  lower.Version = 1;
  ASSERT_FALSE(db_->SetSchemaMetadata(Ctx(), Local("Write"), lower));
  EXPECT_EQ(*db_->GetSchemaMetadata(Ctx(), Local("Read")), lower);

  // The database's permissions guard both; the permissions stay as they were.
  auto before = db_->GetPermissions(Ctx(), Local("Admin"));
  ExpectErr(db_->SetSchemaMetadata(Ctx(), Alice("Write"), md), yerror::ErrNoAccess.ID, "");
  ExpectErr(db_->GetSchemaMetadata(Ctx(), Alice("Read")).error(), yerror::ErrNoAccess.ID, "");
  EXPECT_EQ(*db_->GetSchemaMetadata(Ctx(), Local("Read")), lower);
  EXPECT_EQ(*db_->GetPermissions(Ctx(), Local("Admin")), *before);

  // Metadata given at creation is there from the start.
  auto other = std::make_shared<database>(svc_.get(), tsapi::Id{"svc", "withmd"});
  ASSERT_FALSE(other->Create(Ctx(), Local("Write"), md, DbPerms()));
  EXPECT_EQ(*svc_->openDb({"svc", "withmd"})->GetSchemaMetadata(Ctx(), Local("Read")), md);
}

// A resolver call registered on its own thread until its context ends.
struct Resolver {
  Resolver(std::shared_ptr<database> d, const testing::ServerCall& as) : call(as.sec) {
    std::tie(ctx, cancel) = y42::context::WithCancel(Ctx());
    thread = std::thread([this, d] { err = d->StartConflictResolver(ctx, call); });
  }
  // Ends the call and waits for the method to return.
  base::Error End() {
    cancel();
    thread.join();
    return err;
  }
  ResolverCall call;
  y42::context::Ptr ctx;
  y42::context::CancelFunc cancel;
  std::thread thread;
  base::Error err;
};

// Waits until the database holds a resolver stream other than prev (the
// method registers on its thread).
std::shared_ptr<interfaces::CrStream> awaitStream(
    database& d, const std::shared_ptr<interfaces::CrStream>& prev) {
  for (;;) {
    std::shared_ptr<interfaces::CrStream> s = d.CrConnectionStream();
    if (s != nullptr && s != prev) return s;
    std::this_thread::yield();
  }
}

TEST_F(ForwardTest, ConflictResolverRegistration) {
  EXPECT_EQ(db_->CrConnectionStream(), nullptr);
  Resolver first(db_, Local("Write"));
  auto firstStream = awaitStream(*db_, nullptr);

  // A second, overlapping call replaces the first; the first's end leaves
  // the second registered, and closes the first's stream only.
  Resolver second(db_, Local("Write"));
  auto secondStream = awaitStream(*db_, firstStream);
  ASSERT_FALSE(first.End());
  EXPECT_EQ(db_->CrConnectionStream(), secondStream);
  ExpectErr(firstStream->Send(Ctx(), tsapi::ConflictInfo{}), interfaces::ErrBrokenCrConnection.ID,
            "");
  EXPECT_FALSE(secondStream->Send(Ctx(), tsapi::ConflictInfo{}));
  ASSERT_FALSE(second.End());
  EXPECT_EQ(db_->CrConnectionStream(), nullptr);

  // A reset by the sync engine, then the call's end: nothing registered.
  Resolver third(db_, Local("Write"));
  awaitStream(*db_, nullptr);
  db_->ResetCrConnectionStream();
  ASSERT_FALSE(third.End());
  EXPECT_EQ(db_->CrConnectionStream(), nullptr);
}

// A resolver call whose reads wait for the call's end, as a server stream's
// reads wait on the call's context, and then fail.
class BlockingResolverCall final
    : public Call<tsapi::ConflictManagerStartConflictResolverServerCall>,
      public y42::rpc::Sender<tsapi::ConflictInfo>,
      public y42::rpc::Receiver<tsapi::ResolutionInfo> {
 public:
  BlockingResolverCall(const testing::ServerCall& as, base::SignalPtr end)
      : Call(as.sec), end_(std::move(end)) {}
  y42::rpc::Sender<tsapi::ConflictInfo>& SendStream() override { return *this; }
  y42::rpc::Receiver<tsapi::ResolutionInfo>& RecvStream() override { return *this; }
  base::Error Send(const tsapi::ConflictInfo&) override { return {}; }
  bool Advance() override {
    reading->Close();
    end_->Wait();
    err_ = base::NewError("call ended");
    return false;
  }
  const tsapi::ResolutionInfo& Value() const override { return none_; }
  // A reader asks for the error last.
  base::Error Err() const override {
    readDone->Close();
    return err_;
  }

  const base::SignalPtr reading = base::NewSignal();   // a read has started
  const base::SignalPtr readDone = base::NewSignal();  // and is over

 private:
  const base::SignalPtr end_;
  tsapi::ResolutionInfo none_;
  base::Error err_;
};

// The call ends while the sync engine reads from it: the method returns
// only once the read is over, the read fails, and later use of the holder
// fails without reaching the freed call.
TEST_F(ForwardTest, ConflictResolverEndWaitsForReads) {
  auto [ctx, cancel] = y42::context::WithCancel(Ctx());
  auto call = std::make_unique<BlockingResolverCall>(Local("Write"), y42::context::Done(ctx));
  base::Error methodErr;
  bool readOverAtReturn = false;
  std::thread method([&, ctx = ctx] {
    methodErr = db_->StartConflictResolver(ctx, *call);
    readOverAtReturn = call->readDone->Closed();
  });
  std::shared_ptr<interfaces::CrStream> stream = awaitStream(*db_, nullptr);

  tsapi::ResolutionInfo ri;
  base::Error readErr;
  std::thread reader([&] { readErr = stream->Recv(Ctx(), &ri); });
  call->reading->Wait();
  cancel();
  method.join();
  call.reset();
  reader.join();
  ASSERT_FALSE(methodErr);
  EXPECT_TRUE(readOverAtReturn);
  EXPECT_TRUE(readErr);
  EXPECT_NE(readErr, base::EndOfStream());

  ExpectErr(stream->Recv(Ctx(), &ri), interfaces::ErrBrokenCrConnection.ID, "");
  ExpectErr(stream->Send(Ctx(), tsapi::ConflictInfo{}), interfaces::ErrBrokenCrConnection.ID, "");
}

// A caller without Write on the database is refused and never registered.
TEST_F(ForwardTest, ConflictResolverNeedsTheRight) {
  ASSERT_FALSE(db_->SetPermissions(Ctx(), Local("Admin"), AlicePerms({"Read"}), ""));
  // Ended before it starts, so that a missing check shows as a success.
  auto [ctx, cancel] = y42::context::WithCancel(Ctx());
  cancel();
  ResolverCall call(Alice("Write").sec);
  ExpectErr(db_->StartConflictResolver(ctx, call), yerror::ErrNoAccess.ID, "");
  EXPECT_EQ(db_->CrConnectionStream(), nullptr);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server
