// The peer-to-peer Sync interface over loopback tcp: client stubs in this
// process call a stand-in peer served under "%%sync" by the service's own
// dispatcher, and the service's own engine, which answers the methods it
// does not offer with NotImplemented.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/rpc/server.h"
#include "x/ref/services/tidestore/server/dispatcher.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/ysync/peer_link.h"
#include "y42/naming/naming.h"
#include "y42/runtime.h"
#include "y42/services/tidestore/service.h"
#include "y42/ydlroot/signature/signature.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::e2e {
namespace {

namespace context = ::y42::context;
namespace lsec = ::x::ref::lib::security;
namespace rpcimpl = ::x::ref::runtime::internal::rpc;
namespace yerror = ::y42::yerror;
namespace ifc = ::x::ref::services::tidestore::server::interfaces;
namespace tsapi = ::y42::services::tidestore;
namespace ysync = ::x::ref::services::tidestore::ysync;

// A peer that answers from what it is sent, so that each argument and
// stream item is seen to cross the wire.
class peerSync final : public ifc::SyncServerMethods {
 public:
  // The reply is built from the arguments so a caller can check both: OrigTs echoes SendTs, and
  // NumHops is the length of the initiator's name, so "abcd" gives 4. The suffix is kept for
  // TakeLastSuffix, which lets a test see under which name the dispatcher passed the call on.
  base::Result<ifc::TimeResp> GetTime(const context::Ptr&, const y42::rpc::ServerCall& call,
                                      const ifc::TimeReq& req,
                                      const std::string& initiator) override {
    ifc::TimeResp r;
    r.OrigTs = req.SendTs;
    r.NumHops = static_cast<uint16_t>(initiator.size());
    // Handlers run on the server's threads while the test thread reads lastSuffix_, so both sides
    // take mu_.
    std::lock_guard<std::mutex> l(mu_);
    lastSuffix_ = call.Suffix();
    return r;
  }
  // As many knowledge items as the request names syncgroups, then the
  // final result.
  base::Result<ifc::DeltaFinalResp> GetDeltas(const context::Ptr& ctx,
                                              ifc::SyncGetDeltasServerCall& call,
                                              const ifc::DeltaReq& req,
                                              const std::string&) override {
    // The request is a union. Get yields null when it holds another alternative, and such a
    // request is refused before anything is streamed.
    const auto* data = req.Get<ifc::DeltaReqData>();
    if (data == nullptr) return yerror::New(yerror::ErrBadArg, ctx, "want data");
    uint64_t i = 0;
    for (const ifc::GroupId& sg : data->Value.SgIds) {
      // Items inside braces are evaluated left to right, so ++i takes effect before 10 * i is
      // computed. The first group gets {1, 10}, the second {2, 20} and the third {3, 30}, which
      // shows both the count and the order of the items at the receiver.
      ifc::Knowledge k{{sg, ifc::GenVector{{++i, 10 * i}}}};
      // A failed send ends the call with that error, and no final result is returned.
      if (base::Error err = call.SendStream().Send(ifc::DeltaRespGvs{k})) return err;
    }
    ifc::DeltaFinalResp fin;
    // One fixed entry under "g", whatever the request held. It travels as the call's result and
    // not on the stream, so a test can tell the two apart.
    fin.SgPriorities[ifc::GroupId("g")] =
        ifc::SgPriority{.DevType = 2, .Distance = 1.5f, .ServerTime = base::Time()};
    return fin;
  }
  base::Result<std::string> PublishSyncgroup(const context::Ptr&, const y42::rpc::ServerCall&,
                                             const std::string& publisher, const ifc::Syncgroup&,
                                             const std::string&, const ifc::GenVector&) override {
    return "at " + publisher;
  }
  base::Result<std::tuple<ifc::Syncgroup, std::string, ifc::GenVector>> JoinSyncgroupAtAdmin(
      const context::Ptr&, const y42::rpc::ServerCall&, const tsapi::Id&, const tsapi::Id&,
      const std::string&, const tsapi::SyncgroupMemberInfo&) override {
    return std::make_tuple(ifc::Syncgroup{}, std::string(), ifc::GenVector{});
  }
  // The size of the reference stands in for a blob size, so the answer depends on the argument
  // received.
  base::Result<std::tuple<int64_t, ifc::Signpost>> HaveBlob(const context::Ptr&,
                                                            const y42::rpc::ServerCall&,
                                                            const tsapi::BlobRef& br) override {
    return std::make_tuple(static_cast<int64_t>(br.size()), ifc::Signpost{});
  }
  base::Result<ifc::BlobSharesBySyncgroup> FetchBlob(const context::Ptr&,
                                                     ifc::SyncFetchBlobServerCall&,
                                                     const tsapi::BlobRef&,
                                                     const ifc::SgPriorities&) override {
    return ifc::BlobSharesBySyncgroup{};
  }
  base::Result<ifc::BlobSharesBySyncgroup> FetchBlobRecipe(const context::Ptr&,
                                                           ifc::SyncFetchBlobRecipeServerCall&,
                                                           const tsapi::BlobRef&,
                                                           const std::string&,
                                                           const ifc::SgPriorities&) override {
    return ifc::BlobSharesBySyncgroup{};
  }
  // One chunk back for each hash received, until the caller's side ends.
  base::Error FetchChunks(const context::Ptr&, ifc::SyncFetchChunksServerCall& call) override {
    // Advance blocks until a hash arrives or the caller closes its side. Each chunk is sent before
    // the next hash is read, so a caller may wait for its answer before sending more.
    while (call.RecvStream().Advance()) {
      std::string hash(call.RecvStream().Value().Hash.begin(),
                       call.RecvStream().Value().Hash.end());
      std::string data = "data of " + hash;
      ifc::ChunkData chunk;
      chunk.Data.assign(data.begin(), data.end());
      if (base::Error err = call.SendStream().Send(chunk)) return err;
    }
    // Advance returns false both at a normal end and on a broken stream. Err tells them apart: it
    // is empty after a normal end, so the call then succeeds.
    return call.RecvStream().Err();
  }
  base::Error RequestTakeBlob(const context::Ptr&, const y42::rpc::ServerCall&,
                              const tsapi::BlobRef&, const std::string&,
                              const ifc::BlobSharesBySyncgroup&) override {
    return base::Error();
  }
  base::Result<std::tuple<std::string, bool>> AcceptedBlobOwnership(
      const context::Ptr&, const y42::rpc::ServerCall&, const tsapi::BlobRef&,
      const std::string& callerName, const ifc::BlobSharesBySyncgroup&) override {
    return std::make_tuple(callerName, true);
  }

