/*
 * Runs small classes, each with an operation table, through ObjectOf and ReflectInvoker, and
 * checks either the invoker that results or the error that refuses the type. Errors are compared
 * as chains of IDs, outermost first, so a change of message text does not break those checks. The
 * calling tests follow the order a server needs: Prepare makes the argument places and gives the
 * tags, the test writes into the places through rv(), and Invoke fills the results. The remaining
 * tests cover signatures, globbing, the stop on an empty object, and a type first used by several
 * threads at once.
 */
#include "y42/rpc/invoker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/reflect_impl.h"
#include "y42/rpc/rpc_testutil.h"
#include "y42/rpc/stream.h"
#include "y42/security/access/access.h"
#include "y42/ydl/convert.h"
#include "y42/ydlroot/signature/signature.h"

namespace y42::rpc {
namespace {

namespace sig = ydlroot::signature;
namespace access = security::access;
using testing::IdChain;

// Describes a method by names alone: no argument types are given, so those in a signature must
// come from the operation itself. The doc text follows from the name ("Echo" gives "// Echo
// doc."), which the Signature test relies on.
MethodDesc Described(std::string name, std::vector<std::string> ins, std::vector<std::string> outs,
                     const access::Tag& tag) {
  MethodDesc m;
  m.Name = std::move(name);
  // Reads m.Name, because name has just been moved from.
  m.Doc = "// " + m.Name + " doc.";
  for (auto& n : ins) m.InArgs.push_back({n, ""});
  for (auto& n : outs) m.OutArgs.push_back({n, ""});
  m.Tags = {ydl::ValueOf(tag)};
  return m;
}

// A well-formed object: described methods, one undescribed, one hidden.
class Calc : public Describer {
 public:
  // Returns whatever the test last stored in err, which shows that Invoke hands an operation's own
  // error through.
  base::Error Zeta(const context::Ptr&, const ServerCall&) { return err; }
  base::Result<std::string> Echo(const context::Ptr&, const ServerCall&, const std::string& s) {
    return s + "!";
  }
  // A tuple counts as several results: 21 comes back as the two results 42 and "two". No interface
  // describes this method, so it has no tags.
  base::Result<std::tuple<int64_t, std::string>> Two(const context::Ptr&, const ServerCall&,
                                                     const int64_t& n) {
    return std::make_tuple(n * 2, std::string("two"));
  }
  // Takes the untyped stream call, so both its streams are reported with the any type.
  base::Error Any(const context::Ptr&, StreamServerCall&) { return base::Error(); }
  // Has the same shape as Zeta, so only its name can get it refused.
  base::Error hidden(const context::Ptr&, const ServerCall&) { return base::Error(); }
  std::vector<InterfaceDesc> Describe__() const override {
    InterfaceDesc d;
    d.Name = "Calc";
    d.PkgPath = "yx/test";
    d.Doc = "// Calc calculates.";
    d.Embeds = {{"Base", "yx/base", "// Base."}};
    // Declaration order differs from name order on purpose.
    d.Methods = {Described("Zeta", {}, {}, access::Write),
                 Described("Echo", {"s", "extra"}, {"out"}, access::Read),
                 Described("Missing", {}, {}, access::Admin)};
    return {d};
  }
  // Empty means success. A test may set it after making the invoker, since the invoker works on
  // the same object.
  base::Error err;
  YRPC_OPERATIONS(Calc, Zeta, Echo, Two, Any, hidden, Describe__)
};
YRPC_DEFINE_OPERATIONS(Calc);

// Neither operation starts with a context: Foo has none and Bar has a string in its place. Such
// operations are passed over as non-RPC methods rather than reported as malformed, so the type
// fails only because nothing is left to serve.
class NoContext {
 public:
  base::Error Foo(const ServerCall&, const std::string&) { return base::Error(); }
  base::Error Bar(const std::string&, const ServerCall&) { return base::Error(); }
  YRPC_OPERATIONS(NoContext, Foo, Bar)
};
YRPC_DEFINE_OPERATIONS(NoContext);

class NoOps {
 public:
  YRPC_OPERATIONS(NoOps)
};
YRPC_DEFINE_OPERATIONS(NoOps);

// Has no RPC method at all, yet is accepted, because answering a glob is enough.
class OnlyGlobChildren : public ChildrenGlobber {
 public:
  base::Error GlobChildren__(const context::Ptr&, GlobChildrenServerCall&,
                             const glob::Element*) override {
    return base::Error();
  }
  YRPC_OPERATIONS(OnlyGlobChildren, GlobChildren__)
};
YRPC_DEFINE_OPERATIONS(OnlyGlobChildren);

// Has the arguments of a glob operation but an integer result. It derives from no globber
// interface, so the compiler accepts it and the refusal must come from the reflection code.
class BadGlob {
 public:
  int64_t Glob__(const context::Ptr&, GlobServerCall&, const glob::Glob*) { return 0; }
  YRPC_OPERATIONS(BadGlob, Glob__)
};
YRPC_DEFINE_OPERATIONS(BadGlob);

// Uses a glob call where an ordinary method needs a plain or streaming call.
class GlobCallMethod {
 public:
  base::Error Foo(const context::Ptr&, GlobServerCall&) { return base::Error(); }
  YRPC_OPERATIONS(GlobCallMethod, Foo)
};
YRPC_DEFINE_OPERATIONS(GlobCallMethod);

// The context and call are right, so Foo counts as a malformed RPC method and refuses the whole
// type, unlike the operations of NoContext, which are only passed over.
class NoFinalError {
 public:
  int64_t Foo(const context::Ptr&, const ServerCall&) { return 0; }
  YRPC_OPERATIONS(NoFinalError, Foo)
};
YRPC_DEFINE_OPERATIONS(NoFinalError);

// Calls that offer the ServerCall operations but are no valid typed call.
using CallBase = testing::NullCall<ServerCall>;
class NoInitCall : public CallBase {};
// Init exists but takes an integer where a StreamServerCall& is needed.
class BadInitCall : public CallBase {
 public:
  void Init(const int64_t&) {}
};
// Init is right here, so the check gets past it and fails on the missing stream methods.
class NoStreamCall : public CallBase {
 public:
  void Init(StreamServerCall&) {}
};
// Takes the call type as a parameter, so one class covers the three invalid typed calls above.
template <typename C>
class TypedCallUser {
 public:
  base::Error Foo(const context::Ptr&, C*) { return base::Error(); }
  YRPC_OPERATIONS(TypedCallUser, Foo)
};
template <typename C>
YRPC_DEFINE_OPERATIONS(TypedCallUser<C>);

// Two interfaces describe the same Foo, one with the Read tag and one with Write. Neither wins;
// the type is refused.
class DifferentTags : public Describer {
 public:
  base::Error Foo(const context::Ptr&, const ServerCall&) { return base::Error(); }
  std::vector<InterfaceDesc> Describe__() const override {
    InterfaceDesc a, b;
    a.Name = "A";
    a.Methods = {Described("Foo", {}, {}, access::Read)};
    b.Name = "B";
    b.Methods = {Described("Foo", {}, {}, access::Write)};
    return {a, b};
  }
  YRPC_OPERATIONS(DifferentTags, Foo, Describe__)
};
YRPC_DEFINE_OPERATIONS(DifferentTags);

// Both Init calls run before a test makes its first invoker, as the error definitions and the tag
// type must be in place by then. ctx_ stays as constructed, since the operations here ignore it.
class InvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    access::Init();
  }
  context::Ptr ctx_;
  testing::FakeStreamServerCall call_;
};

