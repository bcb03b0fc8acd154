// Blobs moving between engines in one process: the fetching store's search
// and copy, the holder's answers, and the ownership shares that move with
// a copy. Peers are reached through an RPC client that hands each call to
// the named engine's server method (or to a scripted holder) on a thread of
// its own, the byte blocks crossing over a channel.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/services/tidestore/server/interfaces/sync.h"
#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/ysync/blob.h"
#include "x/ref/services/tidestore/ysync/engine.h"
#include "x/ref/services/tidestore/ysync/fake_service_testutil.h"
#include "x/ref/services/tidestore/ysync/initiator_testutil.h"
#include "x/ref/services/tidestore/ysync/signpost.h"
#include "x/ref/services/tidestore/ysync/sync_database.h"
#include "y42/context/context.h"
#include "y42/naming/naming.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/runtime.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::ysync {
namespace {

namespace ifc = server::interfaces;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using testing::Ctx;
using testing::instance;
using testing::ReaderCall;
using y42::ydl::Bytes;

const tsapi::Id kSg{"root:app", "sg"};
const tsapi::Id kCollection{"root:app", "c"};

// A served call whose caller is the reader or the outsider.
template <typename Base>
class servedCall : public y42::rpc::testing::NullCall<Base> {
 public:
  explicit servedCall(bool reader) : sec_(ReaderCall(reader)) {}
  std::shared_ptr<const y42::security::Call> Security() const override { return sec_; }

 private:
  std::shared_ptr<const y42::security::Call> sec_;
};

// The holder's side of one FetchBlob: its blocks go to the client through
// ch, until the client is gone.
class fetchServed final : public servedCall<ifc::SyncFetchBlobServerCall>,
                          public y42::rpc::Sender<Bytes> {
 public:
  explicit fetchServed(bool reader) : servedCall(reader) {}
  y42::rpc::Sender<Bytes>& SendStream() override { return *this; }
  // ch.Send turns false once the channel is closed, which Recv does on cancellation and join does
  // at the end. That error is how an engine or a script learns that it may stop streaming.
  base::Error Send(const Bytes& b) override {
    return ch.Send(b) ? base::Error() : base::NewError("client gone");
  }
  // With four blocks waiting, a further Send blocks until the client takes one or the channel is
  // closed, so the holder can run only a little ahead of the fetching store.
  base::Chan<Bytes> ch{4};
};

using holderScript = std::function<base::Error(const y42::context::Ptr&, y42::rpc::Sender<Bytes>&)>;

// One peer as the client reaches it: a real engine, or a scripted holder
// that announces a size and streams what its script sends.
struct peerEnd {
  // Decides the mode: when set, calls go to this engine's server methods, and announced, hint and
  // script are not looked at. The pointer is borrowed, so the engine must outlive its entry in
  // loopClient::peers.
  syncService* s = nullptr;
  // The default of -1 is the answer of a peer that lacks the blob;
  // NegativeAnswersTeachAFewLocations builds its peers on it.
  int64_t announced = -1;
  ifc::Signpost hint;  // a scripted negative answer's signpost
  holderScript script;
  bool callerIsReader = true;  // how the fetching store appears to it
};

peerEnd scripted(int64_t announced, holderScript script) {
  peerEnd p;
  p.announced = announced;
  p.script = std::move(script);
  return p;
}

// Blocks of n bytes of c, the last one shorter.
base::Error sendBytes(y42::rpc::Sender<Bytes>& out, int64_t n, char c) {
  // The loop stops at the first failed send. For 20000 the blocks are 8192, 8192 and 3616 bytes;
  // for 0 nothing is sent and the result is success.
  while (n > 0) {
    Bytes b;
    b.assign(std::string(static_cast<size_t>(std::min<int64_t>(n, 8192)), c));
    n -= static_cast<int64_t>(b.size());
    if (base::Error err = out.Send(b)) return err;
  }
  return base::Error();
}

// The constructor starts the holder's method on a task; Recv takes its blocks from the channel,
// and Finish waits for the task and hands out its result. err_ and shares_ need no lock: the task
// writes them, and the client reads them only after the join.
class loopCall final : public y42::rpc::ClientCall {
 public:
  // p is kept by reference for as long as the task runs, so its entry in loopClient::peers must
  // not be erased or replaced before the call is joined.
  loopCall(y42::context::Ptr ctx, peerEnd& p, tsapi::BlobRef br, ifc::SgPriorities prios)
      : ctx_(std::move(ctx)), served_(std::make_shared<fetchServed>(p.callerIsReader)) {
    task_ = base::Go("loop.FetchBlob", [this, &p, br = std::move(br), prios = std::move(prios)] {
      if (p.s != nullptr) {
        auto r = p.s->FetchBlob(ctx_, *served_, br, prios);
        if (r.ok()) {
          shares_ = *r;
        } else {
          err_ = r.error();
        }
      } else if (br.empty()) {
        // An empty ref is the probe that precedes the copy. It must not reach the script, which
        // would otherwise stream, or in the silent holder's case wait, before the real fetch had
        // begun.
        err_ = yerror::ErrNoAccess.New(ctx_, "probe");
      } else {
        err_ = p.script(ctx_, *served_);
      }
      // Ends the stream: Recv hands out what is still buffered and then reports the end. A failed
      // method looks the same there; its error comes out only in Finish.
      served_->ch.Close();
    });
  }
  ~loopCall() override { join(); }

