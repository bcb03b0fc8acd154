// The names of the debug tree: which object each suffix reaches, with which
// suffix below it, and with which authorizer.

#include "x/ref/services/debug/debuglib/dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "x/ref/lib/stats/types.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/invoker.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/authorizer.h"
#include "y42/security/security_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::debug::debuglib {
namespace {

namespace yrpc = ::y42::rpc;
namespace security = ::y42::security;
namespace yerror = ::y42::yerror;

class childrenCall final : public yrpc::testing::NullCall<yrpc::GlobChildrenServerCall>,
                           public yrpc::GlobChildrenServerCall::Sender {
 public:
  yrpc::GlobChildrenServerCall::Sender& SendStream() override { return *this; }
  base::Error Send(const y42::naming::GlobChildrenReply& reply) override {
    if (const auto* n = reply.Get<y42::naming::GlobChildrenReplyName>()) names.push_back(n->Value);
    return base::Error();
  }
  std::vector<std::string> names;
};

// What an object of the tree is: "children:a,b" for a lister, "Stats(<the
// suffix it reports in NoValue>)", or the name of its interface.
std::string describe(const y42::context::Ptr& ctx, const yrpc::Object& o,
                     const std::string& pattern = "*") {
  if (o.Empty()) return "none";
  std::shared_ptr<yrpc::Invoker> inv = o.Invoker ? o.Invoker : yrpc::ReflectInvokerOrDie(o);
  if (o.Describer == nullptr) {
    childrenCall call;
    auto g = y42::glob::Parse(pattern);
    auto head = g->Head();
    EXPECT_FALSE(inv->Globber()->ChildrenGlobber->GlobChildren__(ctx, call, &head));
    std::string out = "children:";
    for (size_t i = 0; i < call.names.size(); ++i) out += (i ? "," : "") + call.names[i];
    return out;
  }
  std::string name = o.Describer->Describe__().at(0).Name;
  // Which suffix the service was given: the statistics service says it in
  // NoValue for an inner node, the log reader in the error of Size for a
  // name that is not a priority it can size (the root's size is 0).
  const char* method = name == "Stats" ? "Value" : name == "LogFile" ? "Size" : nullptr;
  if (method == nullptr) return name;
  std::vector<y42::ydl::NewValue> args;
  std::vector<y42::ydl::Value> tags;
  EXPECT_FALSE(inv->Prepare(ctx, method, 0, &args, &tags));
  yrpc::testing::FakeStreamServerCall call;
  std::vector<base::Any> results;
  base::Error err = inv->Invoke(ctx, call, method, args, &results);
  if (!err) return name + "()";
  std::string msg = err.ToString();
  const std::string marker = name == "Stats" ? "suffix: " : "size for ";
  size_t at = msg.rfind(marker);
  if (at == std::string::npos) return name + "?" + msg;
  return name + "(" + msg.substr(at + marker.size()) + ")";
}

TEST(DispatcherTest, SuffixTable) {
  Init();
  auto ctx = security::testing::Ctx();
  auto leaf = ::x::ref::lib::stats::NewInteger("debugtree/leaf");
  leaf->Set(1);
  auto auth = std::const_pointer_cast<security::Authorizer>(security::AllowEveryone());
  struct Case {
    std::string suffix;
    std::string want;
    bool withAuth;  // the dispatcher's authorizer comes back
  };
  const std::vector<Case> cases = {
      {"", "children:__debug", true},
      {"__debug", "children:logs,perfscope,stats,ytrace", true},
      {"__debug/", "children:logs,perfscope,stats,ytrace", true},
      {"__debug///", "children:logs,perfscope,stats,ytrace", true},
      {"__debug/stats/debugtree", "Stats(debugtree)", true},
      {"__debug/stats", "Stats()", true},
      {"__debugstats/debugtree", "Stats(debugtree)", true},
      {"__debug//stats/debugtree", "Stats(debugtree)", true},
      {"__debug/stats//debugtree", "Stats(/debugtree)", true},
      {"__debug/stats/debugtree/", "Stats(debugtree/)", true},
      {"__debug/logs", "LogFile()", true},
      {"__debug/logs/Debug", "LogFile(Debug)", true},
      {"__debug/logs/Debug/x", "LogFile(Debug/x)", true},
      {"__debug/perfscope", "Perfscope", true},
      {"__debug/perfscope/any/rest", "Perfscope", true},
      {"__debug/ytrace", "Store", true},
      {"__debug/ytrace/any/rest", "Store", true},
      {"__debug/nosuch", "none", true},
      {"__debug/nosuch/x", "none", true},
      {"__other", "none", false},
      {"x/__debug", "none", false},
      {"_debug", "none", false},
  };
  for (bool withAuth : {true, false}) {
    std::shared_ptr<yrpc::Dispatcher> d = NewDispatcher(withAuth ? auth : nullptr);
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.suffix + (withAuth ? " (authorizer)" : " (none)"));
      auto found = d->Lookup(ctx, tc.suffix);
      ASSERT_TRUE(found.ok()) << found.error().ToString();
      EXPECT_EQ(describe(ctx, found->first), tc.want);
      EXPECT_EQ(found->second, tc.withAuth && withAuth ? auth : nullptr);
    }
  }
}

TEST(DispatcherTest, ChildrenByPatternAndFreshObjects) {
  auto ctx = security::testing::Ctx();
  std::shared_ptr<yrpc::Dispatcher> d = NewDispatcher(nullptr);
  EXPECT_EQ(describe(ctx, d->Lookup(ctx, "__debug")->first, "s*"), "children:stats");
  EXPECT_EQ(describe(ctx, d->Lookup(ctx, "__debug")->first, "x*"), "children:");
  // Two lookups of one name share nothing.
  EXPECT_NE(d->Lookup(ctx, "__debug/stats/a")->first.Ptr,
            d->Lookup(ctx, "__debug/stats/a")->first.Ptr);
}

}  // namespace
}  // namespace x::ref::services::debug::debuglib
