/*
 * Tests the reserved RPC methods __Glob, __Signature and __MethodSignature, and the helpers
 * objectToInvoker and authorize, against in-memory dispatchers. The walk tests and SignatureTest
 * map suffixes to Nodes in a TreeDispatcher, hand it to reservedInvoker together with an optional
 * second dispatcher for names starting with "__", then call Prepare and Invoke with a FakeCall.
 * Glob results are read back from the replies the call collected, signature results from the
 * returned values. TreeDispatcher and RecordingAuthorizer log the suffixes they are asked about,
 * and those logs grow until cleared, so a check placed after a loop covers the whole loop.
 */
#include "x/ref/runtime/internal/rpc/reserved.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "x/ref/runtime/internal/rpc/errors.h"
#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/invoker.h"
#include "y42/rpc/reflect_impl.h"
#include "y42/rpc/reserved/errors.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/security/access/types.h"
#include "y42/security/authorizer.h"
#include "y42/security/security_testutil.h"
#include "y42/ydl/convert.h"
#include "y42/ydlroot/signature/signature.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace yrpc = ::y42::rpc;
namespace security = ::y42::security;
namespace access = ::y42::security::access;
namespace naming = ::y42::naming;
namespace glob = ::y42::glob;
namespace ydl = ::y42::ydl;
namespace sig = ::y42::ydlroot::signature;
namespace reserved = ::y42::rpc::reserved;
namespace sectest = ::y42::security::testing;

// ---------------------------------------------------------------------------
// Served objects.

// An object without glob support.
class Leaf {
 public:
  // Leaf has no Describe__, so its signature carries an empty package and interface name; the
  // signature tests expect the outline ".: Get" for it.
  base::Result<std::string> Get(const context::Ptr&, const yrpc::ServerCall&) {
    return std::string("leaf");
  }
  YRPC_OPERATIONS(Leaf, Get)
};
YRPC_DEFINE_OPERATIONS(Leaf);

// An object that describes its one method.
class Adder : public yrpc::Describer {
 public:
  base::Result<int64_t> Add(const context::Ptr&, const yrpc::ServerCall&, const int64_t& n) {
    return n + 1;
  }
  // The signature tests compare the names, the package path, both docs (leading slashes included)
  // and the Write tag with literals of their own, so a change here has to be repeated there.
  std::vector<yrpc::InterfaceDesc> Describe__() const override {
    yrpc::MethodDesc m;
    m.Name = "Add";
    m.Doc = "// Add adds one.";
    m.InArgs = {{"n", "the number"}};
    m.OutArgs = {{"sum", ""}};
    m.Tags = {ydl::ValueOf(access::Write)};
    yrpc::InterfaceDesc d;
    d.Name = "Adder";
    d.PkgPath = "yx/test";
    d.Doc = "// Adder adds.";
    d.Methods = {m};
    return {d};
  }
  YRPC_OPERATIONS(Adder, Add)
};
YRPC_DEFINE_OPERATIONS(Adder);

// Globbers whose behaviour the test gives.
class FuncChildren : public yrpc::ChildrenGlobber {
 public:
  using Fn = std::function<base::Error(const context::Ptr&, yrpc::GlobChildrenServerCall&,
                                       const glob::Element*)>;
  // fn must hold a callable: GlobChildren__ calls it without a check, and an empty std::function
  // throws std::bad_function_call.
  explicit FuncChildren(Fn fn) : fn_(std::move(fn)) {}
  base::Error GlobChildren__(const context::Ptr& ctx, yrpc::GlobChildrenServerCall& call,
                             const glob::Element* matcher) override {
    // Passes on the walker's own call object, so what the function sends or returns reaches the
    // walker as if a real globber had done it.
    return fn_(ctx, call, matcher);
  }
  YRPC_OPERATIONS(FuncChildren, GlobChildren__)

 private:
  Fn fn_;
};
YRPC_DEFINE_OPERATIONS(FuncChildren);

// Counterpart of FuncChildren for an object that answers for its whole subtree: the function
// receives the rest of the pattern as a glob::Glob, where FuncChildren receives the matcher for a
// single name element.
class FuncAll : public yrpc::AllGlobber {
 public:
  using Fn =
      std::function<base::Error(const context::Ptr&, yrpc::GlobServerCall&, const glob::Glob*)>;
  explicit FuncAll(Fn fn) : fn_(std::move(fn)) {}
  base::Error Glob__(const context::Ptr& ctx, yrpc::GlobServerCall& call,
                     const glob::Glob* pattern) override {
    return fn_(ctx, call, pattern);
  }
  YRPC_OPERATIONS(FuncAll, Glob__)

 private:
  Fn fn_;
};
YRPC_DEFINE_OPERATIONS(FuncAll);

// Builds an object that lists the given names as its children. Ptr and Invoker are the same
// pointer; the ObjectToInvoker test relies on Invoker being set, since it expects exactly that
// pointer back and not a wrapper made by reflection.
yrpc::Object Children(std::vector<std::string> names) {
  std::shared_ptr<yrpc::Invoker> inv = yrpc::ChildrenGlobberInvoker(std::move(names));
  yrpc::Object o;
  o.Ptr = inv;
  o.Invoker = inv;
  return o;
}
// Makes a new Leaf on each call, so two nodes never share a served object.
yrpc::Object LeafObject() { return yrpc::ObjectOf(std::make_shared<Leaf>()); }