  base::Error Recv(y42::ydl::ReflectValue item) override {
    std::optional<Bytes> got;
    bool cancelled = false;
    base::Select()
        .Recv(served_->ch, [&](std::optional<Bytes> b) { got = std::move(b); })
        .OnSignal(y42::context::Done(ctx_), [&] { cancelled = true; })
        .Run();
    if (cancelled) {
      // Makes the holder's next Send fail, so that it does not stay blocked on a full channel that
      // nobody reads.
      served_->ch.Close();
      return yerror::ErrCanceled.New(ctx_);
    }
    if (!got) return base::EndOfStream();
    *item.As<Bytes>() = std::move(*got);
    return base::Error();
  }
  base::Error Send(y42::ydl::ReflectValue) override { return base::NewError("no send stream"); }
  base::Error CloseSend() override { return base::Error(); }
  // join closes the channel first, so calling this before the end of the stream cuts the holder
  // short, and its failed Send may then be the error returned. On failure results is left
  // untouched.
  base::Error Finish(std::vector<y42::ydl::ReflectValue> results) override {
    join();
    if (err_) return err_;
    if (!results.empty()) *results[0].As<ifc::BlobSharesBySyncgroup>() = shares_;
    return base::Error();
  }
  std::pair<std::vector<std::string>, y42::security::Blessings> RemoteBlessings() const override {
    return {{"root:holder"}, {}};
  }
  std::shared_ptr<const y42::security::Call> Security() const override { return nullptr; }

 private:
  // Closing before joining frees a holder stuck in Send. Both Finish and the destructor come here,
  // and the task closes the channel too, so the channel has to accept a repeated Close; joinable()
  // keeps the second pass from joining twice.
  void join() {
    served_->ch.Close();
    if (task_.joinable()) task_.Join();
  }
  y42::context::Ptr ctx_;
  std::shared_ptr<fetchServed> served_;
  base::Task task_;
  base::Error err_;
  ifc::BlobSharesBySyncgroup shares_;
};

// Routes "<mount table>/<peer>/%%sync" to peers[<peer>].
class loopClient final : public y42::rpc::Client {
 public:
  std::map<std::string, peerEnd> peers;
  std::map<std::string, int> calls;  // by method