// Takes the definitions themselves, so the expected chains follow their IDs.
std::vector<std::string> Ids(std::initializer_list<const yerror::ErrorDefBase*> defs) {
  std::vector<std::string> out;
  for (const yerror::ErrorDefBase* d : defs) out.push_back(d->ID);
  return out;
}

TEST_F(InvokerTest, RefusedTypes) {
  struct Case {
    const char* name;
    std::function<Object()> obj;
    std::vector<std::string> chain;
    const char* method;  // the errAbortedDetail method parameter, if any
  };
  const auto& aborted = yerror::ErrAborted;
  // A malformed operation gives errAbortedDetail, then ErrAborted, then the reason. Clashing tags
  // give a longer chain, with ErrAborted in it twice. An empty Object and an Object of a null
  // pointer must fail alike.
  const Case cases[] = {
      {"no object", [] { return Object(); }, Ids({&errReflectInvokerNil}), nullptr},
      {"null pointer", [] { return ObjectOf(std::shared_ptr<Calc>()); },
       Ids({&errReflectInvokerNil}), nullptr},
      {"no context", [] { return ObjectOf(std::make_shared<NoContext>()); },
       Ids({&errNoCompatibleMethods}), nullptr},
      {"no operations", [] { return ObjectOf(std::make_shared<NoOps>()); },
       Ids({&errNoCompatibleMethods}), nullptr},
      {"Glob__ of a wrong result", [] { return ObjectOf(std::make_shared<BadGlob>()); },
       Ids({&errAbortedDetail, &aborted, &errBadGlob}), "Glob__"},
      {"a glob call as a method's call",
       [] { return ObjectOf(std::make_shared<GlobCallMethod>()); },
       Ids({&errAbortedDetail, &aborted, &errNeedStreamingCall}), "Foo"},
      {"no final error", [] { return ObjectOf(std::make_shared<NoFinalError>()); },
       Ids({&errAbortedDetail, &aborted, &errNoFinalErrorOutArg}), "Foo"},
      {"typed call without Init",
       [] { return ObjectOf(std::make_shared<TypedCallUser<NoInitCall>>()); },
       Ids({&errAbortedDetail, &aborted, &errNeedInitMethod}), "Foo"},
      {"typed call with a wrong Init",
       [] { return ObjectOf(std::make_shared<TypedCallUser<BadInitCall>>()); },
       Ids({&errAbortedDetail, &aborted, &errNeedNeedSigFunc}), "Foo"},
      {"typed call without streams",
       [] { return ObjectOf(std::make_shared<TypedCallUser<NoStreamCall>>()); },
       Ids({&errAbortedDetail, &aborted, &errNeedStreamMethod}), "Foo"},
      {"different tags", [] { return ObjectOf(std::make_shared<DifferentTags>()); },
       Ids({&errTagError, &aborted, &errUnknown, &aborted, &errDifferentTags}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = ReflectInvoker(c.obj());
    ASSERT_FALSE(inv.ok());
    EXPECT_EQ(IdChain(inv.error()), c.chain) << inv.error().ToString();
    if (c.method != nullptr) {
      const auto* e = inv.error().As<yerror::E>();
      ASSERT_NE(e, nullptr);
      // Index 3 is read next, so a shorter list has to end the test here.
      ASSERT_GE(e->ParamList.size(), 4u);
      EXPECT_EQ(*e->ParamList[3].Get<std::string>(), c.method);
    }
  }
}

TEST_F(InvokerTest, NoCompatibleMethodsNamesTheReasons) {
  auto inv = ReflectInvoker(ObjectOf(std::make_shared<NoContext>()));
  ASSERT_FALSE(inv.ok());
  const auto* e = inv.error().As<yerror::E>();
  ASSERT_NE(e, nullptr);
  // This parameter has two forms: a map from operation name to reason when the type has
  // operations, and a plain string when it has none. Get gives null for a type that is not held.
  const auto* errs = e->ParamList[3].Get<std::map<std::string, base::Error>>();
  ASSERT_NE(errs, nullptr);
  ASSERT_EQ(errs->size(), 2u);
  for (const auto& [name, err] : *errs) {
    EXPECT_EQ(IdChain(err), Ids({&yerror::ErrBadArg, &errNonRPCMethod})) << name;
  }

  inv = ReflectInvoker(ObjectOf(std::make_shared<NoOps>()));
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(*inv.error().As<yerror::E>()->ParamList[3].Get<std::string>(), "no exported methods");
  EXPECT_TRUE(TypeCheckMethods(ObjectOf(std::make_shared<NoOps>())).empty());
}

// Shows that every operation gets an entry, good or bad: at() would throw for a missing name, and
// an empty error means the operation qualifies. An empty object gives an empty map, not a failure.
TEST_F(InvokerTest, TypeCheckMethods) {
  auto errs = TypeCheckMethods(ObjectOf(std::make_shared<Calc>()));
  EXPECT_FALSE(errs.at("Zeta"));
  EXPECT_FALSE(errs.at("Two"));
  EXPECT_EQ(IdChain(errs.at("hidden")), Ids({&yerror::ErrBadArg, &errMethodNotExported}));
  EXPECT_EQ(IdChain(errs.at("Describe__")), Ids({&yerror::ErrInternal, &errReservedMethod}));
  EXPECT_TRUE(TypeCheckMethods(Object()).empty());
}

TEST_F(InvokerTest, OnlyGlobChildrenIsAccepted) {
  auto obj = std::make_shared<OnlyGlobChildren>();
  auto inv = ReflectInvoker(ObjectOf(obj));
  ASSERT_TRUE(inv.ok()) << inv.error().ToString();
  std::vector<ydl::NewValue> args;
  std::vector<ydl::Value> tags;
  // The glob operation is reached through Globber() and cannot be called as a method by its name.
  EXPECT_EQ(IdChain((*inv)->Prepare(ctx_, "GlobChildren__", 3, &args, &tags)),
            Ids({&yerror::ErrUnknownMethod}));
  std::shared_ptr<GlobState> gs = (*inv)->Globber();
  ASSERT_NE(gs, nullptr);
  // The state refers to the served object itself, and AllGlobber is null because the type has no
  // Glob__.
  EXPECT_EQ(gs->ChildrenGlobber, obj);
  EXPECT_EQ(gs->AllGlobber, nullptr);
}

// The three vectors are reused from call to call on purpose: Prepare and Invoke must replace what
// an earlier call left. Echo leaves one tag and Two must then give none; Two leaves two results
// and Zeta must then give none.
TEST_F(InvokerTest, PrepareAndInvoke) {
  auto calc = std::make_shared<Calc>();
  auto inv = ReflectInvoker(ObjectOf(calc));
  ASSERT_TRUE(inv.ok()) << inv.error().ToString();
  std::vector<ydl::NewValue> args;
  std::vector<ydl::Value> tags;
  std::vector<base::Any> results;

  // The count is not checked here; the places are the method's own.
  ASSERT_FALSE((*inv)->Prepare(ctx_, "Echo", 7, &args, &tags));
  ASSERT_EQ(args.size(), 1u);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_TRUE(ydl::EqualValue(tags[0], ydl::ValueOf(access::Read)));
  *args[0].rv().As<std::string>() = "hi";
  ASSERT_FALSE((*inv)->Invoke(ctx_, call_, "Echo", args, &results));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0].Get<std::string>(), "hi!");

  ASSERT_FALSE((*inv)->Prepare(ctx_, "Two", 1, &args, &tags));
  EXPECT_TRUE(tags.empty());  // described nowhere
  *args[0].rv().As<int64_t>() = 21;
  ASSERT_FALSE((*inv)->Invoke(ctx_, call_, "Two", args, &results));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(*results[0].Get<int64_t>(), 42);
  EXPECT_EQ(*results[1].Get<std::string>(), "two");

  // Only an error: no results, the error unchanged.
  calc->err = base::NewError("zeta failed");
  ASSERT_FALSE((*inv)->Prepare(ctx_, "Zeta", 0, &args, &tags));
  base::Error err = (*inv)->Invoke(ctx_, call_, "Zeta", args, &results);
  EXPECT_EQ(err, calc->err);
  EXPECT_TRUE(results.empty());

  // Four ways to be unknown: not exported, reserved, described but not served, and neither
  // described nor served.
  for (const char* m : {"hidden", "Describe__", "Missing", "nope"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(IdChain((*inv)->Prepare(ctx_, m, 0, &args, &tags)), Ids({&yerror::ErrUnknownMethod}));
    EXPECT_EQ(IdChain((*inv)->Invoke(ctx_, call_, m, args, &results)),
              Ids({&yerror::ErrUnknownMethod}));
  }
  // Places of another method are refused, not read as the wrong type.
  ASSERT_FALSE((*inv)->Prepare(ctx_, "Two", 1, &args, &tags));
  // Echo and Two both take one argument, so comparing counts would not catch this; the int64_t
  // place has to be refused by its type.
  EXPECT_EQ(IdChain((*inv)->Invoke(ctx_, call_, "Echo", args, &results)),
            Ids({&yerror::ErrBadArg}));
}

TEST_F(InvokerTest, Signature) {
  auto inv = ReflectInvoker(ObjectOf(std::make_shared<Calc>()));
  ASSERT_TRUE(inv.ok());
  auto s = (*inv)->Signature(ctx_, call_);
  ASSERT_TRUE(s.ok());
  // One interface from Describe__, then a nameless one for the served methods it leaves out, Any
  // and Two.
  ASSERT_EQ(s->size(), 2u);
  const sig::Interface& calc = (*s)[0];
  EXPECT_EQ(calc.Name, "Calc");
  EXPECT_EQ(calc.PkgPath, "yx/test");
  EXPECT_EQ(calc.Doc, "// Calc calculates.");
  ASSERT_EQ(calc.Embeds.size(), 1u);
  EXPECT_EQ(calc.Embeds[0].Name, "Base");
  // Described and served, in name order; "Missing" is not served.
  ASSERT_EQ(calc.Methods.size(), 2u);
  EXPECT_EQ(calc.Methods[0].Name, "Echo");
  EXPECT_EQ(calc.Methods[0].Doc, "// Echo doc.");
  ASSERT_EQ(calc.Methods[0].InArgs.size(), 1u);  // only as many as the method has
  EXPECT_EQ(calc.Methods[0].InArgs[0].Name, "s");
  // The type comes from the C++ parameter, the name from the description.
  EXPECT_EQ(calc.Methods[0].InArgs[0].Type, ydl::StringType());
  EXPECT_EQ(calc.Methods[0].OutArgs[0].Name, "out");
  EXPECT_EQ(calc.Methods[1].Name, "Zeta");
  ASSERT_EQ(calc.Methods[1].Tags.size(), 1u);

  const sig::Interface& rest = (*s)[1];
  EXPECT_EQ(rest.Name, "");
  EXPECT_EQ(rest.PkgPath, "");
  EXPECT_EQ(rest.Doc, "The empty interface contains methods not attached to any interface.");
  ASSERT_EQ(rest.Methods.size(), 2u);
  EXPECT_EQ(rest.Methods[0].Name, "Any");
  ASSERT_TRUE(rest.Methods[0].InStream.has_value());
  EXPECT_EQ(rest.Methods[0].InStream->Type, ydl::AnyType());
  ASSERT_TRUE(rest.Methods[0].OutStream.has_value());
  EXPECT_EQ(rest.Methods[1].Name, "Two");
  // Both parts of the tuple appear, although no description names them.
  EXPECT_EQ(rest.Methods[1].OutArgs.size(), 2u);

  // A changed copy does not reach the next caller.
  (*s)[0].Methods.clear();
  (*s)[0].Name = "changed";
  // Asks again, because calc refers into the copy just changed.
  auto again = (*inv)->Signature(ctx_, call_);
  EXPECT_EQ((*again)[0].Name, "Calc");
  EXPECT_EQ((*again)[0].Methods.size(), 2u);

  auto m = (*inv)->MethodSignature(ctx_, call_, "Two");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Name, "Two");
  EXPECT_EQ(IdChain((*inv)->MethodSignature(ctx_, call_, "Missing").error()),
            Ids({&yerror::ErrUnknownMethod}));
}