// ---------------------------------------------------------------------------
// Authorizers and dispatchers.

// Refuses the suffixes in `refuse`; records every suffix it is asked about
// with the name of the call's one tag.
class RecordingAuthorizer : public security::Authorizer {
 public:
  explicit RecordingAuthorizer(std::set<std::string> refuse = {}) : refuse_(std::move(refuse)) {}
  base::Error Authorize(const context::Ptr&, const security::Call& call) const override {
    // Stays "?" when the call has no tag, several tags, or one that is neither Resolve nor Debug,
    // so an unexpected tag shows up in the log and breaks the comparison.
    std::string tag = "?";
    const auto& tags = call.MethodTags();
    if (tags.size() == 1 && ydl::EqualValue(tags[0], ydl::ValueOf(access::Resolve)))
      tag = "Resolve";
    if (tags.size() == 1 && ydl::EqualValue(tags[0], ydl::ValueOf(access::Debug))) tag = "Debug";
    // Logged before the refusal is decided, so refused suffixes appear too. The empty root suffix
    // gives " Resolve", with a leading space.
    seen.push_back(call.Suffix() + " " + tag);
    if (refuse_.contains(call.Suffix())) return base::NewError("refused");
    return base::Error();
  }
  // Mutable because Authorize is const. Tests that reuse one authorizer for several calls either
  // clear this or count the entries of all those calls.
  mutable std::vector<std::string> seen;

 private:
  const std::set<std::string> refuse_;
};

class AllowAll : public security::Authorizer {
 public:
  base::Error Authorize(const context::Ptr&, const security::Call&) const override {
    return base::Error();
  }
};
std::shared_ptr<security::Authorizer> Allow() {
  // One shared authorizer, made on first use and never freed, so no destructor runs for it at
  // exit.
  static const auto* a = new std::shared_ptr<security::Authorizer>(std::make_shared<AllowAll>());
  return *a;
}

// A served suffix; by default every caller may resolve it.
struct Node {
  // Leaves auth null, unlike the constructor below, which fills in Allow() when the argument is
  // omitted. Passing nullptr explicitly also keeps it null.
  Node() = default;
  Node(yrpc::Object o, std::shared_ptr<security::Authorizer> a = Allow())  // NOLINT: implicit
      : obj(std::move(o)), auth(std::move(a)) {}
  // A node whose lookup fails with err.
  static Node Failing(base::Error err) {
    Node n;
    n.err = std::move(err);
    return n;
  }

  yrpc::Object obj;
  // Null means that the default authorizer decides, which the "default" case of
  // GlobLeavesOutNodesTheCallerMayNotResolve depends on.
  std::shared_ptr<security::Authorizer> auth;
  // When set, Lookup returns this error and looks at neither obj nor auth.
  base::Error err;
};

// Serves a fixed table of suffixes; every other suffix has no object.
class TreeDispatcher : public yrpc::Dispatcher {
 public:
  explicit TreeDispatcher(std::map<std::string, Node> nodes) : nodes_(std::move(nodes)) {}
  base::Result<std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr&, const std::string& suffix) const override {
    // Logged before the table is searched, so lookups that find nothing or fail are counted as
    // well.
    looked_up.push_back(suffix);
    auto it = nodes_.find(suffix);
    // An unknown suffix is a success with an empty object, not an error. The code under test has
    // to tell this apart from a failed lookup: the signature tests expect UnknownSuffix or
    // UnknownMethod here, but the node's own BadState for a failing one.
    if (it == nodes_.end()) return std::pair<yrpc::Object, std::shared_ptr<security::Authorizer>>();
    if (it->second.err) return it->second.err;
    return std::make_pair(it->second.obj, it->second.auth);
  }
  mutable std::vector<std::string> looked_up;

 private:
  const std::map<std::string, Node> nodes_;
};

// A server call with a security view: a principal (unless told otherwise)
// and the method the server would give.
class FakeCall : public yrpc::testing::FakeStreamServerCall {
 public:
  FakeCall(std::string suffix, std::string method, bool withPrincipal = true) {
    // The parameter hides the inherited member, hence this->. The copy has to come before the
    // parameter is moved into p.Suffix below. Both places need the suffix: one belongs to the
    // server call, the other to its security view.
    this->suffix = suffix;
    security::CallParams p;
    p.Method = std::move(method);
    p.Suffix = std::move(suffix);
    if (withPrincipal) {
      // The principal comes first because the blessings are made from it. Without one both fields
      // stay unset, which is how the "no principal" cases model a server that admits nobody.
      p.LocalPrincipal = sectest::NewPrincipal();
      p.LocalBlessings = sectest::BlessSelf(*p.LocalPrincipal, "server");
    }
    sec_ = security::NewCall(std::move(p));
  }
  std::shared_ptr<const security::Call> Security() const override { return sec_; }