  base::Error Call(const y42::context::Ptr& ctx, const std::string& name, const std::string& method,
                   std::vector<y42::ydl::ReflectValue> in, std::vector<y42::ydl::ReflectValue> out,
                   const y42::rpc::CallOpts&) override {
    ++calls[method];
    peerEnd* p = find(name);
    if (p == nullptr) return yerror::ErrNoExist.New(ctx, name);
    const auto& br = *in[0].As<tsapi::BlobRef>();
    if (method == "HaveBlob") {
      int64_t size = p->announced;
      ifc::Signpost sp = p->hint;
      if (p->s != nullptr) {
        servedCall<y42::rpc::ServerCall> call(p->callerIsReader);
        auto r = p->s->HaveBlob(ctx, call, br);
        if (!r.ok()) return r.error();
        std::tie(size, sp) = *r;
      }
      *out[0].As<int64_t>() = size;
      *out[1].As<ifc::Signpost>() = sp;
      return base::Error();
    }
    if (method == "AcceptedBlobOwnership" && p->s != nullptr) {
      servedCall<y42::rpc::ServerCall> call(p->callerIsReader);
      auto r = p->s->AcceptedBlobOwnership(ctx, call, br, *in[1].As<std::string>(),
                                           *in[2].As<ifc::BlobSharesBySyncgroup>());
      if (!r.ok()) return r.error();
      std::tie(*out[0].As<std::string>(), *out[1].As<bool>()) = *r;
      return base::Error();
    }
    return yerror::ErrNotImplemented.New(ctx);
  }
  // Succeeds as soon as the task is started, so what goes wrong in the holder's method is not seen
  // here but in Finish.
  base::Result<std::shared_ptr<y42::rpc::ClientCall>> StartCall(
      const y42::context::Ptr& ctx, const std::string& name, const std::string& method,
      std::vector<y42::ydl::ReflectValue> args, const y42::rpc::CallOpts&) override {
    ++calls[method];
    peerEnd* p = find(name);
    if (p == nullptr || method != "FetchBlob") return yerror::ErrNoExist.New(ctx, name);
    return std::shared_ptr<y42::rpc::ClientCall>(std::make_shared<loopCall>(
        ctx, *p, *args[0].As<tsapi::BlobRef>(), *args[1].As<ifc::SgPriorities>()));
  }
  void Close() override {}
  base::SignalPtr Closed() const override { return nullptr; }
  base::Result<std::shared_ptr<y42::flow::PinnedConn>> PinConnection(
      const y42::context::Ptr&, const std::string&, const y42::rpc::CallOpts&) override {
    return base::NewError("not pinned");
  }

 private:
  peerEnd* find(const std::string& name) {
    const std::string suffix = "/%%sync";
    // The size test comes first because the subtraction is unsigned: for a shorter name it would
    // wrap, and substr would throw.
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
      return nullptr;
    }
    std::string rest = name.substr(0, name.size() - suffix.size());
    // For "/mt/b/%%sync" rest is "/mt/b" and the key is "b". Without a slash rfind gives npos, and
    // npos + 1 is 0, so the whole of rest is the key.
    auto it = peers.find(rest.substr(rest.rfind('/') + 1));
    return it == peers.end() ? nullptr : &it->second;
  }
};

using FetchCall = servedCall<tsapi::BlobManagerFetchBlobServerCall>;

// Keeps what is sent on a public call's stream.
template <typename T, typename Base>
class keepCall final : public y42::rpc::testing::NullCall<Base>, public y42::rpc::Sender<T> {
 public:
  y42::rpc::Sender<T>& SendStream() override { return *this; }
  base::Error Send(const T& item) override {
    sent.push_back(item);
    return base::Error();
  }
  std::vector<T> sent;
};
using statusCall = keepCall<tsapi::BlobFetchStatus, tsapi::BlobManagerFetchBlobServerCall>;
using dataCall = keepCall<Bytes, tsapi::BlobManagerGetBlobServerCall>;

// Two or more engines sharing the syncgroup kSg (readers: root:reader); the
// fetching stores reach the others through the loop client.
class BlobFetchTest : public ::testing::Test {
 protected:
  // Of the contexts used here only ctx_ carries the loop client; tests that call a server method
  // directly pass the plain Ctx(). One gid_ serves for both engines, so addSharedSyncgroup has to
  // return the same id for kSg each time.
  void SetUp() override {
    client_ = std::make_shared<loopClient>();
    ctx_ = y42::WithClient(Ctx(), client_);
    for (instance* in : {&a_, &b_}) {
      gid_ = testing::addSharedSyncgroup(*in, kSg, {kCollection}, testing::ReaderPerms(),
                                         {a_.s->name(), b_.s->name()});
    }
    client_->peers[a_.s->name()].s = a_.s.get();
    client_->peers[b_.s->name()].s = b_.s.get();
  }

  localblobstore::BlobStore& bst(instance& in) { return *in.s->BlobStore(); }

  // The engine's member view: each peer, with its blob device type in kSg,
  // reachable through "/mt".
  void knows(instance& in, const std::map<std::string, uint8_t>& peers) {
    // Hands over a whole new map, so a test has to name all the peers it needs in one call. Device
    // type 0 stands for a server and 1 for another device, as the ownership cases use them.
    memberMap m;
    for (const auto& [peer, devType] : peers) {
      m[peer].db2sg[in.dbId][gid_] = tsapi::SyncgroupMemberInfo{0, devType};
      m[peer].mtTables = {"/mt"};
    }
    in.s->allMembers().reset(std::move(m), base::Now().Add(3600 * base::Second));
  }