  // The suffix of the last GetTime call; TakeLastSuffix clears it.
  std::string TakeLastSuffix() {
    std::lock_guard<std::mutex> l(mu_);
    // Reading and clearing happen under one lock. A later empty result therefore means that no
    // GetTime call has arrived since the last take.
    return std::exchange(lastSuffix_, "");
  }

 private:
  std::mutex mu_;
  std::string lastSuffix_;  // guarded by mu_
};

// A tcp relay on loopback in front of a server that can go silent: frozen,
// it moves no byte either way and closes nothing, as a link cut somewhere
// on the path would. Close ends every connection through it.
class silentRelay {
 public:
  // target: "127.0.0.1:port".
  explicit silentRelay(const std::string& target) {
    auto colon = target.rfind(':');
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    inet_pton(AF_INET, target.substr(0, colon).c_str(), &target_.sin_addr);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one at bind. getsockname then writes the
    // chosen port back into a, from which address_ is built.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The steps depend on each other from left to right, and the first failure returns with
    // address_ empty and no thread started.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last, because the thread reads listen_ and target_ without a lock. Both must have
    // their final values by now.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The threads use this object's members and must be joined before those go away. Destroying a
  // std::thread that is still joinable would also end the process.
  ~silentRelay() { Close(); }

  // Where to dial; empty when the relay could not listen.
  const std::string& Address() const { return address_; }
  // There is no way back from frozen. No notify is needed, as the change can only make a pump
  // wait, never release one. A chunk that a pump has already cleared for writing may still get
  // through.
  void Freeze() {
    std::lock_guard<std::mutex> l(mu_);
    frozen_ = true;
  }
  // Safe to call twice: the second call, such as the destructor's after an explicit Close, finds
  // closed_ set and returns. It must not be called from a relay thread, since it joins them.
  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
      // Shutting the sockets down wakes pumps blocked in read or write. The descriptors stay open
      // for now, so their numbers cannot be reused while a thread still holds them.
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    // Makes the blocked accept return with an error, which ends acceptLoop.
    shutdown(listen_, SHUT_RDWR);
    // Wakes pumps that hold back a chunk because of Freeze. They see closed_ and leave; without
    // this the joins below would never return.
    cv_.notify_all();
    // The acceptor is joined first because it is the thread that adds to pumps_ and fds_. Once it
    // has ended, both can be walked without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    // Closing comes after every pump has been joined, when no thread can touch these descriptors
    // any more.
    for (int fd : fds_) close(fd);
    close(listen_);
  }