  // The replies sent, each as "E name" (" leaf" after a leaf) or
  // "X name identifier".
  std::vector<std::string> Replies() const {
    std::vector<std::string> out;
    // Keeps the order of sending, which the tests compare exactly. A value of another type becomes
    // a text of its own and is not skipped, so it cannot go unnoticed.
    for (const base::Any& a : sent) {
      const auto* r = a.Get<naming::GlobReply>();
      if (r == nullptr) {
        out.push_back("not a glob reply");
      } else if (const auto* e = r->Get<naming::GlobReplyEntry>()) {
        // The receiver itself has an empty name, so a leaf there reads "E  leaf" with two spaces,
        // and an error there reads "X  " followed by the identifier.
        out.push_back("E " + e->Value.Name + (e->Value.IsLeaf ? " leaf" : ""));
      } else if (const auto* x = r->Get<naming::GlobReplyError>()) {
        out.push_back("X " + x->Value.Name + " " + std::string(yerror::IDOf(x->Value.Error)));
      }
    }
    return out;
  }
  // The error of the i-th reply.
  base::Error ErrorOf(size_t i) const {
    const auto* x = sent.at(i).Get<naming::GlobReply>()->Get<naming::GlobReplyError>();
    return x ? x->Value.Error : base::Error();
  }

 private:
  std::shared_ptr<const security::Call> sec_;
};

// Identifiers in the form yerror::IDOf returns them, ready to be joined into the texts that
// Replies builds.
const std::string kNoExist = "yx/y42/yerror.NoExist";
const std::string kNotImplemented = "yx/y42/rpc/reserved.GlobNotImplemented";
const std::string kOmitted = "yx/y42/rpc/reserved.GlobMatchesOmitted";
const std::string kMaxRecursion = "yx/y42/rpc/reserved.GlobMaxRecursionReached";

class ReservedTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }

  // "__Glob" as the server runs it: the reserved invoker prepares "Glob"
  // and invokes it with the call.
  base::Error Glob(std::shared_ptr<const yrpc::Dispatcher> disp,
                   std::shared_ptr<const yrpc::Dispatcher> rdisp, FakeCall& call,
                   const std::string& pattern, context::Ptr ctx = nullptr) {
    if (ctx == nullptr) ctx = sectest::Ctx();
    // A new invoker for each call; the dispatchers are shared with the test, which reads their
    // lookup logs afterwards.
    auto inv = reservedInvoker(std::move(disp), std::move(rdisp));
    std::vector<ydl::NewValue> args;
    std::vector<ydl::Value> tags;
    // Prepare takes the name without the leading underscores, although the call's method is
    // "__Glob". It also creates the argument storage that the pattern is written into below, so it
    // has to run before Invoke.
    if (base::Error err = inv->Prepare(ctx, "Glob", 1, &args, &tags)) return err;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns an Error.
    EXPECT_EQ(args.size(), 1u);
    EXPECT_TRUE(tags.empty());
    *static_cast<std::string*>(args[0].get()) = pattern;
    std::vector<base::Any> results;
    base::Error err = inv->Invoke(ctx, call, "Glob", args, &results);
    // Glob has no out-arguments: its matches travel over the call's stream and are read with
    // FakeCall::Replies.
    EXPECT_TRUE(results.empty());
    return err;
  }
};

// ---------------------------------------------------------------------------
// The glob walker.

TEST_F(ReservedTest, GlobWalksTheTree) {
  auto ided = base::NewError("x");
  // The table leaves out "odd/gone" although "odd" lists it as a child, which gives the walker a
  // child without an object. "odd/broken" and "odd/ided" differ in whether their lookup error
  // already has an identifier.
  auto tree = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
      {"", {Children({"a", "b"})}},
      {"a", {Children({"c", "d"})}},
      {"a/c", {LeafObject()}},
      {"a/d", {Children({})}},
      {"b", {LeafObject()}},
      {"odd", {Children({"broken", "gone", "ided"})}},
      {"odd/broken", Node::Failing(base::NewError("disk on fire"))},
      {"odd/ided", Node::Failing(yerror::ErrBadState.New(nullptr))},
  });
  struct Case {
    std::string receiver, pattern;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // Only nodes where the pattern is used up are reported, children in
      // the order their globber lists them.
      {"", "*", {"E a", "E b leaf"}},
      // Breadth first.
      {"", "...", {"E ", "E a", "E b leaf", "E a/c leaf", "E a/d"}},
      {"", "a/*", {"E a/c leaf", "E a/d"}},
      {"", "a/c", {"E a/c leaf"}},
      {"", "z*", {}},
      // A node without glob support with pattern left.
      {"", "*/c", {"X b " + kNotImplemented, "E a/c leaf"}},
      // Names are relative to the receiver.
      {"a", "*", {"E c leaf", "E d"}},
      {"a", "", {"E "}},
      {"b", "", {"E  leaf"}},
      {"b", "x", {"X  " + kNotImplemented}},
      // A failed lookup becomes NoExist unless it already is identified; no
      // object is NoExist.
      {"odd", "*", {"X broken " + kNoExist, "X gone " + kNoExist, "X ided yx/y42/yerror.BadState"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver + " " + c.pattern);
    FakeCall call(c.receiver, "__Glob");
    // The call as a whole succeeds even when nodes fail: their errors arrive as replies in the
    // stream, between the entries.
    EXPECT_FALSE(Glob(tree, nullptr, call, c.pattern));
    EXPECT_EQ(call.Replies(), c.want);
  }
}