  // With equal device types the smaller distance ranks higher: 5 for the holder and 1 for the
  // fetcher lets FetcherAboveTheHolderTakesShares expect a share to move.
  void priority(instance& in, int32_t devType, float distance) {
    localblobstore::PerSyncgroup psg;
    psg.Priority.DevType = devType;
    psg.Priority.Distance = distance;
    ASSERT_FALSE(bst(in).SetPerSyncgroup(Ctx(), gid_, psg));
  }

  // A commits a blob of n bytes and a row of kSg that refers to it; the
  // holder gets its first shares, and each of the others learns the row
  // from A, as sync applies it.
  tsapi::BlobRef commitOnA(int64_t n, std::vector<instance*> learners) {
    auto w = bst(a_).NewBlobWriter(Ctx(), "");
    EXPECT_TRUE(w.ok());
    std::string data(static_cast<size_t>(n), '\0');
    // Content that varies with the position, 0, 221, 187, 153 and so on, so that a read from the
    // wrong offset differs. It repeats every 2048 bytes, and the 10000 that the tests read from is
    // no multiple of that.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    source_ = data;
    for (size_t off = 0; off < data.size(); off += 8192) {
      localblobstore::BlockOrFile b;
      b.Block = data.substr(off, 8192);
      EXPECT_FALSE((*w)->AppendBytes({b}));
    }
    EXPECT_FALSE((*w)->Close());
    tsapi::BlobRef br((*w)->Name());
    // A comes first, as the row's creator, which gives it the two shares that the ownership tests
    // count down from. The learners only come to know where the blob is; its bytes stay on A.
    addRow(a_, a_.s->name(), true, br);
    for (instance* in : learners) addRow(*in, a_.s->name(), false, br);
    return br;
  }

  // Feeds one row value holding br through processBlobRefs, as if it had come from peer. The
  // engine takes peer as a place to find the blob, so the tests pass "h" to steer a fetch to a
  // scripted holder.
  void addRow(instance& in, const std::string& peer, bool creator, const tsapi::BlobRef& br) {
    y42::yom::RawBytes v;
    base::Result<std::string> enc = y42::yom::Encode(y42::ydl::ValueOf(br));
    ASSERT_TRUE(enc.ok());
    ASSERT_FALSE(y42::yom::Decode(*enc, &v));
    ifc::LogRecMetadata md;
    md.Id = a_.s->id();
    // The literal is split because a hex escape takes in all the hex digits that follow it:
    // "\xfec" would be read as one escape, too large for a char. In "c\xferow" the r is no hex
    // digit and ends the escape.
    md.ObjId = std::string("r\xfe") + "c\xferow";
    sgPrefixes prefixes = {{"c", {gid_}}};
    blobRefEnv env{bst(in), in.s->allMembers(), in.s->name()};
    ASSERT_FALSE(processBlobRefs(Ctx(), env, in.dbId, peer, creator, prefixes,
                                 creator ? sgPrefixes{} : prefixes, md, &v));
  }

  std::shared_ptr<syncDatabase> facade(instance& in) {
    auto db = in.svc->Database(Ctx(), nullptr, in.dbId);
    EXPECT_TRUE(db.ok());
    return NewSyncDatabase(*db, in.s);
  }

  // Asks the local store directly. Reading through the facade could start a fetch and so change
  // what is being checked.
  bool holds(instance& in, const tsapi::BlobRef& br) {
    auto r = bst(in).NewBlobReader(Ctx(), br);
    if (r.ok()) (*r)->Close().IgnoreError();
    return r.ok();
  }

  // A group may be missing from the result, so callers test count before they index.
  ifc::BlobSharesBySyncgroup shares(instance& in, const tsapi::BlobRef& br) {
    localblobstore::BlobMetadata md;
    EXPECT_FALSE(bst(in).GetBlobMetadata(Ctx(), br, &md));
    return md.OwnerShares;
  }

  // Goes through the facade, so a blob that the engine does not hold is fetched first.
  std::string read(instance& in, const tsapi::BlobRef& br, int64_t offset) {
    dataCall call;
    EXPECT_FALSE(facade(in)->GetBlob(ctx_, call, br, offset));
    std::string all;
    for (const Bytes& b : call.sent) all.append(b.data(), b.size());
    return all;
  }

