// The worked example of README.md, kept compiling and checked: the three
// parts below are the README's three code blocks, character for character
// (ReadmeExample.MatchesTheReadme checks it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "y42/rpc/rpc_testutil.h"

// ---- the module's header
#include <cstdint>
#include <string>

#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"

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
#include <mutex>

#include "y42/rpc/errors.h"
#include "y42/rpc/interface_impl.h"
#include "y42/security/access/access.h"

namespace example {

YRPC_DEFINE_INTERFACE(Named, EXAMPLE_NAMED);
YRPC_DEFINE_INTERFACE(Counter, EXAMPLE_COUNTER);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    y42::rpc::Init();               // errors, signature records
    y42::security::access::Init();  // the tag type
    (void)CounterDesc();            // builds the tables (and the embedded one)
  });
}

}  // namespace example

// ---- use
#include <memory>
#include <vector>

#include "y42/context/context.h"
#include "y42/rpc/invoker.h"

namespace user {

namespace context = y42::context;
namespace rpc = y42::rpc;

class CounterImpl : public example::CounterServerMethods {
 public:
  base::Result<int64_t> Add(const context::Ptr&, const rpc::ServerCall&,
                            const int64_t& n) override {
    return sum_ += n;
  }
  base::Error Watch(const context::Ptr&, example::CounterWatchServerCall& call) override {
    return call.SendStream().Send(sum_);
  }
  base::Result<std::string> Name(const context::Ptr&, const rpc::ServerCall&) override {
    return std::string("c1");
  }

 private:
  int64_t sum_ = 0;
};

// Serving: the stub is what a dispatcher hands to the RPC server; the
// reflection invoker serves it by its operation table (methods Add, Name and
// Watch), and Describe__ gives {CounterDesc(), NamedDesc()}.
base::Result<std::shared_ptr<rpc::Invoker>> Serve() {
  std::shared_ptr<example::CounterServerStub> stub =
      example::CounterServer(std::make_shared<CounterImpl>());
  return rpc::ReflectInvoker(rpc::ObjectOf(stub));
}

// Calling: the client stub goes through any rpc::Client.
base::Error AddAndWatch(const context::Ptr& ctx, std::shared_ptr<rpc::Client> client,
                        std::vector<int64_t>* seen) {
  example::CounterClientStub c(std::move(client), "/host:8/counter");
  base::Result<int64_t> sum = c.Add(ctx, 5);
  if (!sum.ok()) return sum.error();
  seen->push_back(*sum);
  auto watch = c.Watch(ctx);  // a ClientCallStub<int64_t, void>
  if (!watch.ok()) return watch.error();
  while ((*watch)->RecvStream().Advance()) seen->push_back((*watch)->RecvStream().Value());
  if (base::Error err = (*watch)->RecvStream().Err()) return err;
  return (*watch)->Finish();
}

}  // namespace user

// ---- the checks
namespace y42::rpc {
namespace {

class ReadmeExample : public ::testing::Test {
 protected:
  void SetUp() override { example::Init(); }
};

TEST_F(ReadmeExample, ServesThroughTheInvoker) {
  std::shared_ptr<example::CounterServerStub> stub =
      example::CounterServer(std::make_shared<user::CounterImpl>());
  std::vector<InterfaceDesc> descs = stub->Describe__();
  ASSERT_EQ(descs.size(), 2u);
  EXPECT_EQ(descs[0].Name, "Counter");
  EXPECT_EQ(descs[1].Name, "Named");
  ASSERT_EQ(descs[0].Embeds.size(), 1u);
  EXPECT_EQ(descs[0].Embeds[0].Name, "Named");
  EXPECT_EQ(descs[0].Methods[0].InArgs[0].Name, "n");
  EXPECT_EQ(descs[0].Methods[0].OutArgs[0].Name, "");
  EXPECT_EQ(stub->Globber(), nullptr);  // the implementation answers no glob

  auto inv = user::Serve();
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

TEST_F(ReadmeExample, AddsAndWatchesThroughTheClient) {
  auto client = std::make_shared<testing::FakeClient>();
  client->answers["Add"] = [](std::vector<ydl::ReflectValue>& results) {
    *results[0].As<int64_t>() = 12;
    return base::Error();
  };
  client->stream->Queue<int64_t>(7);
  client->stream->Queue<int64_t>(8);
  std::vector<int64_t> seen;
  ASSERT_FALSE(user::AddAndWatch(context::Ptr(), client, &seen));
  EXPECT_EQ(seen, (std::vector<int64_t>{12, 7, 8}));
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_EQ(client->calls[1].method, "Watch");
}

// The source folder: __FILE__ is as the compiler was given it, absolute or
// relative to the build directory, and the test runs in the build tree or
// in the source tree; so the folder is looked for from here upwards.
std::filesystem::path SourceFolder() {
  const std::filesystem::path file = __FILE__;
  if (file.is_absolute()) return file.parent_path();
  std::error_code ec;
  for (std::filesystem::path dir = std::filesystem::current_path(ec); !ec && !dir.empty();
       dir = dir.parent_path()) {
    for (const std::filesystem::path& rel : {file, std::filesystem::path("src/y42/rpc/x.cc")}) {
      if (std::filesystem::exists(dir / rel.parent_path() / "README.md")) {
        return dir / rel.parent_path();
      }
    }
    if (dir == dir.parent_path()) break;
  }
  return {};
}

// Every code block of README.md is a part of this file as it stands.
TEST(ReadmeExampleText, MatchesTheReadme) {
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::filesystem::path dir = SourceFolder();
  ASSERT_FALSE(dir.empty()) << "no README.md beside " << __FILE__;
  const std::string source = slurp(dir / std::filesystem::path(__FILE__).filename());
  const std::string readme = slurp(dir / "README.md");
  ASSERT_FALSE(source.empty()) << dir;
  ASSERT_FALSE(readme.empty()) << dir;
  int blocks = 0;
  for (size_t at = readme.find("```cpp\n"); at != std::string::npos;
       at = readme.find("```cpp\n", at)) {
    at += 7;
    const size_t end = readme.find("```\n", at);
    ASSERT_NE(end, std::string::npos) << "an unclosed block";
    const std::string block = readme.substr(at, end - at);
    EXPECT_NE(source.find(block), std::string::npos) << "README block not in the test:\n" << block;
    blocks++;
    at = end + 4;
  }
  EXPECT_EQ(blocks, 3);
}

// A type with a comma in it splits its (Type, name) pair in two: the
// declaration then holds only a static_assert that says so (one line of
// diagnostics), which this check sees without compiling it.
#define README_COMMA_TYPE(M, X)                                                             \
  M(X, Get, "// Get.", (access::Read), ((int64_t, n)), ((std::map<int, int>, m)), NOSTREAM) \
  M(X, Put, "// Put.", (access::Write), ((std::map<int, int>, m)), (), NOSTREAM)
#define README_UNNAMED(M, X) M(X, Get, "// Get.", (access::Read), ((int64_t)), (), NOSTREAM)
static_assert(YRPC_I_PAIRS_OK(README_COMMA_TYPE, Maps) == 0);
static_assert(YRPC_I_PAIRS_OK(README_UNNAMED, Maps) == 0);
static_assert(YRPC_I_PAIRS_OK(EXAMPLE_COUNTER, Counter) == 1);
static_assert(YRPC_I_PAIRS_OK(EXAMPLE_NAMED, Named) == 1);

}  // namespace
}  // namespace y42::rpc