TEST_F(ReservedTest, GlobOfABadPatternSendsNothing) {
  auto tree =
      std::make_shared<TreeDispatcher>(std::map<std::string, Node>{{"", {Children({"a"})}}});
  FakeCall call("", "__Glob");
  // The bracket in "a/[" is never closed. The call itself fails, and the empty lookup log shows
  // that the pattern is parsed before the walk starts, so the valid first element is not tried
  // either.
  EXPECT_TRUE(Glob(tree, nullptr, call, "a/["));
  EXPECT_TRUE(call.sent.empty());
  EXPECT_TRUE(tree->looked_up.empty());
}

// Each level lists one child "n": "..." reports the receiver and ten levels
// below it, and the eleventh comes back as an error, not walked further.
TEST_F(ReservedTest, GlobStopsRecursingAfterTenLevels) {
  // The keys run from the empty name to eleven n's joined by slashes, twelve in all. The first
  // walk looks up eleven of them; the second starts its recursion one level lower and needs the
  // twelfth.
  std::map<std::string, Node> chain;
  std::string name;
  for (int level = 0; level < 12; ++level) {
    chain[name] = Node{Children({"n"})};
    name = name.empty() ? "n" : name + "/n";
  }
  auto disp = std::make_shared<TreeDispatcher>(chain);
  FakeCall call("", "__Glob");
  ASSERT_FALSE(Glob(disp, nullptr, call, "..."));
  std::vector<std::string> want;
  name = "";
  // Levels 0 to 10 are the receiver and the ten levels below it, eleven entries. The loop leaves
  // name at eleven n's, the first name that is too deep.
  for (int level = 0; level <= 10; ++level) {
    want.push_back("E " + name);
    name = name.empty() ? "n" : name + "/n";
  }
  want.push_back("X " + name + " " + kMaxRecursion);
  EXPECT_EQ(call.Replies(), want);
  // The twelfth level is never looked up.
  EXPECT_EQ(disp->looked_up.size(), 11u);

  // Fixed elements before the recursive tail do not count.
  FakeCall fixed("", "__Glob");
  ASSERT_FALSE(Glob(disp, nullptr, fixed, "n/..."));
  // Recursion starts at "n", so the entries run from one n to eleven, and the error for twelve n's
  // is the twelfth reply. ASSERT guards the fixed indexes below.
  ASSERT_EQ(fixed.Replies().size(), 12u);
  EXPECT_EQ(fixed.Replies().front(), "E n");
  // name still holds the eleven n's from the loop above: one for the fixed element and ten for the
  // levels below it.
  EXPECT_EQ(fixed.Replies()[10], "E " + name);
  EXPECT_EQ(fixed.Replies()[11], "X " + name + "/n " + kMaxRecursion);
}

TEST_F(ReservedTest, GlobLeavesOutNodesTheCallerMayNotResolve) {
  // Both authorizers live through the whole table of cases and their logs are not cleared, so the
  // checks at the end see the sum of the cases.
  auto refuseA = std::make_shared<RecordingAuthorizer>(std::set<std::string>{"a"});
  auto allow = std::make_shared<RecordingAuthorizer>();
  struct Case {
    std::string name;
    std::shared_ptr<security::Authorizer> authA;  // "a"'s; the others allow
    bool withPrincipal;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // A refused node is left out with everything below it; one error with
      // an empty name ends the stream.
      {"refused", refuseA, true, {"E ", "E b leaf", "X  " + kOmitted}},
      // No authorizer: the default one, which admits no stranger.
      {"default", nullptr, true, {"E ", "E b leaf", "X  " + kOmitted}},
      // A server without a principal admits nobody.
      {"no principal", allow, false, {"X  " + kOmitted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so looked_up holds the lookups of that case alone.
    auto tree = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
        {"", {Children({"a", "b"}), allow}},
        {"a", {Children({"c"}), c.authA}},
        {"a/c", {LeafObject(), allow}},
        {"b", {LeafObject(), allow}},
    });
    FakeCall call("", "__Glob", c.withPrincipal);
    EXPECT_FALSE(Glob(tree, nullptr, call, "..."));
    EXPECT_EQ(call.Replies(), c.want);
    // Leaving a out of the replies is not enough: its child must not be looked up either, although
    // a/c has an authorizer that would allow it.
    for (const std::string& s : tree->looked_up) EXPECT_NE(s, "a/c");
  }
  // Every node is authorized with its own suffix and the tag "Resolve".
  EXPECT_EQ(refuseA->seen, (std::vector<std::string>{"a Resolve"}));
  // The "refused" and "default" cases each ask about the root and b, which makes four entries. The
  // case without a principal adds none although its root carries this authorizer, so the caller is
  // turned away before Authorize is called.
  EXPECT_EQ(allow->seen,
            (std::vector<std::string>{" Resolve", "b Resolve", " Resolve", "b Resolve"}));
}