  instance a_, b_;
  GroupId gid_;
  std::shared_ptr<loopClient> client_;
  y42::context::Ptr ctx_;
  std::string source_;
};

TEST_F(BlobFetchTest, FetchReportsProgressAndCopiesTheBlob) {
  const int64_t n = 1 << 20;
  knows(b_, {{a_.s->name(), 1}});
  knows(a_, {{b_.s->name(), 1}});
  tsapi::BlobRef br = commitOnA(n, {&b_});
  ASSERT_FALSE(holds(b_, br));

  statusCall status;
  ASSERT_FALSE(facade(b_)->FetchBlob(ctx_, status, br, 0));
  // Pending, Locating, at least one Fetching, and Done; the indexing below depends on it.
  ASSERT_GE(status.sent.size(), 4u);
  EXPECT_EQ(status.sent[0].State, tsapi::BlobFetchState::Pending);
  EXPECT_EQ(status.sent[1].State, tsapi::BlobFetchState::Locating);
  EXPECT_EQ(status.sent.back().State, tsapi::BlobFetchState::Done);
  // Starts below 0 so that a first report of 0 bytes still counts as progress. The last report
  // before Done must have reached n.
  int64_t last = -1;
  for (size_t i = 2; i + 1 < status.sent.size(); ++i) {
    const tsapi::BlobFetchStatus& st = status.sent[i];
    EXPECT_EQ(st.State, tsapi::BlobFetchState::Fetching);
    EXPECT_EQ(st.Total, n);
    EXPECT_GT(st.Received, last);
    last = st.Received;
  }
  EXPECT_EQ(last, n);

  EXPECT_EQ(read(b_, br, 0), source_);
  EXPECT_EQ(read(b_, br, 10000), source_.substr(10000));
  // Once held, the blob is read here: no peer is asked again.
  EXPECT_EQ(client_->calls["FetchBlob"], 2);  // the probe of the names, then the copy
}

TEST_F(BlobFetchTest, GetBlobOfABlobHeldElsewhereSendsFromTheOffset) {
  knows(b_, {{a_.s->name(), 1}});
  tsapi::BlobRef br = commitOnA(20000, {&b_});
  // The fetch must store the whole blob although the caller asked from 10000: the next read
  // expects the first 10000 bytes as well.
  EXPECT_EQ(read(b_, br, 10000), source_.substr(10000));
  EXPECT_EQ(read(b_, br, 0), source_);  // now from the local copy
}

TEST_F(BlobFetchTest, OutsiderLearnsNothingOfTheBlob) {
  tsapi::BlobRef br = commitOnA(100, {});
  servedCall<y42::rpc::ServerCall> reader(true), outsider(false);
  auto have = a_.s->HaveBlob(Ctx(), reader, br);
  ASSERT_TRUE(have.ok());
  EXPECT_EQ(std::get<0>(*have), 100);
  ExpectErr(a_.s->HaveBlob(Ctx(), outsider, br).error(), yerror::ErrNoAccess.ID, "");
  fetchServed fetch(false);
  ExpectErr(a_.s->FetchBlob(Ctx(), fetch, br, {}).error(), yerror::ErrNoAccess.ID, "");
  // An open, empty channel would make Recv wait; a closed one lets it return empty at once.
  fetch.ch.Close();
  EXPECT_FALSE(fetch.ch.Recv());  // nothing was sent

  // A blob that no syncgroup shares is shown to nobody.
  auto w = bst(a_).NewBlobWriter(Ctx(), "");
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Close());
  ExpectErr(a_.s->HaveBlob(Ctx(), reader, tsapi::BlobRef((*w)->Name())).error(),
            yerror::ErrNoAccess.ID, "");
}

