// The type cache over a real connection: the client marks a side channel as
// the connection's type flow, the server registers it, and a call's request
// and response each read at the other end with type definitions that
// travelled only on the type flow, in both directions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "x/ref/lib/security/init.h"
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "x/ref/runtime/internal/rpc/type_cache.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/context/context.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/wire.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace conn = ::x::ref::runtime::internal::flow::conn;
namespace context = ::y42::context;
namespace flow = ::y42::flow;
namespace yom = ::y42::yom;

class TypeFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::y42::rpc::Init();
    rpc::Init();
    conn::Init();
    ::x::ref::lib::security::Init();
    // The principals live as long as the process: a connection's closing
    // task runs detached and may hold the last reference, and a key freed
    // there would race with the crypto library's clean-up at exit.
    static const auto* ctxs = [] {
      context::Ptr root = context::RootContext().first;
      return new std::pair<context::Ptr, context::Ptr>(
          conn::testing::WithNewPrincipal(root, "client"),
          conn::testing::WithNewPrincipal(root, "server"));
    }();
    std::tie(root_, cancel_) = context::RootContext();
    dctx_ = ctxs->first;
    actx_ = ctxs->second;
  }
  void TearDown() override { cancel_(); }

  // The first byte of a flow the server accepted.
  static char Kind(const std::shared_ptr<flow::Flow>& f) {
    char b = 0;
    flow::IOResult r = f->Read(std::span<char>(&b, 1));
    EXPECT_EQ(r.n, 1u) << r.err.ToString();
    return b;
  }

  context::Ptr root_, dctx_, actx_;
  context::CancelFunc cancel_;
};

TEST_F(TypeFlowTest, OneCallBothWays) {
  conn::testing::Pair p = conn::testing::Connect(dctx_, actx_);
  ASSERT_FALSE(p.dialErr) << p.dialErr.ToString();
  ASSERT_FALSE(p.acceptErr) << p.acceptErr.ToString();
  const flow::ManagedConn* dialer = p.dialer.get();
  {
    typeCache client, server;

    // Client: the call flow, and the connection's type flow beside it.
    base::Result<std::shared_ptr<flow::Flow>> call =
        p.dialer->Dial(dctx_, {}, {}, p.dialer->RemoteEndpoint(), base::Duration(), false);
    ASSERT_TRUE(call.ok()) << call.error().ToString();
    ASSERT_EQ((*call)->Conn().get(), dialer);
    typeFlowWriter w = client.writer((*call)->Conn());
    ASSERT_TRUE(w);
    base::Result<std::shared_ptr<flow::Flow>> tf =
        p.dialer->Dial(dctx_, {}, {}, p.dialer->RemoteEndpoint(), base::Duration(), true);
    ASSERT_TRUE(tf.ok()) << tf.error().ToString();
    ASSERT_FALSE((*tf)->Write(std::string_view(&typeFlow, 1)).err);
    w(*tf, nullptr);
    base::Result<typeCoders> cc = client.get(dctx_, (*call)->Conn());
    ASSERT_TRUE(cc.ok()) << cc.error().ToString();

    ::y42::rpc::Request req;
    req.Suffix = "a/b";
    req.Method = "Get";
    req.NumPosArgs = 1;
    req.Language = "en";
    ASSERT_FALSE((*call)->Write(std::string_view(&dataFlow, 1)).err);
    auto cenc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(*call), cc->enc);
    ASSERT_FALSE(cenc->Encode(req));
    ASSERT_FALSE(cenc->Encode(std::string("argument")));

    // Server: flows in the order their first messages came: the type flow,
    // then the call.
    std::shared_ptr<flow::Flow> a1 = *p.accepted->flows.Recv();
    ASSERT_EQ(Kind(a1), typeFlow);
    typeFlowWriter sw = server.writer(a1->Conn());
    ASSERT_TRUE(sw);
    sw(a1, nullptr);
    std::shared_ptr<flow::Flow> a2 = *p.accepted->flows.Recv();
    ASSERT_EQ(Kind(a2), dataFlow);
    base::Result<typeCoders> sc = server.get(actx_, a2->Conn());
    ASSERT_TRUE(sc.ok()) << sc.error().ToString();
    auto sdec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(a2), sc->dec);
    ::y42::rpc::Request got;
    base::Error err = sdec->Decode(&got);
    ASSERT_FALSE(err) << err.ToString();
    EXPECT_EQ(got.Suffix, "a/b");
    EXPECT_EQ(got.Method, "Get");
    EXPECT_EQ(got.Language, "en");
    std::string arg;
    ASSERT_FALSE(sdec->Decode(&arg));
    EXPECT_EQ(arg, "argument");

    // The answer: its types go back on the same type flow.
    ::y42::rpc::Response resp;
    resp.EndStreamResults = true;
    resp.NumPosResults = 1;
    auto senc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(a2), sc->enc);
    ASSERT_FALSE(senc->Encode(resp));
    ASSERT_FALSE(senc->Encode(int64_t{42}));
    auto cdec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(*call), cc->dec);
    ::y42::rpc::Response back;
    err = cdec->Decode(&back);
    ASSERT_FALSE(err) << err.ToString();
    EXPECT_TRUE(back.EndStreamResults);
    EXPECT_EQ(back.NumPosResults, 1u);
    int64_t result = 0;
    ASSERT_FALSE(cdec->Decode(&result));
    EXPECT_EQ(result, 42);

    // A second type flow of the connection is not used.
    EXPECT_FALSE(server.writer(a1->Conn()));
  }
  p.dialer->Close(root_, base::Error());
  p.acceptor->Close(root_, base::Error());
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