TEST_F(ReservedTest, GlobUnderAReservedNameWalksTheReservedDispatcher) {
  auto auth = std::make_shared<RecordingAuthorizer>();
  // This tree has a "__debug" of its own, so a walk sent to the wrong dispatcher would find a node
  // there. The check after the loop shows that it was not consulted, not even when there is no
  // reserved dispatcher.
  auto normal = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
      {"", {Children({"a"}), auth}}, {"__debug", {LeafObject(), auth}}});
  // The reserved tree's root lists its one reserved name.
  auto debug = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
      {"", {Children({"__debug"}), auth}},
      {"__debug", {Children({"stats", "logs"}), auth}},
      {"__debug/stats", {LeafObject(), auth}},
      {"__debug/logs", {LeafObject(), auth}},
  });
  struct Case {
    std::string receiver, pattern;
    bool withReserved;
    std::vector<std::string> want;
    bool wantNotImplemented;
  };
  const std::vector<Case> cases = {
      {"__debug", "s*", true, {"E stats leaf"}, false},
      {"", "__debug/*", true, {"E __debug/stats leaf", "E __debug/logs leaf"}, false},
      {"__debug", "s*", false, {}, true},
      {"", "__debug/*", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver + " " + c.pattern);
    // The same authorizer guards both trees and serves all cases, so its log is emptied before
    // each call.
    auth->seen.clear();
    FakeCall call(c.receiver, "__Glob");
    base::Error err = Glob(normal, c.withReserved ? debug : nullptr, call, c.pattern);
    // With no reserved dispatcher the call itself fails and sends no reply, unlike the missing
    // glob support of a single node, which is reported in the stream. IDOf is expected to give an
    // empty string for a success.
    EXPECT_EQ(yerror::IDOf(err), c.wantNotImplemented ? kNotImplemented : "");
    EXPECT_EQ(call.Replies(), c.want);
    if (c.withReserved) {
      EXPECT_FALSE(auth->seen.empty());
      for (const std::string& s : auth->seen) EXPECT_TRUE(s.ends_with(" Debug")) << s;
    }
  }
  EXPECT_TRUE(normal->looked_up.empty());
}

TEST_F(ReservedTest, GlobChecksWhatAChildrenGlobberSends) {
  std::vector<base::Error> sendErrors;
  auto bad = std::make_shared<FuncChildren>(
      [&](const context::Ptr&, yrpc::GlobChildrenServerCall& call, const glob::Element* matcher) {
        EXPECT_EQ(matcher->pattern(), "x*");
        // Keeps the error for "a/b", the first of three rejected names. The loop goes on after it,
        // which checks that one bad name does not stop later ones: "xa" is still accepted.
        base::Error first;
        for (const char* child : {"a/b", "", "zz", "xa"}) {
          base::Error err = call.SendStream().Send(naming::GlobChildrenReplyName{child});
          sendErrors.push_back(err);
          if (!first) first = err;
        }
        // The name "e" does not match "x*", yet the send succeeds: errors are not held to the
        // matcher as child names are.
        EXPECT_FALSE(call.SendStream().Send(
            naming::GlobChildrenReplyError{naming::GlobError{"e", base::NewError("io")}}));
        return first;
      });
  auto tree = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
      {"", {Children({"p"})}},
      {"p", {yrpc::ObjectOf(bad)}},
  });
  FakeCall call("", "__Glob");
  ASSERT_FALSE(Glob(tree, nullptr, call, "p/x*"));
  const std::string badArg = "yx/y42/yerror.BadArg";
  // The message's end: after the component and the error's own text.
  const std::vector<std::string> want = {
      base::Sprintf("invalid child name: %q", "a/b"),
      base::Sprintf("invalid child name: %q", ""),
      base::Sprintf("child name does not match: %q", "zz"),
  };
  // Three rejected names and the accepted "xa" make four. ASSERT, because the loop below indexes
  // sendErrors by the positions in want.
  ASSERT_EQ(sendErrors.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(yerror::IDOf(sendErrors[i]), badArg);
    EXPECT_TRUE(sendErrors[i].As<yerror::E>()->Msg().ends_with(want[i]))
        << sendErrors[i].ToString();
  }
  EXPECT_FALSE(sendErrors.back());
  // The error the globber reports is joined to its node's name; the
  // globber's own failure keeps its identifier; the good child is walked.
  EXPECT_EQ(call.Replies(), (std::vector<std::string>{"X p/e yx/y42/yerror.Unknown",
                                                      "X p " + badArg, "X p/xa " + kNoExist}));
}

TEST_F(ReservedTest, GlobHandsTheRestOfThePatternToAnAllGlobber) {
  std::string given;
  auto all = std::make_shared<FuncAll>(
      [&](const context::Ptr&, yrpc::GlobServerCall& call, const glob::Glob* pattern) {
        given = pattern->String();
        naming::MountEntry e;
        e.Name = "x/y";
        // The globber sends names relative to its own node and the walker puts the node's name in
        // front: "x/y" arrives as "q/x/y", and "z" below as "q/z".
        EXPECT_FALSE(call.SendStream().Send(naming::GlobReplyEntry{e}));
        EXPECT_FALSE(call.SendStream().Send(
            naming::GlobReplyError{naming::GlobError{"z", yerror::ErrNoAccess.New(nullptr)}}));
        // Returned after two sends that succeeded. Those replies stand, and the failure is added
        // as one more error under the node's own name, q.
        return base::NewError("half done");
      });
  auto tree = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
      {"", {Children({"q", "r"})}},
      {"q", {yrpc::ObjectOf(all)}},
      {"r", {LeafObject()}},
  });
  FakeCall call("", "__Glob");
  ASSERT_FALSE(Glob(tree, nullptr, call, "q/a/..."));
  // Of "q/a/..." the element q was used up in reaching the node, so "a/..." is left.
  EXPECT_EQ(given, "a/...");
  // A failure that is not an identified error becomes Internal.
  EXPECT_EQ(call.Replies(), (std::vector<std::string>{"E q/x/y", "X q/z yx/y42/yerror.NoAccess",
                                                      "X q yx/y42/yerror.Internal"}));
}