// A holder whose stream disagrees with the size it announced, or breaks:
// the fetch fails and leaves no partial blob.
TEST_F(BlobFetchTest, HolderThatBreaksItsAnnouncementFailsTheFetch) {
  // Against the 20000 bytes announced, 30000 goes over in the third block, at 24576, and 10000
  // ends after the second. want is a part of the error's text.
  struct Case {
    std::string name;
    holderScript script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"more bytes", [](const auto&, auto& out) { return sendBytes(out, 30000, 'x'); },
       "more bytes than announced"},
      {"fewer bytes", [](const auto&, auto& out) { return sendBytes(out, 10000, 'x'); },
       "fewer bytes than announced"},
      {"broken stream",
       [](const auto&, auto& out) -> base::Error {
         if (base::Error err = sendBytes(out, 8192, 'x')) return err;
         return base::NewError("holder went away");
       },
       "holder went away"},
  };
  knows(b_, {{"h", 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh blob for each case, so nothing left by an earlier one counts. A only supplies a real
    // ref: B knows h alone, and the blocks come from the script.
    tsapi::BlobRef br = commitOnA(20000, {});
    addRow(b_, "h", false, br);
    client_->peers["h"] = scripted(20000, c.script);
    statusCall status;
    base::Error err = facade(b_)->FetchBlob(ctx_, status, br, 0);
    ASSERT_TRUE(err);
    EXPECT_NE(err.ToString().find(c.want), std::string::npos) << err.ToString();
    EXPECT_NE(status.sent.back().State, tsapi::BlobFetchState::Done);
    EXPECT_FALSE(holds(b_, br));
  }
}

TEST_F(BlobFetchTest, SilentHolderOrCloseEndsTheFetch) {
  knows(b_, {{"h", 1}});
  auto started = base::NewSignal();
  // started is captured by value, so this script keeps its own signal even when the variable is
  // given a new one below.
  client_->peers["h"] = scripted(20000, [started](const y42::context::Ptr& ctx, auto& out) {
    if (base::Error err = sendBytes(out, 8192, 'x')) return err;
    started->Close();
    // The fetch has to cancel its call's context on either way out, or this wait never ends and
    // loopCall's join hangs with it.
    y42::context::Done(ctx)->Wait();
    return yerror::ErrCanceled.New(ctx);
  });

  // Without a block for the idle time-out.
  b_.s->blobs().setIdleTimeout(100 * base::Millisecond);
  tsapi::BlobRef br = commitOnA(20000, {});
  addRow(b_, "h", false, br);
  statusCall status;
  // One block does arrive, so the time-out must also work in mid-stream.
  ExpectErr(facade(b_)->FetchBlob(ctx_, status, br, 0), yerror::ErrTimeout.ID, "no block");
  EXPECT_FALSE(holds(b_, br));

  // At close, however long the time-out.
  b_.s->blobs().setIdleTimeout(3600 * base::Second);
  tsapi::BlobRef br2 = commitOnA(20000, {});
  addRow(b_, "h", false, br2);
  base::Error fetchErr;
  // The first signal is closed already and would let the wait below through at once, so the second
  // round needs a new one, and a new script to hold it.
  started = base::NewSignal();
  client_->peers["h"].script = [started](const y42::context::Ptr& ctx, auto& out) {
    if (base::Error err = sendBytes(out, 8192, 'x')) return err;
    started->Close();
    y42::context::Done(ctx)->Wait();
    return yerror::ErrCanceled.New(ctx);
  };
  std::shared_ptr<syncDatabase> fb = facade(b_);
  base::Task t = base::Go("fetch", [&] {
    statusCall st;
    fetchErr = fb->FetchBlob(ctx_, st, br2, 0);
  });
  // Makes sure that Close meets a fetch in mid-stream instead of one that has not begun.
  started->Wait();
  // Has to end the fetch itself: with an idle time-out of an hour nothing else would do so within
  // the test.
  Close(*b_.s);
  t.Join();
  ExpectErr(fetchErr, yerror::ErrBadState.ID, "sync is closed");
}

// The callers are readers, so that a refusal of access cannot hide the expected error. Sends fail
// and the input is empty, as the methods are to answer without using a stream.
TEST_F(BlobFetchTest, ChunkedTransferIsNotImplemented) {
  servedCall<y42::rpc::ServerCall> plain(true);
  EXPECT_EQ(yerror::IDOf(a_.s->RequestTakeBlob(Ctx(), plain, "b", "p", {})),
            yerror::ErrNotImplemented.ID);
  class recipeCall final : public servedCall<ifc::SyncFetchBlobRecipeServerCall>,
                           public y42::rpc::Sender<ifc::ChunkHash> {
   public:
    recipeCall() : servedCall(true) {}
    y42::rpc::Sender<ifc::ChunkHash>& SendStream() override { return *this; }
    base::Error Send(const ifc::ChunkHash&) override { return base::NewError("unused"); }
  } recipe;
  EXPECT_EQ(yerror::IDOf(a_.s->FetchBlobRecipe(Ctx(), recipe, "b", "p", {}).error()),
            yerror::ErrNotImplemented.ID);
  class chunksCall final : public servedCall<ifc::SyncFetchChunksServerCall>,
                           public y42::rpc::Sender<ifc::ChunkData>,
                           public y42::rpc::Receiver<ifc::ChunkHash> {
   public:
    chunksCall() : servedCall(true) {}
    y42::rpc::Sender<ifc::ChunkData>& SendStream() override { return *this; }
    y42::rpc::Receiver<ifc::ChunkHash>& RecvStream() override { return *this; }
    base::Error Send(const ifc::ChunkData&) override { return base::NewError("unused"); }
    bool Advance() override { return false; }
    const ifc::ChunkHash& Value() const override { return hash_; }
    base::Error Err() const override { return base::Error(); }

   private:
    ifc::ChunkHash hash_;
  } chunks;
  EXPECT_EQ(yerror::IDOf(a_.s->FetchChunks(Ctx(), chunks)), yerror::ErrNotImplemented.ID);
}

// A peer's negative answer brings locations to try, at most four of them,
// and none of its syncgroups; four candidates are asked in all.
TEST_F(BlobFetchTest, NegativeAnswersTeachAFewLocations) {
  std::map<std::string, uint8_t> members = {{"h", 1}};
  ifc::Signpost hint;
  for (const char* p : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
    hint.Locations[p] = peerLocationData(false, false);
    members[p] = 1;
  }
  hint.SgIds = {GroupId("elsewhere")};
  // p1 to p6 are members with a route, so it is the limit on candidates that ends the search and
  // not a lack of peers to ask.
  knows(b_, members);
  client_->peers["h"].hint = hint;
  for (const char* p : {"p1", "p2", "p3", "p4", "p5", "p6"}) client_->peers[p] = peerEnd{};
  tsapi::BlobRef br = commitOnA(100, {});
  ifc::Signpost known;
  known.Locations["h"] = peerLocationData(false, false);
  known.SgIds = {gid_};
  ASSERT_FALSE(bst(b_).SetSignpost(Ctx(), br, known));

  dataCall call;
  ExpectErr(facade(b_)->GetBlob(ctx_, call, br, 0), yerror::ErrInternal.ID, "blob not found");
  // h first, then three of the peers it named.
  EXPECT_EQ(client_->calls["HaveBlob"], 4);
  ifc::Signpost sp;
  ASSERT_FALSE(bst(b_).GetSignpost(Ctx(), br, &sp));
  EXPECT_EQ(sp.SgIds, (sgSet{gid_}));
  EXPECT_LE(sp.Locations.size(), maxLocationsInSignpost);
}

// The holder gives shares up only as offered at the end of a fetch, to the
// names that fetched, once, within blobOfferTTL; a caller that is no server
// of the syncgroup takes one share at most.
TEST_F(BlobFetchTest, OwnershipOfferAndAcceptance) {
  // offered and age describe the offer planted at the holder, accepted what the caller claims, and
  // times how often it claims. The holder begins with 2 shares: 1 offered and 2 claimed leaves 1;
  // 2 offered and 5 claimed by a non-server takes 1 and leaves 1; 2 offered and 2 claimed by a
  // server leaves 0.
  struct Case {
    std::string name;
    std::optional<int32_t> offered;  // to the reader
    base::Duration age;              // of the offer
    bool byReader;
    bool callerIsServer;
    int32_t accepted;
    int times;
    int32_t wantHeld;  // of 2
    bool wantKeeping;
    std::string wantErr = {};  // identifier
    std::vector<std::string> offeredTo = {"root:reader"};
  };
  const base::Duration fresh;
  const std::vector<Case> cases = {
      {"no offer", std::nullopt, fresh, true, true, 2, 1, 2, true},
      {"offer of one taken", 1, fresh, true, false, 1, 1, 1, true},
      {"claim above the offer", 1, fresh, true, true, 2, 1, 1, true},
      {"non-server claims many", 2, fresh, true, false, 5, 1, 1, true},
      {"server takes all", 2, fresh, true, true, 2, 1, 0, false},
      {"other names than offered", 1, fresh, true, false, 1, 1, 2, true, "", {"root:other"}},
      // Whatever name it claims, a caller that reads none of the
      // syncgroups takes none of their shares.
      {"non-reader claims a server's shares",
       2,
       fresh,
       false,
       true,
       2,
       1,
       2,
       true,
       yerror::ErrNoAccess.ID,
       {"root:other"}},
      {"offer counts once", 1, fresh, true, false, 1, 2, 1, true},
      {"stale offer", 1, 61 * base::Second, true, false, 1, 1, 2, true},
  };
  const std::string caller = b_.s->name();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tsapi::BlobRef br = commitOnA(100, {});
    // The holder judges whether the caller is a server from its own member view, which is
    // therefore set anew for each case.
    knows(a_, {{caller, static_cast<uint8_t>(c.callerIsServer ? 0 : 1)}});
    if (c.offered) {
      // Planted directly and dated back by age, so the stale case needs no sleep; its 61 seconds
      // must lie beyond blobOfferTTL.
      a_.s->blobs().addOffer(br, c.offeredTo, {{gid_, *c.offered}}, base::Now().Add(-c.age));
    }
    std::tuple<std::string, bool> got;
    for (int i = 0; i < c.times; ++i) {
      servedCall<y42::rpc::ServerCall> call(c.byReader);
      auto r = a_.s->AcceptedBlobOwnership(Ctx(), call, br, caller, {{gid_, c.accepted}});
      ASSERT_EQ(yerror::IDOf(r.ok() ? base::Error() : r.error()), c.wantErr);
      if (r.ok()) got = *r;
    }
    if (c.wantErr.empty()) {
      EXPECT_EQ(std::get<0>(got), a_.s->name());
      EXPECT_EQ(std::get<1>(got), c.wantKeeping);
    }
    ifc::BlobSharesBySyncgroup held = shares(a_, br);
    EXPECT_EQ(held.count(gid_) ? held[gid_] : 0, c.wantHeld);
    ifc::Signpost sp;
    ASSERT_FALSE(bst(a_).GetSignpost(Ctx(), br, &sp));
    // The holder that gave its last share points to the caller.
    EXPECT_EQ(sp.Locations.count(caller), c.wantKeeping ? 0u : 1u);
    if (!c.wantKeeping) {
      // In these cases only a server's claim empties the holder, so the location it leaves behind
      // must be marked as a server.
      EXPECT_TRUE(sp.Locations[caller].IsServer);
    }
  }
}

