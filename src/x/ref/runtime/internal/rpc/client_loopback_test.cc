// The client over real connections: its own connection manager dials a
// manager that listens on loopback tcp, with principals on both ends.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/mutex.h"
#include "x/ref/runtime/internal/flow/manager/errors.h"
#include "x/ref/runtime/internal/flow/manager/manager.h"
#include "x/ref/runtime/internal/flow/manager/testproxy_testutil.h"
#include "x/ref/runtime/internal/rpc/client.h"
#include "x/ref/runtime/internal/rpc/client_testutil.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/type_cache.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "x/ref/runtime/protocols/tcp/tcp.h"
#include "y42/naming/routing_id.h"
#include "y42/rpc/errors.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"
#include "y42/ydl/native.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace context = ::y42::context;
namespace naming = ::y42::naming;
namespace security = ::y42::security;
namespace yerror = ::y42::yerror;
namespace yflow = ::y42::flow;
namespace yom = ::y42::yom;
using ::y42::ydl::ReflectValue;

using flow::manager::testing::Trust;
using flow::manager::testing::WithPrincipalNamed;

// A listening manager that answers every call by echoing its one text
// argument, with the call's suffix.
class echoServer {
 public:
  explicit echoServer(const context::Ptr& root) {
    // Both Listen and Accept run under ctx_, so cancelling it is the one signal the destructor
    // needs to bring the whole server down.
    std::tie(ctx_, cancel_) = context::WithCancel(WithPrincipalNamed(root, "server"));
    mgr_ = flow::manager::New(ctx_, naming::FixedRoutingID(0x5e7e), nullptr, base::Duration(),
                              base::Duration(), {});
  }
  ~echoServer() {
    // The order matters. Cancelling makes Accept fail, which is the accept loop's only exit, and
    // joining accept_ means nothing more can be added to serving_. Only then can the list be
    // walked to its end. Holding mu_ during those joins cannot deadlock, because serve never takes
    // it.
    cancel_();
    mgr_->Closed()->Wait();
    accept_.Join();
    base::MutexLock l(&mu_);
    for (auto& t : serving_) t.Join();
  }

  base::Result<naming::Endpoint> Start() {
    base::Result<base::SignalPtr> l = mgr_->Listen(ctx_, "tcp", "127.0.0.1:0");
    if (!l.ok()) return l.error();
    accept_ = base::Go("echo-accept", [this] {
      for (;;) {
        base::Result<std::shared_ptr<yflow::Flow>> f = mgr_->Accept(ctx_);
        if (!f.ok()) return;
        base::MutexLock l(&mu_);
        // The task holds its own reference to the flow but only a bare this, so the server must
        // outlive it; the joins in the destructor ensure that.
        serving_.push_back(base::Go("echo-serve", [this, f = *f] { serve(f); }));
      }
    });
    return mgr_->Status().Endpoints.at(0);
  }

  const context::Ptr& ctx() const { return ctx_; }
  // Raised on the serving threads and read by the test's thread, hence atomic.
  std::atomic<int> typeFlows{0};

 private:
  void serve(std::shared_ptr<yflow::Flow> f) {
    char b = 0;
    // The first byte tells the two kinds of flow apart, so it is read raw, before a decoder is
    // attached to the flow.
    if (f->Read(std::span<char>(&b, 1)).err) return;
    if (b == typeFlow) {
      if (typeFlowWriter w = types_.writer(f->Conn())) {
        typeFlows++;
        w(f, nullptr);
      }
      return;
    }
    base::Result<typeCoders> tc = types_.get(ctx_, f->Conn());
    if (b != dataFlow || !tc.ok()) return;
    testing::serverCall c;
    c.flow = nullptr;
    c.dec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(f), tc->dec);
    c.enc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(f), tc->enc);
    std::string in;
    // Reads the request header, then exactly one text argument; a call with any other argument
    // list does not fit this server.
    if (c.dec->Decode(&c.req) || c.Read(&in)) return;
    ::y42::rpc::Request end;
    // Call sends this header along with the request, but StartCall does not, so there the server
    // waits here until the client ends its stream.
    if (c.dec->Decode(&end)) return;  // the end of the client's stream
    ::y42::rpc::Response r;
    r.EndStreamResults = true;
    // Must equal the number of values encoded after the header. For the argument "one" and the
    // suffix "obj" that is the single string "echo:one:obj".
    r.NumPosResults = 1;
    if (c.enc->Encode(r) || c.enc->Encode("echo:" + in + ":" + c.req.Suffix)) return;
    (void)f->Close();
  }

  context::Ptr ctx_;
  context::CancelFunc cancel_;
  std::shared_ptr<yflow::Manager> mgr_;
  typeCache types_;
  base::Task accept_;
  base::Mutex mu_;
  std::vector<base::Task> serving_ GUARDED_BY(mu_);
};

class ClientLoopbackTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a second test would repeat these calls in the same
  // process.
  void SetUp() override {
    ::y42::rpc::Init();
    rpc::Init();
    flow::manager::Init();
    ::x::ref::runtime::protocols::tcp::Init();
  }
};

TEST_F(ClientLoopbackTest, CallsOverTcp) {
  auto [root, shutdown] = context::RootContext();
  echoServer server(root);
  base::Result<naming::Endpoint> ep = server.Start();
  ASSERT_TRUE(ep.ok()) << ep.error().ToString();

  auto ns = std::make_shared<testing::fakeNamespace>();
  naming::MountEntry e;
  // The part of the name left over once "srv" is resolved. It reaches the server as the request's
  // suffix, which is why the replies end in ":obj".
  e.Name = "obj";
  e.Servers.push_back(naming::MountedServer{ep->String(), {}});
  ns->Set("srv", e);
  context::Ptr ctx = ::y42::WithNamespace(WithPrincipalNamed(root, "client"), ns);
  // Trust is set up in both directions, since each end has a principal of its own and the client
  // also checks the server's blessings.
  Trust(ctx, server.ctx());
  Trust(server.ctx(), ctx);
  std::shared_ptr<::y42::rpc::Client> c = NewClient(ctx, {});

  // Two calls share the connection and its one type flow.
  for (std::string in : {"one", "two"}) {
    std::string out;
    base::Error err =
        c->Call(ctx, "srv", "Echo", {ReflectValue::Of(in)}, {ReflectValue::Of(out)}, {});
    ASSERT_FALSE(err) << err.ToString();
    EXPECT_EQ(out, "echo:" + in + ":obj");
  }
  // A second connection would have brought a type flow of its own and raised this to 2.
  EXPECT_EQ(server.typeFlows.load(), 1);

  std::string in = "x";
  auto call = c->StartCall(ctx, "srv", "Echo", {ReflectValue::Of(in)}, {});
  ASSERT_TRUE(call.ok()) << call.error().ToString();
  EXPECT_EQ((*call)->RemoteBlessings().first, std::vector<std::string>{"server"});
  std::string out;
  // CloseSend is never called here, and the server answers only after reading the end of the
  // stream, so success also shows that Finish ends the stream itself.
  EXPECT_FALSE((*call)->Finish({ReflectValue::Of(out)}));

  // A pattern in the name that the server's blessings do not match refuses
  // the server before any call flow is used.
  base::Error err = c->Call(ctx, "__(someone-else)/srv", "Echo", {ReflectValue::Of(in)},
                            {ReflectValue::Of(out)}, {});
  EXPECT_EQ(yerror::IDOf(err), yerror::ErrNotTrusted.ID) << err.ToString();

  // Close waits for outstanding connection attempts, so none is still running when the root
  // context shuts down.
  c->Close();
  shutdown();
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