TEST_F(ReservedTest, GlobStopsWhenTheContextEnds) {
  auto [ctx, cancel] = context::WithCancel(sectest::Ctx());
  base::Error sendErr;
  auto all = std::make_shared<FuncAll>(
      [&, cancel = cancel](const context::Ptr&, yrpc::GlobServerCall& call, const glob::Glob*) {
        // Cancels in the middle of the visit to q, when r is already in the queue. That covers
        // both places where the end has to be noticed: the next send and the next visit.
        cancel();
        naming::MountEntry e;
        e.Name = "late";
        sendErr = call.SendStream().Send(naming::GlobReplyEntry{e});
        return base::Error();
      });
  auto tree = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
      {"", {Children({"q", "r"})}},
      {"q", {yrpc::ObjectOf(all)}},
      {"r", {LeafObject()}},
  });
  FakeCall call("", "__Glob");
  // Passes the cancellable context in place of the helper's default. The walk returns no error;
  // the cancellation shows in sendErr, in the empty stream and in the short lookup log.
  EXPECT_FALSE(Glob(tree, nullptr, call, "*/x", ctx));
  EXPECT_EQ(yerror::IDOf(sendErr), "yx/y42/yerror.Aborted");
  EXPECT_TRUE(call.sent.empty());
  // "r" was queued but is not visited once the context has ended.
  EXPECT_EQ(tree->looked_up, (std::vector<std::string>{"", "q"}));
}

// ---------------------------------------------------------------------------
// Signatures.

std::vector<std::string> Outline(const std::vector<sig::Interface>& ifaces) {
  // One line per interface, such as "yx/test.Adder: Add". When package and name are both empty
  // only the dot is left of them, as in ".: Get".
  std::vector<std::string> out;
  for (const sig::Interface& i : ifaces) {
    std::string line = i.PkgPath + "." + i.Name + ":";
    for (const sig::Method& m : i.Methods) line += " " + m.Name;
    out.push_back(line);
  }
  return out;
}

TEST_F(ReservedTest, TheReservedDescription) {
  // Null dispatchers are enough here, because the invoker describes its own methods and no object
  // is looked up.
  auto inv = reservedInvoker(nullptr, nullptr);
  FakeCall call("", "__Signature");
  auto own = inv->Signature(sectest::Ctx(), call);
  ASSERT_TRUE(own.ok()) << own.error().ToString();
  ASSERT_EQ(own->size(), 1u);
  const sig::Interface& i = (*own)[0];
  EXPECT_EQ(i.Name, "__Reserved");
  EXPECT_EQ(i.PkgPath, "");
  EXPECT_EQ(i.Doc,
            "Reserved methods implemented by the RPC framework.  Each method name is prefixed with "
            "a double underscore \"__\".");
  EXPECT_TRUE(i.Embeds.empty());
  struct Want {
    std::string name, doc;
    std::vector<std::pair<std::string, std::string>> in, out;
  };
  // The invoker names its methods without underscores. The same three appear with the "__" prefix
  // when they are listed next to an object's interfaces, see kReservedOutline.
  const std::vector<Want> want = {
      {"Glob", "Glob returns all entries matching the pattern.", {{"pattern", ""}}, {}},
      {"MethodSignature",
       "MethodSignature returns the signature for the given method.",
       {{"method", "Method name whose signature will be returned."}},
       {{"", "Method signature for the given method."}}},
      {"Signature",
       "Signature returns all interface signatures implemented by the object.",
       {},
       {{"", "All interface signatures implemented by the object."}}},
  };
  // ASSERT keeps the loop from indexing past the end of i.Methods. The order is compared too.
  ASSERT_EQ(i.Methods.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const sig::Method& m = i.Methods[k];
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(m.Name, want[k].name);
    EXPECT_EQ(m.Doc, want[k].doc);
    EXPECT_TRUE(m.Tags.empty());
    std::vector<std::pair<std::string, std::string>> in, out;
    for (const sig::Arg& a : m.InArgs) in.emplace_back(a.Name, a.Doc);
    for (const sig::Arg& a : m.OutArgs) out.emplace_back(a.Name, a.Doc);
    EXPECT_EQ(in, want[k].in);
    EXPECT_EQ(out, want[k].out);
  }
}