// The shares move with a copy: a fetcher that ranks above the holder takes
// one, or, as a server, all of them, after which the holder points to it.
TEST_F(BlobFetchTest, FetcherAboveTheHolderTakesShares) {
  struct Case {
    std::string name;
    int32_t fetcherDevType;
    int32_t wantTaken;
    bool holderKeeps;
  };
  const std::vector<Case> cases = {
      {"device", 1, 1, true},
      {"server", 0, 2, false},
  };
  priority(a_, 1, 5.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, so its shares and signpost begin empty; a_ serves both cases,
    // with a new blob each time.
    instance fetcher;
    testing::addSharedSyncgroup(fetcher, kSg, {kCollection}, testing::ReaderPerms(),
                                {a_.s->name(), fetcher.s->name()});
    client_->peers[fetcher.s->name()].s = fetcher.s.get();
    knows(fetcher, {{a_.s->name(), 1}});
    knows(a_, {{fetcher.s->name(), static_cast<uint8_t>(c.fetcherDevType)}});
    priority(fetcher, c.fetcherDevType, 1.0f);
    tsapi::BlobRef br = commitOnA(5000, {&fetcher});

    statusCall status;
    ASSERT_FALSE(facade(fetcher)->FetchBlob(ctx_, status, br, 0));
    EXPECT_EQ(shares(fetcher, br), (ifc::BlobSharesBySyncgroup{{gid_, c.wantTaken}}));
    ifc::BlobSharesBySyncgroup left = shares(a_, br);
    // Shares are moved, not made or lost: the two end up as 1 and 1 for the device, 2 and 0 for
    // the server.
    EXPECT_EQ(left.count(gid_) ? left[gid_] : 0, 2 - c.wantTaken);
    ifc::Signpost sp;
    ASSERT_FALSE(bst(fetcher).GetSignpost(Ctx(), br, &sp));
    EXPECT_EQ(sp.Locations.count(a_.s->name()), c.holderKeeps ? 1u : 0u);
    // peers holds a bare pointer to the engine, which is destroyed at the end of this iteration.
    client_->peers.erase(fetcher.s->name());
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::ysync
