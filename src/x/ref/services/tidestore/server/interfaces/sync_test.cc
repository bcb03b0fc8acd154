/*
 * Checks the Sync interface from two sides. The first test reads the description built from the
 * method list and compares it with a table written out by hand. The second calls the server stub
 * over echoSync, whose answers are derived from its arguments, so an argument that is dropped or
 * swapped on the way shows up in the result. No network is involved: the stub is called directly
 * with a null context and a NullCall.
 */
#include "x/ref/services/tidestore/server/interfaces/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/rpc/rpc_testutil.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::interfaces {
namespace {

namespace rpc = ::y42::rpc;
namespace ydl = ::y42::ydl;

// Pins what the interface says about itself: its name, package path and doc, and for each method
// the order, tag and argument names. A deliberate change to the method list in sync.h must be
// repeated in the table here.
TEST(SyncInterface, Description) {
  Init();
  // Describing the interface calls none of its methods, so the stub needs no implementation behind
  // it.
  auto stub = SyncServer(nullptr);
  std::vector<rpc::InterfaceDesc> ds = stub->Describe__();
  ASSERT_EQ(ds.size(), 1u);
  const rpc::InterfaceDesc& d = ds[0];
  EXPECT_EQ(d.Name, "Sync");
  EXPECT_EQ(d.PkgPath, "yx/x/ref/services/tidestore/server/interfaces");
  EXPECT_EQ(d.Doc, "// Sync defines methods for data exchange between Tidestores.");
  EXPECT_TRUE(d.Embeds.empty());
  // One row per method, in the order of the list in sync.h. An outs of {""} means one result
  // without a name, whereas {} means no result at all, as for RequestTakeBlob.
  struct Want {
    std::string name, tag;  // tag: "" for none
    std::vector<std::string> ins, outs;
  } want[] = {
      {"GetTime", "", {"req", "initiator"}, {""}},
      {"GetDeltas", "Read", {"req", "initiator"}, {""}},
      {"PublishSyncgroup", "Write", {"publisher", "sg", "version", "genvec"}, {""}},
      {"JoinSyncgroupAtAdmin",
       "Read",
       {"dbId", "sgId", "joinerName", "myInfo"},
       {"sg", "version", "genvec"}},
      {"HaveBlob", "", {"br"}, {"size", "signpost"}},
      {"FetchBlob", "", {"br", "mySgPriorities"}, {"shares"}},
      {"FetchBlobRecipe", "", {"br", "callerName", "mySgPriorities"}, {"shares"}},
      {"FetchChunks", "", {}, {}},
      {"RequestTakeBlob", "", {"br", "callerName", "shares"}, {}},
      {"AcceptedBlobOwnership", "", {"br", "callerName", "shares"}, {"serverName", "keepingBlob"}},
  };
  // Fatal on a mismatch, because the loop indexes want by the position in d.Methods and would run
  // past its end if the description had more methods.
  ASSERT_EQ(d.Methods.size(), std::size(want));
  const ydl::Type* tagType = ydl::TypeOf<access::Tag>();
  for (size_t i = 0; i < d.Methods.size(); ++i) {
    const rpc::MethodDesc& m = d.Methods[i];
    // Names the method in a failure message, since the checks below are the same on every pass.
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(m.Name, want[i].name);
    EXPECT_FALSE(m.Doc.empty());
    if (want[i].tag.empty()) {
      EXPECT_TRUE(m.Tags.empty());
    } else {
      ASSERT_EQ(m.Tags.size(), 1u);
      // Both the type and the text are compared, so a plain string "Read" that is not an
      // access::Tag would fail.
      EXPECT_EQ(m.Tags[0].Type(), tagType);
      EXPECT_EQ(m.Tags[0].RawString(), want[i].tag);
    }
    // Comparing whole vectors checks the number and order of the arguments along with their names.
    std::vector<std::string> ins, outs;
    for (const auto& a : m.InArgs) ins.push_back(a.Name);
    for (const auto& a : m.OutArgs) outs.push_back(a.Name);
    EXPECT_EQ(ins, want[i].ins);
    EXPECT_EQ(outs, want[i].outs);
  }
}

// An implementation that answers from what it is given, so that a stub's
// forwarding shows.
class echoSync final : public SyncServerMethods {
 public:
  // Both inputs leave a mark in the reply: the request's send time comes back as OrigTs and the
  // length of initiator as NumHops, so "abc" gives 3.
  base::Result<TimeResp> GetTime(const y42::context::Ptr&, const rpc::ServerCall&,
                                 const TimeReq& req, const std::string& initiator) override {
    TimeResp r;
    r.OrigTs = req.SendTs;
    r.NumHops = static_cast<uint16_t>(initiator.size());
    return r;
  }
  base::Result<DeltaFinalResp> GetDeltas(const y42::context::Ptr&, SyncGetDeltasServerCall&,
                                         const DeltaReq&, const std::string&) override {
    return DeltaFinalResp{};
  }
  base::Result<std::string> PublishSyncgroup(const y42::context::Ptr&, const rpc::ServerCall&,
                                             const std::string& publisher, const Syncgroup&,
                                             const std::string&, const GenVector&) override {
    return "at " + publisher;
  }
  // Returns sgId and joinerName but not dbId; as dbId has the same type as sgId, a stub that
  // swapped the two would return the wrong Id.
  base::Result<std::tuple<Syncgroup, std::string, GenVector>> JoinSyncgroupAtAdmin(
      const y42::context::Ptr&, const rpc::ServerCall&, const tsapi::Id&, const tsapi::Id& sgId,
      const std::string& joinerName, const tsapi::SyncgroupMemberInfo&) override {
    Syncgroup sg;
    sg.Id = sgId;
    return std::make_tuple(sg, joinerName, GenVector{{1, 2}});
  }
  // The length of the blob reference stands in for a size, so "1234" gives 4.
  base::Result<std::tuple<int64_t, Signpost>> HaveBlob(const y42::context::Ptr&,
                                                       const rpc::ServerCall&,
                                                       const tsapi::BlobRef& br) override {
    return std::make_tuple(static_cast<int64_t>(br.size()), Signpost{});
  }
  base::Result<BlobSharesBySyncgroup> FetchBlob(const y42::context::Ptr&, SyncFetchBlobServerCall&,
                                                const tsapi::BlobRef&,
                                                const SgPriorities&) override {
    return BlobSharesBySyncgroup{};
  }
  base::Result<BlobSharesBySyncgroup> FetchBlobRecipe(const y42::context::Ptr& ctx,
                                                      SyncFetchBlobRecipeServerCall&,
                                                      const tsapi::BlobRef&, const std::string&,
                                                      const SgPriorities&) override {
    return y42::yerror::NewErrNotImplemented(ctx);
  }
  base::Error FetchChunks(const y42::context::Ptr& ctx, SyncFetchChunksServerCall&) override {
    return y42::yerror::NewErrNotImplemented(ctx);
  }
  // Always fails, which lets the test see that an error passes through the stub as well as a
  // result does.
  base::Error RequestTakeBlob(const y42::context::Ptr& ctx, const rpc::ServerCall&,
                              const tsapi::BlobRef&, const std::string&,
                              const BlobSharesBySyncgroup&) override {
    return y42::yerror::NewErrNotImplemented(ctx);
  }
  // The bool depends on shares, so a stub that lost the map would turn true into false.
  base::Result<std::tuple<std::string, bool>> AcceptedBlobOwnership(
      const y42::context::Ptr&, const rpc::ServerCall&, const tsapi::BlobRef&,
      const std::string& callerName, const BlobSharesBySyncgroup& shares) override {
    return std::make_tuple(callerName, !shares.empty());
  }
};

// Covers the return shapes the method list can give: a single value, a tuple and a bare error.
// Each expected value can be worked out from the arguments of the same call.
TEST(SyncInterface, StubForwardsUnchanged) {
  Init();
  auto stub = SyncServer(std::make_shared<echoSync>());
  rpc::testing::NullCall<rpc::ServerCall> call;
  TimeReq req{base::FromUnix(1700000000, 1)};
  base::Result<TimeResp> t = stub->GetTime(nullptr, call, req, "abc");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->OrigTs, req.SendTs);
  EXPECT_EQ(t->NumHops, 3);
  EXPECT_EQ(*stub->PublishSyncgroup(nullptr, call, "p", {}, "", {}), "at p");
  auto joined = stub->JoinSyncgroupAtAdmin(nullptr, call, {}, {"b", "sg"}, "j", {});
  ASSERT_TRUE(joined.ok());
  // The database id passed in is empty, so only the syncgroup id can produce this value.
  EXPECT_EQ(std::get<0>(*joined).Id, (tsapi::Id{"b", "sg"}));
  EXPECT_EQ(std::get<1>(*joined), "j");
  EXPECT_EQ(std::get<2>(*joined), (GenVector{{1, 2}}));
  EXPECT_EQ(std::get<0>(*stub->HaveBlob(nullptr, call, tsapi::BlobRef("1234"))), 4);
  auto accepted =
      stub->AcceptedBlobOwnership(nullptr, call, tsapi::BlobRef("b"), "c", {{GroupId("g"), 1}});
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(*accepted, std::make_tuple(std::string("c"), true));
  // Compares error IDs, which identify the kind of error whatever its message or parameters.
  EXPECT_EQ(y42::yerror::IDOf(stub->RequestTakeBlob(nullptr, call, tsapi::BlobRef("b"), "c", {})),
            y42::yerror::ErrNotImplemented.ID);
  // echoSync supplies no globber of its own, and the stub reports that as null.
  EXPECT_EQ(stub->Globber(), nullptr);
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::interfaces