class SignatureTest : public ReservedTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so Init would not run without the explicit call.
    ReservedTest::SetUp();
    // Made before the two dispatchers, whose nodes copy the pointer. Because both trees share it,
    // one log shows which suffix was asked about and under which tag.
    auth_ = std::make_shared<RecordingAuthorizer>(std::set<std::string>{"secret", "__secret"});
    normal_ = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
        {"adder", {yrpc::ObjectOf(std::make_shared<Adder>()), auth_}},
        {"leaf", {LeafObject(), auth_}},
        {"secret", {LeafObject(), auth_}},
        {"broken", Node::Failing(yerror::ErrBadState.New(nullptr))},
    });
    debug_ = std::make_shared<TreeDispatcher>(std::map<std::string, Node>{
        {"__debug", {LeafObject(), auth_}},
        {"__secret", {LeafObject(), auth_}},
    });
  }

  // The reserved method run as the server runs it, on `suffix`.
  base::Result<base::Any> Run(const std::string& suffix, const std::string& method,
                              const std::string& arg, bool withReserved) {
    FakeCall call(suffix, "__" + method);
    // Without the reserved dispatcher, names such as "__debug" have nothing to serve them, which
    // the cases with withReserved set to false rely on.
    auto inv = reservedInvoker(normal_, withReserved ? debug_ : nullptr);
    std::vector<ydl::NewValue> args;
    std::vector<ydl::Value> tags;
    if (base::Error err = inv->Prepare(sectest::Ctx(), method, 0, &args, &tags)) return err;
    // MethodSignature takes the method name as its one argument. Signature takes none, so Prepare
    // leaves args empty and arg is not used.
    if (!args.empty()) *static_cast<std::string*>(args[0].get()) = arg;
    std::vector<base::Any> results;
    if (base::Error err = inv->Invoke(sectest::Ctx(), call, method, args, &results)) return err;
    EXPECT_EQ(results.size(), 1u);
    // at() throws if there is no result, since the EXPECT above records a failure but lets the
    // function go on.
    return results.at(0);
  }
  base::Result<std::vector<sig::Interface>> Signature(const std::string& suffix,
                                                      bool withReserved = true) {
    auto r = Run(suffix, "Signature", "", withReserved);
    if (!r.ok()) return r.error();
    // Run hands back a base::Any, so the type asked for here has to be exactly the one the
    // reserved method returns.
    return *r->Get<std::vector<sig::Interface>>();
  }
  base::Result<sig::Method> MethodSignature(const std::string& suffix, const std::string& method,
                                            bool withReserved = true) {
    auto r = Run(suffix, "MethodSignature", method, withReserved);
    if (!r.ok()) return r.error();
    return *r->Get<sig::Method>();
  }

  std::shared_ptr<RecordingAuthorizer> auth_;
  std::shared_ptr<TreeDispatcher> normal_, debug_;
};

const std::string kReservedOutline = ".__Reserved: __Glob __MethodSignature __Signature";

TEST_F(SignatureTest, SignatureListsTheObjectsInterfacesAndTheReservedOne) {
  struct Case {
    std::string suffix;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"adder", {"yx/test.Adder: Add", kReservedOutline}},
      {"leaf", {".: Get", kReservedOutline}},
      {"__debug", {".: Get", kReservedOutline}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    auth_->seen.clear();
    auto ifaces = Signature(c.suffix);
    ASSERT_TRUE(ifaces.ok()) << ifaces.error().ToString();
    EXPECT_EQ(Outline(*ifaces), c.want);
    // The object's own authorizer was asked, with the tag of a walk there.
    EXPECT_EQ(auth_->seen, (std::vector<std::string>{
                               c.suffix + (c.suffix.starts_with("__") ? " Debug" : " Resolve")}));
  }

  auto adder = Signature("adder");
  ASSERT_TRUE(adder.ok());
  // The described interface comes first and the reserved one last, so index 0 is Adder.
  const sig::Method& add = (*adder)[0].Methods.at(0);
  EXPECT_EQ((*adder)[0].Doc, "// Adder adds.");
  EXPECT_EQ(add.Doc, "// Add adds one.");
  ASSERT_EQ(add.InArgs.size(), 1u);
  EXPECT_EQ(add.InArgs[0].Name, "n");
  ASSERT_EQ(add.Tags.size(), 1u);
  EXPECT_TRUE(ydl::EqualValue(add.Tags[0], ydl::ValueOf(access::Write)));
  auto leaf = Signature("leaf");
  ASSERT_TRUE(leaf.ok());
  // Leaf gives no description, so this text is supplied for its unnamed interface.
  EXPECT_EQ((*leaf)[0].Doc, "The empty interface contains methods not attached to any interface.");
}