 private:
  // Runs on acceptor_. Each accepted connection gets its own connection to the target and two
  // pumps, one for each direction.
  void acceptLoop() {
    for (;;) {
      int in = accept(listen_, nullptr, nullptr);
      if (in < 0) return;
      int out = socket(AF_INET, SOCK_STREAM, 0);
      std::lock_guard<std::mutex> l(mu_);
      // Both sockets are recorded before closed_ is checked. If Close set the flag between accept
      // and the lock, they are still in fds_ when it closes the descriptors after joining this
      // thread.
      fds_.push_back(in);
      fds_.push_back(out);
      if (closed_) return;
      if (connect(out, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) continue;
      pumps_.emplace_back([this, in, out] { pump(in, out); });
      pumps_.emplace_back([this, in, out] { pump(out, in); });
    }
  }
  // Bytes from one socket to the other until either ends; once frozen, what
  // arrives is held back until Close.
  void pump(int from, int to) {
    char buf[4096];
    for (;;) {
      // Read without the lock, as it may block for as long as the connection is idle, and Freeze
      // and Close need mu_ meanwhile.
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      std::unique_lock<std::mutex> l(mu_);
      // The chunk just read stays in buf while frozen, so neither side sees data or an end. As
      // nothing clears frozen_, only closed_ ends this wait once it has begun, and the chunk is
      // then dropped.
      cv_.wait(l, [this] { return !frozen_ || closed_; });
      if (closed_) break;
      // The write may block when the receiver is slow, so the lock is released first. Otherwise
      // Freeze, Close and the other pumps would be stuck behind it.
      l.unlock();
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    // Only the sending half is shut, which passes the end of the stream on while the pump for the
    // other direction can go on working.
    shutdown(to, SHUT_WR);
  }

  // Set in the constructor before the acceptor starts and not changed afterwards, so it needs no
  // lock.
  sockaddr_in target_{};
  int listen_ = -1;
  std::string address_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool frozen_ = false;             // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::vector<int> fds_;            // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_ until acceptor_ ends
  // Joinable only if the constructor managed to listen, which is why Close asks first.
  std::thread acceptor_;
};

// Each test gets two servers over one service: store_ with the real engine and peerServer_ with
// peer_ under "%%sync". Calls go out through ctx_, which carries a client principal separate from
// the servers' own. TearDown undoes what SetUp did, in an order that matters.
class SyncEndToEndTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp at once and leaves the later members empty. TearDown still
  // runs then, so it checks most of them before use.
  void SetUp() override {
    StartModules();
    ASSERT_FALSE(dir_.path.empty());
    std::tie(root_, shutdown_) = context::RootContext();
    std::shared_ptr<y42::security::Principal> serverP = lsec::NewPrincipal().value();
    // "server" is the name the peer presents to callers. The peerLink tests pass {"server"} as the
    // names to accept, so the two must agree.
    ASSERT_FALSE(lsec::InitDefaultBlessings(*serverP, "server"));
    auto [sstack, closeServerClient] = WithCallStack(root_, serverP);
    closeServerClient_ = closeServerClient;
    // The service with its own engine under "%%sync"...
    base::Error err = store_.Start(sstack, dir_.path + "/store", me_);
    ASSERT_FALSE(err) << err.ToString();
    // ...and the same service with the stand-in peer there.
    rpcimpl::NewServerResult r = rpcimpl::WithNewDispatchingServer(
        store_.ctx, "", std::make_shared<dispatcher>(store_.svc, peer_), nullptr, {});
    ASSERT_FALSE(r.err) << r.err.ToString();
    peerServer_ = r.server;
    // Guards the index below, and the same index in the silent connection test.
    ASSERT_FALSE(peerServer_->Status().Endpoints.empty());
    peerName_ = peerServer_->Status().Endpoints[0].Name();

    // The client has a principal of its own, made from the server's, so calls on ctx_ are not made
    // as the server itself.
    std::shared_ptr<y42::security::Principal> p = NewClientOf(*serverP);
    ASSERT_NE(p, nullptr);
    std::tie(ctx_, closeClient_) = WithCallStack(root_, p);
  }

  // The client goes first, then the servers. peerServer_ was started on store_.ctx and is not
  // stopped separately here, so waiting for it must follow store_.stop. The store is closed after
  // that wait, because the peer's dispatcher uses store_.svc until the server is done.
  void TearDown() override {
    if (closeClient_) closeClient_();
    if (store_.stop) store_.stop();
    if (peerServer_) peerServer_->Closed()->Wait();
    store_.Close();
    if (closeServerClient_) closeServerClient_();
    if (shutdown_) shutdown_();
  }

  ifc::SyncClientStub peer(const std::string& suffix) {
    return ifc::SyncClientStub(y42::GetClient(ctx_), y42::naming::Join(peerName_, suffix));
  }

  const std::string me_ = std::string("server:") + kClientExtension;
  tempDir dir_;
  context::Ptr root_;
  context::CancelFunc shutdown_;
  std::function<void()> closeServerClient_;
  servedStore store_;
  // Shared between the dispatcher, which calls it, and the test, which reads back the suffix it
  // saw.
  const std::shared_ptr<peerSync> peer_ = std::make_shared<peerSync>();
  std::shared_ptr<y42::rpc::Server> peerServer_;
  std::string peerName_;
  context::Ptr ctx_;
  std::function<void()> closeClient_;
};

TEST_F(SyncEndToEndTest, OnlyTheSyncElementReachesTheEngine) {
  ifc::TimeReq req{base::FromUnix(1700000000, 7)};
  for (const char* suffix : {"%%sync", "%%sync/x", "%%sync/x/y"}) {
    SCOPED_TRACE(suffix);
    base::Result<ifc::TimeResp> t = peer(suffix).GetTime(ctx_, req, "abcd");
    ASSERT_TRUE(t.ok()) << t.error().ToString();
    EXPECT_EQ(t->OrigTs, req.SendTs);
    EXPECT_EQ(t->NumHops, 4);
    // The whole suffix is handed on, "%%sync" included. Taking it also clears it for the next
    // round and for the final check.
    EXPECT_EQ(peer_->TakeLastSuffix(), suffix);
  }
  // A name element that only begins like it is a database name, and not a
  // valid one.
  base::Result<ifc::TimeResp> t = peer("%%syncx").GetTime(ctx_, req, "abcd");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(yerror::IDOf(t.error()), tsapi::ErrInvalidName.ID) << t.error().ToString();
  EXPECT_EQ(peer_->TakeLastSuffix(), "");
}

TEST_F(SyncEndToEndTest, GetDeltasStreamsThenFinishes) {
  ifc::DataDeltaReq data;
  data.DbId = {me_, "db"};
  data.SgIds = {ifc::GroupId("a"), ifc::GroupId("b"), ifc::GroupId("c")};
  // Success here only means the call was opened. Errors from the method itself show up on the
  // stream or in Finish.
  auto call = peer("%%sync").GetDeltas(ctx_, ifc::DeltaReqData{data}, "me");
  ASSERT_TRUE(call.ok()) << call.error().ToString();
  std::vector<ifc::Knowledge> got;
  // The stream is read to its end before Finish is called, and Err then tells a normal end from a
  // failure.
  while ((*call)->RecvStream().Advance()) {
    const auto* gvs = (*call)->RecvStream().Value().Get<ifc::DeltaRespGvs>();
    ASSERT_NE(gvs, nullptr);
    got.push_back(gvs->Value);
  }
  EXPECT_FALSE((*call)->RecvStream().Err()) << (*call)->RecvStream().Err().ToString();
  ifc::DeltaFinalResp fin;
  // Finish decodes the result into fin through the reflected value, so fin has to outlive the
  // call.
  base::Error err = (*call)->Finish({y42::ydl::ReflectValue::Of(fin)});
  ASSERT_FALSE(err) << err.ToString();
  // Three groups in the request give three items, in request order, with the numbers that peerSync
  // counts up.
  EXPECT_EQ(got, (std::vector<ifc::Knowledge>{{{ifc::GroupId("a"), ifc::GenVector{{1, 10}}}},
                                              {{ifc::GroupId("b"), ifc::GenVector{{2, 20}}}},
                                              {{ifc::GroupId("c"), ifc::GenVector{{3, 30}}}}}));
  ASSERT_EQ(fin.SgPriorities.size(), 1u);
  EXPECT_EQ(fin.SgPriorities.begin()->first, ifc::GroupId("g"));
  EXPECT_EQ(fin.SgPriorities.begin()->second.DevType, 2);
  // 1.5 has an exact binary form, so plain equality is enough after the trip over the wire.
  EXPECT_EQ(fin.SgPriorities.begin()->second.Distance, 1.5f);
}

// The initiator's call only rides on a connection already held, and only
// to a server that presents the peer's names.
TEST_F(SyncEndToEndTest, InitiatorCallNeedsAHeldConnectionAndThePeersNames) {
  ifc::DataDeltaReq data;
  data.DbId = {me_, "db"};
  data.SgIds = {ifc::GroupId("a")};
  const std::string name = y42::naming::Join(peerName_, "%%sync");
  std::shared_ptr<ysync::peerLink> link = ysync::newRpcPeerLink("me");
  // Nothing has dialled the peer from ctx_ yet. The name is right, so the missing connection is
  // what makes this fail.
  EXPECT_FALSE(link->openDeltas(ctx_, name, ifc::DeltaReqData{data}, {"server"}).ok());

  // An ordinary stub call does dial, and it leaves a connection behind that the link can use from
  // here on.
  ASSERT_TRUE(peer("%%sync").GetTime(ctx_, ifc::TimeReq{}, "me").ok());
  // The connection is held now, so the name "other", which the server does not present, is the one
  // thing that differs from the successful call below.
  EXPECT_FALSE(link->openDeltas(ctx_, name, ifc::DeltaReqData{data}, {"other"}).ok());
  auto st = link->openDeltas(ctx_, name, ifc::DeltaReqData{data}, {"server"});
  ASSERT_TRUE(st.ok()) << st.error().ToString();
  ASSERT_TRUE((*st)->Advance()) << (*st)->Err().ToString();
  const auto* gvs = (*st)->Value().Get<ifc::DeltaRespGvs>();
  ASSERT_NE(gvs, nullptr);
  EXPECT_EQ(gvs->Value, (ifc::Knowledge{{ifc::GroupId("a"), ifc::GenVector{{1, 10}}}}));
  // One group in the request means one item. The next Advance reports the end, and an empty Err
  // shows that the end was normal.
  EXPECT_FALSE((*st)->Advance());
  EXPECT_FALSE((*st)->Err());
  base::Result<ifc::DeltaFinalResp> fin = (*st)->Finish();
  ASSERT_TRUE(fin.ok()) << fin.error().ToString();
  EXPECT_EQ(fin->SgPriorities.size(), 1u);
}

// The clock exchange rides on the held connection too; when that connection
// goes silent (the peer cut off mid-call), the call ends at the channel
// time-out instead of holding the syncer for as long as the connection
// lives.
TEST_F(SyncEndToEndTest, TheClockCallEndsWhenItsConnectionGoesSilent) {
  y42::naming::Endpoint ep = peerServer_->Status().Endpoints[0];
  // Only the address in the copied endpoint is replaced, so the client still looks for the same
  // server but its bytes pass through the relay.
  silentRelay relay(ep.Address);
  ASSERT_FALSE(relay.Address().empty());
  ep.Address = relay.Address();
  const std::string name = y42::naming::Join(ep.Name(), "%%sync");
  std::shared_ptr<ysync::peerLink> link = ysync::newRpcPeerLink("me");
  base::Result<ifc::TimeResp> held = link->getTime(ctx_, name, {}, {"server"});
  ASSERT_FALSE(held.ok()) << "no connection is held yet";
  ASSERT_TRUE(ifc::SyncClientStub(y42::GetClient(ctx_), name).GetTime(ctx_, {}, "me").ok());
  // The same call succeeds before the freeze, so the later failure can be put down to the silence
  // and not to the name or the relay.
  held = link->getTime(ctx_, name, {}, {"server"});
  ASSERT_TRUE(held.ok()) << held.error().ToString();

  relay.Freeze();
  // std::launch::async forces a thread of its own. A deferred call would not start until get, and
  // wait_for could not measure it.
  std::future<base::Result<ifc::TimeResp>> silent =
      std::async(std::launch::async, [&] { return link->getTime(ctx_, name, {}, {"server"}); });
  // Ten times the time-out: the connection's own lasts half an hour.
  const bool ended = silent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Closed before the assertion, which may leave the test early. The future's destructor waits for
  // the call to finish, and breaking the connection lets a call that is still stuck come back.
  relay.Close();
  ASSERT_TRUE(ended) << "the clock call still waits on a silent connection";
  EXPECT_FALSE(silent.get().ok());
}

TEST_F(SyncEndToEndTest, FetchChunksStreamsBothWays) {
  auto call = peer("%%sync").FetchChunks(ctx_);
  ASSERT_TRUE(call.ok()) << call.error().ToString();
  // Each chunk comes back before the next hash goes out.
  for (std::string hash : {"h1", "h2", "h3"}) {
    ifc::ChunkHash h;
    h.Hash.assign(hash.begin(), hash.end());
    ASSERT_FALSE((*call)->SendStream().Send(h));
    ASSERT_TRUE((*call)->RecvStream().Advance()) << (*call)->RecvStream().Err().ToString();
    const ifc::ChunkData& chunk = (*call)->RecvStream().Value();
    EXPECT_EQ(std::string(chunk.Data.begin(), chunk.Data.end()), "data of " + hash);
  }
  // Ends the loop in the peer's FetchChunks, which then returns. Without it both sides would wait
  // in Advance, each for the other.
  ASSERT_FALSE((*call)->CloseSend());
  EXPECT_FALSE((*call)->RecvStream().Advance());
  EXPECT_FALSE((*call)->RecvStream().Err());
  EXPECT_FALSE((*call)->Finish());
}

TEST_F(SyncEndToEndTest, TheEngineDoesNotOfferThreeBlobMethods) {
  ifc::SyncClientStub engine(y42::GetClient(ctx_), y42::naming::Join(store_.Name(), "%%sync"));
  const tsapi::BlobRef br("blob");
  auto recipe = engine.FetchBlobRecipe(ctx_, br, "me", {});
  ASSERT_TRUE(recipe.ok()) << recipe.error().ToString();
  // Opening the streaming call succeeds even for a method the engine does not offer. The stream is
  // simply empty, and the error arrives with Finish.
  EXPECT_FALSE((*recipe)->RecvStream().Advance());
  ifc::BlobSharesBySyncgroup shares;
  EXPECT_EQ(yerror::IDOf((*recipe)->Finish({y42::ydl::ReflectValue::Of(shares)})),
            yerror::ErrNotImplemented.ID);

  auto chunks = engine.FetchChunks(ctx_);
  ASSERT_TRUE(chunks.ok()) << chunks.error().ToString();
  EXPECT_FALSE((*chunks)->RecvStream().Advance());
  EXPECT_EQ(yerror::IDOf((*chunks)->Finish()), yerror::ErrNotImplemented.ID);

  // Not a streaming call, so the error comes straight back from the call itself.
  EXPECT_EQ(yerror::IDOf(engine.RequestTakeBlob(ctx_, br, "me", {})), yerror::ErrNotImplemented.ID);
}

TEST_F(SyncEndToEndTest, SignatureCarriesTheAccessTags) {
  std::vector<y42::ydlroot::signature::Interface> ifaces;
  // The signature is fetched by method name through the generic client, with ifaces filled in
  // through its reflected value.
  base::Error err =
      y42::GetClient(ctx_)->Call(ctx_, y42::naming::Join(peerName_, "%%sync"), "__Signature", {},
                                 {y42::ydl::ReflectValue::Of(ifaces)}, {});
  ASSERT_FALSE(err) << err.ToString();
  ASSERT_FALSE(ifaces.empty());
  const y42::ydlroot::signature::Interface& sync = ifaces[0];
  EXPECT_EQ(sync.PkgPath + "." + sync.Name, "yx/x/ref/services/tidestore/server/interfaces.Sync");
  std::vector<std::string> tagged;
  for (const auto& m : sync.Methods) {
    std::string tags;
    for (const auto& t : m.Tags) {
      // Tags travel as any values.
      y42::ydl::Value tag = t.Kind() == y42::ydl::Kind::kAny ? t.Elem() : t;
      // Several tags would be joined by commas, as in "Read,Write". A method without tags keeps an
      // empty string, so GetTime ends up as "GetTime:".
      tags += (tags.empty() ? "" : ",") + tag.RawString();
    }
    tagged.push_back(m.Name + ":" + tags);
  }
  // In the order the signature lists them: by name.
  EXPECT_EQ(tagged, (std::vector<std::string>{"AcceptedBlobOwnership:", "FetchBlob:",
                                              "FetchBlobRecipe:", "FetchChunks:", "GetDeltas:Read",
                                              "GetTime:", "HaveBlob:", "JoinSyncgroupAtAdmin:Read",
                                              "PublishSyncgroup:Write", "RequestTakeBlob:"}));
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::e2e