// A glob call that records the children sent.
class RecordingGlobChildrenCall : public testing::NullCall<GlobChildrenServerCall>,
                                  public GlobChildrenServerCall::Sender {
 public:
  // The call is its own sender, so what is sent can be read from the call afterwards.
  GlobChildrenServerCall::Sender& SendStream() override { return *this; }
  base::Error Send(const naming::GlobChildrenReply& r) override {
    // Get gives null for a reply that is not a name, and such a reply is not recorded.
    if (const auto* n = r.Get<naming::GlobChildrenReplyName>()) sent.push_back(n->Value);
    return base::NewError("send failed");  // does not stop the listing
  }
  std::vector<std::string> sent;
};

// With the pattern a*, the children a, b, ab and ba come down to a and ab, since the star also
// matches nothing. An empty list still has to give a globber.
TEST_F(InvokerTest, ChildrenGlobberInvoker) {
  auto g = glob::Parse("a*");
  ASSERT_TRUE(g.ok());
  // Kept in a variable because GlobChildren__ takes a pointer to it.
  glob::Element matcher = g->Head();
  struct Case {
    std::vector<std::string> children;
    std::vector<std::string> sent;
  } cases[] = {{{}, {}}, {{"a", "b", "ab", "ba"}, {"a", "ab"}}};
  for (const Case& c : cases) {
    std::shared_ptr<Invoker> inv = ChildrenGlobberInvoker(c.children);
    std::shared_ptr<GlobState> gs = inv->Globber();
    ASSERT_NE(gs, nullptr);
    ASSERT_NE(gs->ChildrenGlobber, nullptr);
    RecordingGlobChildrenCall call;
    // Each Send fails, yet the listing goes on from "a" to "ab" and reports no error itself.
    EXPECT_FALSE(gs->ChildrenGlobber->GlobChildren__(ctx_, call, &matcher));
    EXPECT_EQ(call.sent, c.sent);
    std::vector<ydl::NewValue> args;
    std::vector<ydl::Value> tags;
    EXPECT_EQ(IdChain(inv->Prepare(ctx_, "GlobChildren__", 0, &args, &tags)),
              Ids({&yerror::ErrUnknownMethod}));
  }
}

