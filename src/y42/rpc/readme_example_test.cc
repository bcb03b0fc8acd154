// The worked example of README.md, kept compiling and checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "y42/context/context.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/invoker.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/access/access.h"

// ---- the module's header
namespace example {

namespace access = y42::security::access;

#define EXAMPLE_NAMED(M, X)                                                                   \
  M(X, Name, "// Name returns the object's name.", (access::Read), (), ((std::string, name)), \
    NOSTREAM)
YRPC_INTERFACE(Named, "yx/example", "// Named objects have a name.", (), EXAMPLE_NAMED);

#define EXAMPLE_COUNTER(M, X)                                                                     \
  M(X, Add, "// Add adds n and returns the sum.", (access::Write), ((int64_t, n)), ((int64_t, )), \
    NOSTREAM)                                                                                     \
  M(X, Watch, "// Watch sends the sum after every Add.", (access::Read), (), (),                  \
    STREAM(int64_t, void))
YRPC_INTERFACE(Counter, "yx/example", "// Counter counts.", (Named), EXAMPLE_COUNTER);

void Init();

}  // namespace example

// ---- one of the module's .cc files
#include "y42/rpc/interface_impl.h"

namespace example {

YRPC_DEFINE_INTERFACE(Named, EXAMPLE_NAMED);
YRPC_DEFINE_INTERFACE(Counter, EXAMPLE_COUNTER);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    y42::rpc::Init();
    y42::security::access::Init();
    (void)CounterDesc();
  });
}

}  // namespace example

// ---- use
namespace y42::rpc {
namespace {

class CounterImpl : public example::CounterServerMethods {
 public:
  base::Result<int64_t> Add(const context::Ptr&, const ServerCall&, const int64_t& n) override {
    return sum_ += n;
  }
  base::Error Watch(const context::Ptr&, example::CounterWatchServerCall& call) override {
    return call.SendStream().Send(sum_);
  }
  base::Result<std::string> Name(const context::Ptr&, const ServerCall&) override {
    return std::string("c1");
  }

 private:
  int64_t sum_ = 0;
};

class ReadmeExample : public ::testing::Test {
 protected:
  void SetUp() override { example::Init(); }
};

TEST_F(ReadmeExample, ServesThroughTheInvoker) {
  std::shared_ptr<example::CounterServerStub> stub =
      example::CounterServer(std::make_shared<CounterImpl>());
  std::vector<InterfaceDesc> descs = stub->Describe__();
  ASSERT_EQ(descs.size(), 2u);
  EXPECT_EQ(descs[0].Name, "Counter");
  EXPECT_EQ(descs[1].Name, "Named");
  ASSERT_EQ(descs[0].Embeds.size(), 1u);
  EXPECT_EQ(descs[0].Embeds[0].Name, "Named");
  EXPECT_EQ(descs[0].Methods[0].InArgs[0].Name, "n");
  EXPECT_EQ(descs[0].Methods[0].OutArgs[0].Name, "");
  EXPECT_EQ(stub->Globber(), nullptr);  // the implementation answers no glob

  auto inv = ReflectInvoker(ObjectOf(stub));
  ASSERT_TRUE(inv.ok()) << inv.error().ToString();
  context::Ptr ctx;
  testing::FakeStreamServerCall call;

  std::vector<ydl::NewValue> args;
  std::vector<ydl::Value> tags;
  ASSERT_FALSE((*inv)->Prepare(ctx, "Add", 1, &args, &tags));
  ASSERT_EQ(args.size(), 1u);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].String(), "yx/y42/security/access.Tag string(\"Write\")");
  *args[0].rv().As<int64_t>() = 5;
  std::vector<base::Any> results;
  ASSERT_FALSE((*inv)->Invoke(ctx, call, "Add", args, &results));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0].Get<int64_t>(), 5);

  // The embedded interface's method, through the embedded stub.
  ASSERT_FALSE((*inv)->Prepare(ctx, "Name", 0, &args, &tags));
  ASSERT_FALSE((*inv)->Invoke(ctx, call, "Name", args, &results));
  EXPECT_EQ(*results[0].Get<std::string>(), "c1");

  // A streaming method gets a fresh call stub bound to the call.
  ASSERT_FALSE((*inv)->Prepare(ctx, "Watch", 0, &args, &tags));
  ASSERT_FALSE((*inv)->Invoke(ctx, call, "Watch", args, &results));
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(call.sent.size(), 1u);
  EXPECT_EQ(*call.sent[0].Get<int64_t>(), 5);
}

TEST_F(ReadmeExample, CallsThroughTheClient) {
  auto client = std::make_shared<testing::FakeClient>();
  client->answers["Add"] = [](std::vector<ydl::ReflectValue>& results) {
    *results[0].As<int64_t>() = 12;
    return base::Error();
  };
  client->stream->Queue<int64_t>(7);
  example::CounterClientStub c(client, "/host:8/counter");
  context::Ptr ctx;

  base::Result<int64_t> sum = c.Add(ctx, 5);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 12);
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0].name, "/host:8/counter");
  EXPECT_EQ(client->calls[0].method, "Add");
  EXPECT_EQ(*client->calls[0].args[0].Get<int64_t>(), 5);
  EXPECT_EQ(client->calls[0].num_results, 1u);

  base::Result<std::string> name = c.Name(ctx);  // the embedded interface's client
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(client->calls.back().method, "Name");

  auto watch = c.Watch(ctx);
  ASSERT_TRUE(watch.ok());
  Receiver<int64_t>& in = (*watch)->RecvStream();
  ASSERT_TRUE(in.Advance());
  EXPECT_EQ(in.Value(), 7);
  EXPECT_FALSE(in.Advance());
  EXPECT_FALSE(in.Err());  // the end of the stream is no error
  EXPECT_FALSE((*watch)->Finish());

  client->answers["Add"] = [](std::vector<ydl::ReflectValue>&) {
    return base::NewError("refused");
  };
  sum = c.Add(ctx, 1);
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().ToString(), "refused");
}

}  // namespace
}  // namespace y42::rpc