TEST_F(SignatureTest, MethodSignature) {
  struct Case {
    std::string suffix, method;
    bool withReserved;
    std::string wantName, wantDoc;  // on success
    std::string wantErr;            // the error's identifier
  };
  const std::string unknownMethod = "yx/y42/yerror.UnknownMethod";
  // An empty wantErr marks a success. A missing object and a missing method both give
  // UnknownMethod, whereas Signature reports UnknownSuffix for a missing object.
  const std::vector<Case> cases = {
      {"adder", "Add", true, "Add", "// Add adds one.", ""},
      {"leaf", "Get", true, "Get", "", ""},
      {"__debug", "Get", true, "Get", "", ""},
      // A reserved method describes itself, on any name.
      {"leaf", "__Signature", true, "Signature",
       "Signature returns all interface signatures implemented by the object.", ""},
      {"nowhere", "__Glob", false, "Glob", "Glob returns all entries matching the pattern.", ""},
      {"leaf", "Nope", true, "", "", unknownMethod},
      {"nowhere", "Get", true, "", "", unknownMethod},
      {"__debug", "Get", false, "", "", unknownMethod},
      {"broken", "Get", true, "", "", "yx/y42/yerror.BadState"},
      // The object's authorizer refuses the caller.
      {"secret", "Get", true, "", "", "yx/y42/yerror.NoAccess"},
      {"__secret", "Get", true, "", "", "yx/y42/yerror.NoAccess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + " " + c.method);
    auto m = MethodSignature(c.suffix, c.method, c.withReserved);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(yerror::IDOf(m.error()), c.wantErr);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().ToString();
    EXPECT_EQ(m->Name, c.wantName);
    EXPECT_EQ(m->Doc, c.wantDoc);
  }
  auto missing = MethodSignature("nowhere", "Get");
  ASSERT_FALSE(missing.ok());
  // The text has to name the reserved method that was called, not just the method asked about.
  EXPECT_NE(missing.error().ToString().find("__MethodSignature"), std::string::npos)
      << missing.error().ToString();
  // A reserved method's own signature needs no lookup.
  EXPECT_EQ(std::count(normal_->looked_up.begin(), normal_->looked_up.end(), "nowhere"), 2);
}

TEST_F(SignatureTest, SignatureFailures) {
  struct Case {
    std::string suffix;
    bool withReserved;
    std::vector<std::string> wantChain;
  };
  const std::string badAuth = "yx/x/ref/runtime/internal/rpc.badAuth";
  // Chains run from the outermost error inwards. For a refusal, NoAccess wraps badAuth, which
  // wraps the authorizer's plain "refused" error, shown as Unknown. Lookup errors come back
  // without such a wrapping: "broken" has BadState alone.
  const std::vector<Case> cases = {
      {"nowhere", true, {"yx/y42/yerror.UnknownSuffix"}},
      {"__debug", false, {"yx/y42/yerror.UnknownSuffix"}},
      {"broken", true, {"yx/y42/yerror.BadState"}},
      {"secret", true, {"yx/y42/yerror.NoAccess", badAuth, "yx/y42/yerror.Unknown"}},
      {"__secret", true, {"yx/y42/yerror.NoAccess", badAuth, "yx/y42/yerror.Unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto ifaces = Signature(c.suffix, c.withReserved);
    ASSERT_FALSE(ifaces.ok());
    EXPECT_EQ(yrpc::testing::IdChain(ifaces.error()), c.wantChain);
  }
  auto missing = Signature("nowhere");
  EXPECT_NE(missing.error().ToString().find("nowhere"), std::string::npos)
      << missing.error().ToString();
}

// ---------------------------------------------------------------------------
// What the server shares with the reserved methods.

TEST_F(ReservedTest, ObjectToInvoker) {
  // An empty Object, such as Lookup returns for an unknown suffix, is an error here, so a caller
  // has to handle a missing object first if it wants a different identifier.
  EXPECT_EQ(yerror::IDOf(objectToInvoker(yrpc::Object()).error()),
            "yx/x/ref/runtime/internal/rpc.errNilObject");
  yrpc::Object children = Children({"a"});
  auto same = objectToInvoker(children);
  ASSERT_TRUE(same.ok());
  // Compares pointers: an object that brings its own invoker gets that one back, not a copy or a
  // wrapper.
  EXPECT_EQ(*same, children.Invoker);
  auto reflected = objectToInvoker(LeafObject());
  ASSERT_TRUE(reflected.ok()) << reflected.error().ToString();
  std::vector<ydl::NewValue> args;
  std::vector<ydl::Value> tags;
  // Preparing Leaf's "Get" shows that the invoker made by reflection knows the object's methods.
  EXPECT_FALSE((*reflected)->Prepare(sectest::Ctx(), "Get", 0, &args, &tags));
}

TEST_F(ReservedTest, Authorize) {
  struct Case {
    std::string name;
    bool withPrincipal;
    std::shared_ptr<const security::Authorizer> auth;
    bool wantAllowed;
  };
  // "no principal" pairs a missing principal with AllowEveryone, so the refusal cannot come from
  // the authorizer. In "refused" the set holds "s", the suffix given to the call below.
  const std::vector<Case> cases = {
      {"allowed", true, security::AllowEveryone(), true},
      {"refused", true, std::make_shared<RecordingAuthorizer>(std::set<std::string>{"s"}), false},
      // The default authorizer: the caller shares no blessing name.
      {"default", true, nullptr, false},
      {"no principal", false, security::AllowEveryone(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCall call("s", "Get", c.withPrincipal);
    base::Error err = authorize(sectest::Ctx(), *call.Security(), c.auth);
    if (c.wantAllowed) {
      EXPECT_FALSE(err) << err.ToString();
      continue;
    }
    std::vector<std::string> chain = yrpc::testing::IdChain(err);
    // ASSERT guards the two indexes that follow. Errors deeper in the chain depend on why the
    // caller was refused, so they are not compared.
    ASSERT_GE(chain.size(), 2u) << err.ToString();
    EXPECT_EQ(chain[0], "yx/y42/yerror.NoAccess");
    EXPECT_EQ(chain[1], "yx/x/ref/runtime/internal/rpc.badAuth");
    // The message names the target as suffix and method joined by a dot: "s" and "Get" give
    // "s.Get".
    EXPECT_NE(err.ToString().find("s.Get"), std::string::npos) << err.ToString();
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