TEST_F(InvokerTest, OrDieStopsOnNoObject) {
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(ReflectInvokerOrDie(Object()), "ReflectInvoker\\(nil\\) is invalid");
}

// A type first met by many threads at once: one entry wins, all invokers work.
class Fresh {
 public:
  base::Result<int64_t> Get(const context::Ptr&, const ServerCall&) { return int64_t{7}; }
  YRPC_OPERATIONS(Fresh, Get)
};
YRPC_DEFINE_OPERATIONS(Fresh);

// Uses Fresh, which no other test here touches; an earlier use would fill the registry and leave
// no race to test. Each of the 8 threads makes 20 invokers, so later rounds also cover the
// finished entry.
TEST_F(InvokerTest, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      testing::FakeStreamServerCall call;
      for (int j = 0; j < 20; ++j) {
        auto inv = ReflectInvoker(ObjectOf(std::make_shared<Fresh>()));
        if (!inv.ok()) return;
        std::vector<ydl::NewValue> args;
        std::vector<ydl::Value> tags;
        std::vector<base::Any> results;
        // A true value is an error here. The thread then leaves without counting itself, and the
        // total falls short of 8.
        if ((*inv)->Prepare(nullptr, "Get", 0, &args, &tags)) return;
        if ((*inv)->Invoke(nullptr, call, "Get", args, &results)) return;
        if (*results[0].Get<int64_t>() != 7) return;
      }
      ok.fetch_add(1);
    });
  }
  // The threads use ok by reference, so they must end before it is read or goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace y42::rpc
