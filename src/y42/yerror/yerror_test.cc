/*
 * Checks the error module from the outside: errors are made, converted, given sub-errors and
 * shared between threads, then compared with exact texts, parameters, identifiers, actions and
 * stacks. Contexts come from a fixture that supplies the component, the span name and the
 * language, which become the first two parameters and the choice of format. The format catalogue
 * and the program name are shared by the whole process, so tests that register formats use
 * identifiers of their own, and the program name must be "prog" again when a test ends. Small
 * functions that are kept out of line serve as known callers for the stack checks.
 */
#include "y42/yerror/yerror.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/stack.h"
#include "gtest/gtest.h"
#include "y42/context/context.h"
#include "y42/i18n/catalogue.h"
#include "y42/i18n/lang_id.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/yerror/stackless.h"
#include "y42/ytrace/fake_manager_testutil.h"
#include "y42/ytrace/ytrace.h"

namespace y42::yerror {
namespace {

using internal::Access;

// Gives the E that err holds. For another kind of error it records a failure and returns one
// shared empty E, so that the caller's checks go on without a null pointer. The reference does not
// keep the error alive: callers hold err in a variable while they use it.
const E& AsE(const base::Error& err) {
  const E* e = err.As<E>();
  if (e == nullptr) ADD_FAILURE() << "not an E: " << err.ToString();
  static const E kEmpty;
  return e == nullptr ? kEmpty : *e;
}

// The parameters of an error in their default text forms.
std::vector<std::string> ParamTexts(const E& e) {
  // The two names come first, so an error made with "row1" in component "app" and span "Put" gives
  // {"app", "Put", "row1"}.
  std::vector<std::string> out;
  for (const base::Any& p : e.ParamList) out.push_back(base::Sprint(p));
  return out;
}
std::vector<std::string> ParamTexts(const base::Error& err) { return ParamTexts(AsE(err)); }

// Counts the lines that equal `line` in full; a longer line that merely contains it does not
// count. A last line without a line feed is still compared, and empty text has no lines: "a\nb\na"
// holds "a" twice.
int CountLines(const std::string& text, const std::string& line) {
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, line) == 0) ++n;
    start = end + 1;
  }
  return n;
}

// Each test gets its own root context, while the registered formats and the program name stay in
// place from one test to the next.
class YErrorTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. Init puts the standard formats in the catalogue, without
  // which the expected messages would read as bare identifiers and parameters. The path given as
  // program name is cut to "prog", the component seen in errors made with a null context.
  static void SetUpTestSuite() {
    Init();
    SetProgramName("/usr/local/bin/prog");
    // Set for "fr" alone, so that a context in "fr-CA" finds it only by falling back to the base
    // language.
    i18n::Cat().Set("fr", "yx/test.Chose", "{1:}{2:} chose{:_}");
  }

  // Keeps two contexts: root_ has no trace manager, for the case that needs none, and traced_ adds
  // the fake one from which Ctx starts its traces.
  void SetUp() override {
    auto [ctx, cancel] = context::RootContext();
    root_ = ctx;
    cancel_ = cancel;
    traced_ = ytrace::WithManager(root_, std::make_shared<ytrace::testing::FakeManager>());
  }
  void TearDown() override { cancel_(); }

  // A context of component `component` whose current span is `span` (a root
  // span, with the empty name, when span is empty), in language `lang`
  // (none when empty).
  context::Ptr Ctx(const std::string& component, const std::string& span,
                   const std::string& lang = "") {
    // Each call starts a trace of its own, so contexts made by two calls share no span. The order
    // matters little for the component and language, but the named span must come after the new
    // trace to be the current one; left out, the operation name is empty and messages begin with
    // "app: " instead of "app:Put: ".
    context::Ptr ctx = ytrace::WithNewTrace(traced_).ctx;
    if (!span.empty()) ctx = ytrace::WithNewSpan(ctx, span).ctx;
    if (!component.empty()) ctx = WithComponentName(ctx, component);
    if (!lang.empty()) ctx = i18n::WithLangID(ctx, lang);
    return ctx;
  }

  context::Ptr root_;
  context::Ptr traced_;
  context::CancelFunc cancel_;
};

// Kept out of line so that it has a frame of its own: the stack tests look for this function's
// name in the first frame, and inlining would remove it.
[[gnu::noinline]] base::Error MakeNoExistHere(const context::Ptr& ctx) {
  return New(ErrNoExist, ctx, "here");
}

// Passes both errors as parameters in the order given, which matters because only the stack of the
// last one is chained.
[[gnu::noinline]] base::Error MakeInternalHere(const context::Ptr& ctx, const base::Error& a,
                                               const base::Error& b) {
  return New(ErrInternal, ctx, a, b);
}

// The known caller for Convert; a foreign error has no frames to keep, so the stack is captured
// here.
[[gnu::noinline]] base::Error ConvertHere(const context::Ptr& ctx, const base::Error& err) {
  return Convert(ErrInternal, ctx, err);
}

// Runs one table through NewWithSkip and checks the message, the identifier, the action and the
// number of parameters for each way of finding names and format.
TEST_F(YErrorTest, NewMessages) {
  const IDAction chose{"yx/test.Chose", NoRetry};
  // Must stay unregistered: its row expects the text that is used when the catalogue has no format
  // for the identifier.
  const IDAction never{"yx/test.Never", RetryBackoff};
  struct Case {
    const char* name;
    context::Ptr ctx;
    IDAction id;
    std::vector<base::Any> params;
    std::string msg;
  };
  // With "{1:}{2:} chose{:_}" and the parameters app, Put and x, {1:} writes "app:", {2:} writes
  // "Put:" and {:_} writes ": x", which gives "app:Put: chose: x". An empty name writes nothing,
  // not even its colon. A format without {:_} drops the remaining parameters from the text. German
  // has no formats and does not fall back to English, so that row reads as identifier and
  // parameters.
  const Case cases[] = {
      {"component and span",
       Ctx("app", "Put"),
       ErrNoExist,
       {base::Any(std::string("row1"))},
       "app:Put: Does not exist: row1"},
      {"unnamed span",
       Ctx("app", ""),
       ErrNoExist,
       {base::Any(std::string("row1"))},
       "app: Does not exist: row1"},
      {"no context", nullptr, ErrNoExist, {base::Any(std::string("x"))}, "prog: Does not exist: x"},
      {"no manager",
       WithComponentName(root_, "app"),
       ErrNoExist,
       {base::Any(3)},
       "app: Does not exist: 3"},
      {"base language",
       Ctx("app", "Put", "fr-CA"),
       chose,
       {base::Any(std::string("x"))},
       "app:Put: chose: x"},
      {"language without formats",
       Ctx("app", "Put", "de"),
       ErrNoExist,
       {base::Any(std::string("x"))},
       "yx/y42/yerror.NoExist: app Put x"},
      {"never registered",
       Ctx("app", "Put"),
       never,
       {base::Any(std::string("row1"))},
       "yx/test.Never: app Put row1"},
      {"empty identifier",
       Ctx("app", "Put"),
       IDAction{},
       {base::Any(std::string("row1"))},
       "app:Put: Error: row1"},
      {"format without rest",
       Ctx("app", "Put"),
       ErrBadVersion,
       {base::Any(std::string("v2"))},
       "app:Put: Version is out of date"},
      {"several parameters",
       Ctx("app", "Put"),
       ErrBadArg,
       {base::Any(std::string("k")), base::Any(7), base::Any(true)},
       "app:Put: Bad argument: k 7 true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = internal::NewWithSkip(0, c.id, c.ctx, c.params);
    const E& e = AsE(err);
    EXPECT_EQ(e.Msg(), c.msg);
    EXPECT_EQ(err.ToString(), c.msg);
    // Holds for the empty identifier too: the message is taken from Unknown's format, but the
    // error itself keeps the empty identifier.
    EXPECT_EQ(e.ID, c.id.ID);
    EXPECT_EQ(IDOf(err), c.id.ID);
    EXPECT_EQ(ActionOf(err), c.id.Action);
    // The component and operation names are put in front of the given parameters, hence two more.
    EXPECT_EQ(e.ParamList.size(), c.params.size() + 2);
  }
}

// The message is formatted when first asked for, from the format of the
// moment the error was made: a later change to the catalogue, or to the
// parameters of a copy, changes nothing that was made before.
TEST_F(YErrorTest, MessageIsTheOneOfItsCreation) {
  const IDAction id{"yx/test.Later", NoRetry};
  Register(id.ID, id.Action, "{1:}{2:} first{:_}");
  context::Ptr ctx = Ctx("app", "Put");
  base::Error before = New(id, ctx, "x");
  // Both names are already set, so the empty ones of this context change nothing; the conversion
  // only picks the format again, which at this point is still the first one.
  base::Error converted = Convert(id, Ctx("", "", "en-US"), before);
  base::Error subs = AddSubErrs(before, ctx, {{"s", base::NewError("boom"), ShowInMessage}});
  // The copy is made before its parameters change, and no message has been asked for yet. Its text
  // must still come out without "added".
  E copy = AsE(before);
  copy.ParamList.push_back(base::Any(std::string("added")));
  // Replaces the format that en-US contexts use. The errors above have not been asked for their
  // text so far, so a lookup at formatting time would wrongly give "second" for them.
  Register(id.ID, id.Action, "{1:}{2:} second{:_}");
  base::Error after = New(id, ctx, "x");
  EXPECT_EQ(after.ToString(), "app:Put: second: x");
  EXPECT_EQ(before.ToString(), "app:Put: first: x");
  EXPECT_EQ(AsE(before).Msg(), "app:Put: first: x");
  EXPECT_EQ(converted.ToString(), "app:Put: first: x");
  EXPECT_EQ(subs.ToString(), "app:Put: first: x [s: app:Put: Error: boom]");
  EXPECT_EQ(copy.Msg(), "app:Put: first: x");
  // Converting again formats again, in the format of now.
  EXPECT_EQ(Convert(id, Ctx("", "", "en-US"), before).ToString(), "app:Put: second: x");
  // Set text wins over a format, and a format over earlier text.
  copy.SetMsg("set");
  EXPECT_EQ(copy.Error(), "set");
  // Parameters are numbered from 1 and the names take 1 and 2, so {3} is "x" and {4} is the
  // "added" that was pushed onto the copy.
  Access::SetMsgFormat(copy, std::make_shared<const std::string>("{3} {4}"));
  EXPECT_EQ(copy.Error(), "x added");
  // A move, like a copy, passes on the text: not yet formatted here.
  Access::SetMsgFormat(copy, std::make_shared<const std::string>("{4} {3}"));
  E moved = std::move(copy);
  // Emptying the list after the move must not matter: the text still comes from "added" and "x",
  // the parameters held when the format was set.
  moved.ParamList.clear();
  EXPECT_EQ(moved.Msg(), "added x");
  E assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.Error(), "added x");
}

// Many threads asking for a message that nobody has asked for yet all get
// the same text.
TEST_F(YErrorTest, FirstMessageFromManyThreads) {
  // The errors are made here, but their messages are first asked for inside the threads. The
  // expected texts are built separately with Sprintf, since calling Msg at this point would format
  // them early and leave nothing to race for.
  context::Ptr ctx = Ctx("app", "Put");
  std::vector<base::Error> errs;
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    errs.push_back(New(ErrBadArg, ctx, "row", i, std::vector<int>{i, i}));
    // For i = 3 this is "app:Put: Bad argument: row 3 [3 3]"; a vector is written in brackets with
    // blanks between its elements.
    want.push_back(base::Sprintf("app:Put: Bad argument: row %d [%d %d]", i, i, i));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // All four threads walk the errors in the same order, which makes it likely that several ask
    // for the same first message at once.
    threads.emplace_back([&] {
      for (size_t i = 0; i < errs.size(); ++i) {
        EXPECT_EQ(AsE(errs[i]).Msg(), want[i]);
        EXPECT_EQ(errs[i].ToString(), want[i]);
      }
    });
  }
  // The threads use errs and want by reference, so they must end before the test returns.
  for (auto& th : threads) th.join();
}

// Text given as a literal or a view is held as std::string, so the error does not depend on the
// caller's buffer. The numbers keep their own types and the inner error stays a base::Error.
TEST_F(YErrorTest, NewKeepsParameterTypes) {
  base::Error inner = base::NewError("disk full");
  base::Error err =
      New(ErrBadArg, Ctx("app", "Put"), "text", std::string_view("view"), 42, 2.5, inner);
  const E& e = AsE(err);
  ASSERT_EQ(e.ParamList.size(), 7u);
  EXPECT_EQ(*e.ParamList[0].Get<std::string>(), "app");
  EXPECT_EQ(*e.ParamList[1].Get<std::string>(), "Put");
  EXPECT_EQ(*e.ParamList[2].Get<std::string>(), "text");
  EXPECT_EQ(*e.ParamList[3].Get<std::string>(), "view");
  EXPECT_EQ(*e.ParamList[4].Get<int>(), 42);
  EXPECT_EQ(*e.ParamList[5].Get<double>(), 2.5);
  EXPECT_EQ(*e.ParamList[6].Get<base::Error>(), inner);
  EXPECT_EQ(e.Msg(), "app:Put: Bad argument: text view 42 2.5 disk full");
  // A foreign error among the parameters chains no stack.
  EXPECT_FALSE(Access::ChainedPCs(e).has_value());
}

// An empty language means that no message is formatted: Msg stays empty, and ToString builds its
// text from the identifier and the parameters. The names are used as given, with no program name
// put in for an empty component.
TEST_F(YErrorTest, ExplicitNewUsesItsValuesUnchanged) {
  base::Error err = ExplicitNew(ErrNoExist, "", "app", "op", "x");
  EXPECT_EQ(AsE(err).Msg(), "");
  EXPECT_EQ(err.ToString(), "yx/y42/yerror.NoExist: app op x");

  // An empty component stays empty, and the message begins with the blank.
  EXPECT_EQ(ExplicitNew(ErrNoExist, "en", "", "", "x").ToString(), " Does not exist: x");

  // Without a message, an error with neither identifier nor action reads
  // with Unknown's identifier; one with an action keeps its empty one.
  EXPECT_EQ(ExplicitNew(IDAction{}, "", "app", "op", "x").ToString(),
            "yx/y42/yerror.Unknown: app op x");
  EXPECT_EQ(ExplicitNew(IDAction{"", RetryRefetch}, "", "app", "op", "x").ToString(), ": app op x");
}

TEST_F(YErrorTest, StackBeginsAtTheCaller) {
  base::Error err = MakeNoExistHere(Ctx("app", "Put"));
  PCs stack = Stack(err);
  ASSERT_FALSE(stack.empty());
  // The limit is kMaxFrames. It applies to this error's own frames; no other error is chained
  // here.
  EXPECT_LE(stack.size(), 40u);
  base::Frame f = base::ResolvePC(stack[0]);
  EXPECT_NE(f.function.find("MakeNoExistHere"), std::string::npos) << f.function;
  // Named from the symbol tables: the program's own path, no line.
  EXPECT_EQ(f.file, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(f.line, 0);

  // The constructors' stacks begin at the constructor itself, and their
  // errors hold only the two names.
  base::Error ne = NewErrNoExist(Ctx("app", "Put"));
  EXPECT_EQ(ParamTexts(ne), (std::vector<std::string>{"app", "Put"}));
  EXPECT_EQ(ne.ToString(), "app:Put: Does not exist");
  f = base::ResolvePC(Stack(ne)[0]);
  EXPECT_NE(f.function.find("NewErrNoExist"), std::string::npos) << f.function;
  // The constructor is itself frame 0, so its caller, the body of this test, comes next.
  EXPECT_NE(base::ResolvePC(Stack(ne)[1]).function.find("TestBody"), std::string::npos);

  // Convert of a foreign error captures from its caller.
  base::Error conv = ConvertHere(Ctx("app", ""), base::NewError("disk full"));
  f = base::ResolvePC(Stack(conv)[0]);
  EXPECT_NE(f.function.find("ConvertHere"), std::string::npos) << f.function;
}

// Checks the layout of a chained stack: the outer error's own frames, one zero as separator, then
// the whole stack of the last framework error among the parameters. The first error's stack must
// not appear.
TEST_F(YErrorTest, OnlyTheLastFrameworkErrorIsChained) {
  context::Ptr ctx = Ctx("app", "Put");
  base::Error first = MakeNoExistHere(ctx);
  base::Error second = NewErrNoExist(ctx);
  base::Error outer = MakeInternalHere(ctx, first, second);

  // StackPCs gives the outer error's own frames without the chain, which tells where the separator
  // must be.
  PCs own = Access::StackPCs(AsE(outer));
  PCs stack = Stack(outer);
  PCs second_stack = Stack(second);
  ASSERT_EQ(stack.size(), own.size() + 1 + second_stack.size());
  EXPECT_EQ(stack[own.size()], 0u);
  EXPECT_TRUE(std::equal(second_stack.begin(), second_stack.end(), stack.begin() + own.size() + 1));
  EXPECT_NE(base::ResolvePC(stack[0]).function.find("MakeInternalHere"), std::string::npos);

  std::string text = stack.String();
  EXPECT_EQ(CountLines(text, "----- chained yerror -----"), 1);
  // A frame is printed as file, line number and function, for example "/bin/prog:0: f".
  std::regex frame_line(R"(^.+:\d+: .+$)");
  size_t start = 0;
  int frames = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
    std::string line = text.substr(start, end - start);
    if (line != "----- chained yerror -----") {
      EXPECT_TRUE(std::regex_match(line, frame_line)) << line;
      ++frames;
    }
    start = end + 1;
  }
  // The zero separator is printed as the "chained yerror" line and not as a frame, hence one less
  // than the size.
  EXPECT_EQ(frames, static_cast<int>(stack.size()) - 1);

  // A chained error without frames (read from the wire) still leaves the
  // separator.
  base::Error wire = Access::HoldByReference(AsE(first));
  base::Error over_wire = New(ErrInternal, ctx, wire);
  PCs s = Stack(over_wire);
  EXPECT_EQ(s.back(), 0u);
  EXPECT_EQ(s.size(), Access::StackPCs(AsE(over_wire)).size() + 1);
}

// The sink refuses its first write. StackToText must hand back that very error and must not call
// the sink again, although the stack has more to print.
TEST_F(YErrorTest, StackToTextStopsAtTheFirstFailure) {
  base::Error err = MakeNoExistHere(Ctx("app", "Put"));
  int writes = 0;
  base::Error failure = base::NewError("sink full");
  base::Error got = StackToText(
      [&](std::string_view) {
        ++writes;
        return failure;
      },
      Stack(err));
  EXPECT_EQ(got, failure);
  EXPECT_EQ(writes, 1);
  // A foreign error and an absent one both have an empty stack, so callers need not test for an E
  // first.
  EXPECT_TRUE(Stack(base::NewError("x")).empty());
  EXPECT_TRUE(Stack(base::Error()).empty());
  EXPECT_EQ(PCs().String(), "");
}

// An absent error has an empty identifier, while a foreign one counts as Unknown; both ask for no
// retry.
TEST_F(YErrorTest, IDOfAndActionOf) {
  EXPECT_EQ(IDOf(base::Error()), "");
  EXPECT_EQ(ActionOf(base::Error()), NoRetry);
  EXPECT_EQ(IDOf(base::NewError("x")), "yx/y42/yerror.Unknown");
  EXPECT_EQ(ActionOf(base::NewError("x")), NoRetry);
  base::Error e = New(ErrNoAccess, nullptr);
  EXPECT_EQ(IDOf(e), "yx/y42/yerror.NoAccess");
  EXPECT_EQ(ActionOf(e), RetryRefetch);
  // Several bits may be set at once. 7 and 6 differ in the lowest bit alone, and that bit moves
  // the result from RetryRefetch to RetryBackoff.
  EXPECT_EQ(RetryAction(0x7u), RetryBackoff);
  EXPECT_EQ(RetryAction(0x6u), RetryRefetch);
}

// Each registration replaces the en-US format, but "en" keeps the first one. A null context means
// en-US, so a new error uses the second format, while a lookup in "en" still finds the first.
TEST_F(YErrorTest, RegisterTwiceKeepsTheFirstEnglish) {
  IDAction a = Register("yx/test.Twice", RetryConnection, "{1:}{2:} first{:_}");
  EXPECT_EQ(a, (IDAction{"yx/test.Twice", RetryConnection}));
  Register("yx/test.Twice", RetryConnection, "{1:}{2:} second{:_}");
  EXPECT_EQ(i18n::Cat().Lookup("en-US", "yx/test.Twice"), "{1:}{2:} second{:_}");
  EXPECT_EQ(i18n::Cat().Lookup("en", "yx/test.Twice"), "{1:}{2:} first{:_}");
  EXPECT_EQ(New(a, nullptr).ToString(), "prog: second");
}

// Declared as a module declares its errors; registered by RegisterAll.
const ErrorDef<std::string, int64_t, AnyParams> kErrDeclaredA{"yx/test.DeclaredA", RetryBackoff,
                                                              "{1:}{2:} bad row {4} of {3}{:_}"};
const ErrorDef<> kErrDeclaredB{"yx/test.DeclaredB", NoRetry, "{1:}{2:} second{:_}"};

TEST_F(YErrorTest, DeclaredErrorsRegisterTheirFormatsAndActAsIDAction) {
  RegisterAll({&kErrDeclaredA, &kErrDeclaredB});
  EXPECT_EQ(i18n::Cat().Lookup("en-US", "yx/test.DeclaredA"), "{1:}{2:} bad row {4} of {3}{:_}");
  EXPECT_EQ(i18n::Cat().Lookup("en", "yx/test.DeclaredB"), "{1:}{2:} second{:_}");
  // The format names {4} before {3}, so the order in the text differs from the order of the
  // arguments: 7 is the row and "t" the table, and {:_} adds what is left, "extra".
  base::Error err = New(kErrDeclaredA, nullptr, "t", 7, "extra");
  EXPECT_EQ(err.ToString(), "prog: bad row 7 of t: extra");
  EXPECT_EQ(IDOf(err), kErrDeclaredA.ID);
  EXPECT_EQ(ActionOf(err), RetryBackoff);
  const IDAction& id_action = kErrDeclaredB;
  EXPECT_EQ(id_action, (IDAction{"yx/test.DeclaredB", NoRetry}));
}

// What a typed definition accepts, and what it refuses (a refused parameter
// stops compilation; see ParamsMatch).
static_assert(internal::Accepts<std::string, char[3]>() &&
              internal::Accepts<std::string, const char*>() &&
              internal::Accepts<std::string, std::string_view>() &&
              internal::Accepts<int64_t, int>() && internal::Accepts<uint64_t, size_t>() &&
              internal::Accepts<double, int>() && internal::Accepts<base::Any, SubErrs>() &&
              internal::Accepts<base::Error, base::Error>() &&
              internal::Accepts<std::vector<std::string>, std::vector<std::string>>());
// Numbers convert one way only: double takes an int, but int64_t refuses a double. bool and the
// integers refuse each other in both directions, and a vector must have exactly the declared
// element type.
static_assert(!internal::Accepts<int64_t, const char*>() &&
              !internal::Accepts<std::string, int>() && !internal::Accepts<bool, int>() &&
              !internal::Accepts<int64_t, bool>() && !internal::Accepts<int64_t, double>() &&
              !internal::Accepts<base::Error, int>() &&
              !internal::Accepts<std::string, base::Error>() &&
              !internal::Accepts<std::vector<std::string>, std::vector<int>>());

// The package and the short name are joined by a dot, so "Typed" becomes "yx/test/typed.Typed".
constexpr Package kTestPkg{"yx/test/typed"};
// The five declared types are parameters 3 to 7, after the two names. {:7} writes the last one
// with a colon and a blank in front.
const ErrorDef<std::string, int64_t, uint32_t, double, base::Error> kErrTyped{
    kTestPkg, "Typed", RetryRefetch, "{1:}{2:} typed {3} {4} {5} {6}{:7}"};
// The second position takes a value of its own type, and AnyParams lets further values follow; {4}
// writes the former and {:_} the latter.
const ErrorDef<std::string, base::Any, AnyParams> kErrOpen{kTestPkg, "Open", NoRetry,
                                                           "{1:}{2:} open {3} {4}{:_}"};

// The calls with which the wire writer writes the error.
std::vector<std::string> WireCalls(const base::Error& err) {
  ydl::RecordingEncoder enc;
  base::Error werr = YDLWrite(enc, err);
  EXPECT_TRUE(werr.ok()) << werr.ToString();
  return enc.calls();
}

TEST_F(YErrorTest, TypedDefinitionsNameTheirPackage) {
  EXPECT_EQ(kErrTyped.ID, "yx/test/typed.Typed");
  EXPECT_EQ(kErrTyped.Action, RetryRefetch);
  EXPECT_EQ(kErrOpen.ID, "yx/test/typed.Open");
  // The standard errors keep their identifiers.
  EXPECT_EQ(ErrNoExist.ID, "yx/y42/yerror.NoExist");
  EXPECT_EQ(ErrNoServers.ID, "yx/y42/yerror.NoServers");
  EXPECT_EQ(ErrNoServers.Action, RetryRefetch);
}

// A typed definition's error is the error an untyped New made from values
// of the declared types: same parameters, same types, same bytes.
TEST_F(YErrorTest, TypedNewGivesTheUntypedError) {
  RegisterAll({&kErrTyped, &kErrOpen});
  // Copying the definition into a plain IDAction drops the declared types, so the call below goes
  // the untyped way. That way holds arguments as they come, which is why the expected error spells
  // out int64_t{7} and uint32_t{9}.
  const IDAction untyped = kErrTyped;
  base::Error inner = New(ErrNoExist, nullptr, "inner");
  base::Error want = ExplicitNew(untyped, "en", "app", "op", std::string("row"), int64_t{7},
                                 uint32_t{9}, 2.0, inner);
  std::string row = "row";
  struct Case {
    const char* name;
    base::Error got;
  };
  // Each row gives the same values through another call or with other argument types; after
  // conversion to the declared types the errors must not differ.
  const Case cases[] = {
      {"member",
       kErrTyped.ExplicitNew("en", "app", "op", row, int64_t{7}, uint32_t{9}, 2.0, inner)},
      // Literals of other types are held as the declared types.
      {"literals", kErrTyped.ExplicitNew("en", "app", "op", "row", 7, 9, 2, inner)},
      {"view", kErrTyped.ExplicitNew("en", "app", "op", std::string_view(row), short{7},
                                     uint64_t{9}, 2.0f, inner)},
      {"free", ExplicitNew(kErrTyped, "en", "app", "op", row.c_str(), 7L, 9u, 2.0, inner)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const E& e = AsE(c.got);
    ASSERT_EQ(e.ParamList.size(), 7u);
    EXPECT_TRUE(e.ParamList[2].Is<std::string>());
    EXPECT_TRUE(e.ParamList[3].Is<int64_t>());
    EXPECT_TRUE(e.ParamList[4].Is<uint32_t>());
    EXPECT_TRUE(e.ParamList[5].Is<double>());
    EXPECT_TRUE(e.ParamList[6].Is<base::Error>());
    // Compares the held values with those of the untyped error, after the lines above have pinned
    // their types.
    EXPECT_EQ(e.ParamList, AsE(want).ParamList);
    // The inner error was made with a null context, so its part begins with the program name,
    // whatever names the outer error has.
    EXPECT_EQ(e.Msg(), "app:op: typed row 7 9 2: prog: Does not exist: inner");
    // Equal calls to the encoder mean that a receiver cannot tell the typed error from the untyped
    // one.
    EXPECT_EQ(WireCalls(c.got), WireCalls(want));
  }

  // New from a context, either way, takes the names from it.
  EXPECT_EQ(kErrTyped.New(Ctx("app", "Put"), "r", 1, 2, 3.5, inner).ToString(),
            "app:Put: typed r 1 2 3.5: prog: Does not exist: inner");
  EXPECT_EQ(New(kErrTyped, Ctx("app", "Put"), "r", 1, 2, 3.5, inner).ToString(),
            "app:Put: typed r 1 2 3.5: prog: Does not exist: inner");
}

// base::Any positions and AnyParams hold what they are given as its own type.
TEST_F(YErrorTest, OpenPositionsKeepTheirTypes) {
  RegisterAll({&kErrOpen});
  // "k" is the declared string, 5 takes the base::Any position as an int, and 6 and "rest" fall
  // under AnyParams. In the message {4} gives "5" and {:_} gives ": 6 rest".
  base::Error err = kErrOpen.ExplicitNew("en", "app", "op", "k", 5, int64_t{6}, "rest");
  const E& e = AsE(err);
  ASSERT_EQ(e.ParamList.size(), 6u);
  EXPECT_TRUE(e.ParamList[2].Is<std::string>());
  EXPECT_TRUE(e.ParamList[3].Is<int>());
  EXPECT_TRUE(e.ParamList[4].Is<int64_t>());
  EXPECT_TRUE(e.ParamList[5].Is<std::string>());
  EXPECT_EQ(e.Msg(), "app:op: open k 5: 6 rest");
  // An Any given for an open position is held as the value inside it.
  base::Error any = kErrOpen.ExplicitNew("en", "app", "op", "k", base::Any(uint64_t{3}));
  EXPECT_TRUE(AsE(any).ParamList[3].Is<uint64_t>());
}

// Calls the member New from a function with its own frame, to show that the typed layer adds no
// frame in front of the caller.
[[gnu::noinline]] base::Error MakeTypedHere(const context::Ptr& ctx) {
  return kErrOpen.New(ctx, "k", 1);
}

TEST_F(YErrorTest, TypedStackBeginsAtTheCaller) {
  base::Error err = MakeTypedHere(Ctx("app", "Put"));
  base::Frame f = base::ResolvePC(Stack(err)[0]);
  EXPECT_NE(f.function.find("MakeTypedHere"), std::string::npos) << f.function;
}

// Made without a stack, the error is otherwise the one New makes: the same
// identifier, action, typed parameters, names from the context and message.
TEST_F(YErrorTest, WithoutStackDiffersFromNewOnlyInTheStack) {
  RegisterAll({&kErrOpen});
  // The null context is tried as well, because NewWithoutStack must then fall back to the program
  // name just as New does.
  for (const context::Ptr& ctx : {Ctx("app", "Put"), context::Ptr()}) {
    base::Error with = kErrOpen.New(ctx, std::string_view("k"), 5);
    base::Error without = NewWithoutStack(kErrOpen, ctx, std::string_view("k"), 5);
    EXPECT_FALSE(Stack(with).empty());
    EXPECT_TRUE(Stack(without).empty());
    EXPECT_EQ(IDOf(without), kErrOpen.ID);
    EXPECT_EQ(ActionOf(without), ActionOf(with));
    EXPECT_EQ(ParamTexts(without), ParamTexts(with));
    EXPECT_TRUE(AsE(without).ParamList[2].Is<std::string>());
    EXPECT_EQ(without.ToString(), with.ToString());
  }
}

// Definitions are listed while they exist, whether static or local, and a copy is listed under its
// own address besides the original.
TEST_F(YErrorTest, LinkedErrorDefsHoldEveryDefinitionThatExists) {
  auto linked = [](const ErrorDefBase* d) {
    auto all = internal::LinkedErrorDefs();
    return std::find(all.begin(), all.end(), d) != all.end();
  };
  EXPECT_TRUE(linked(&kErrDeclaredA));
  EXPECT_TRUE(linked(&ErrNoExist));
  const ErrorDefBase* gone;
  {
    ErrorDef<AnyParams> local{"yx/test.Local", NoRetry, "{1:}{2:} local{:_}"};
    ErrorDef<AnyParams> copy = local;
    EXPECT_TRUE(linked(&local));
    EXPECT_TRUE(linked(&copy));
    // Both local definitions are destroyed at the closing brace. The address kept here is only
    // compared with the list afterwards and never followed.
    gone = &copy;
  }
  EXPECT_FALSE(linked(gone));
}

TEST_F(YErrorTest, InitRegistersTheStandardErrors) {
  // The fixture has already called Init once; the second call must leave formats and actions as
  // they are.
  Init();  // again: no change
  EXPECT_EQ(i18n::Cat().Lookup("en", "yx/y42/yerror.Timeout"), "{1:}{2:} Timeout{:_}");
  EXPECT_EQ(i18n::Cat().Lookup("en-US", "yx/y42/yerror.NotTrusted"),
            "{1:}{2:} Client does not trust server{:_}");
  EXPECT_EQ(ErrNoServers.Action, RetryRefetch);
}

TEST_F(YErrorTest, ConvertForeignAndAbsent) {
  // Converting an absent error gives an absent error, so a result can be converted without asking
  // first whether it failed.
  EXPECT_TRUE(Convert(ErrInternal, Ctx("app", ""), base::Error()).ok());
  EXPECT_TRUE(ExplicitConvert(ErrInternal, "", "", "", base::Error()).ok());

  base::Error err = Convert(ErrInternal, Ctx("app", ""), base::NewError("disk full"));
  EXPECT_EQ(ParamTexts(err), (std::vector<std::string>{"app", "", "disk full"}));
  EXPECT_EQ(err.ToString(), "app: Internal error: disk full");
  EXPECT_EQ(IDOf(err), ErrInternal.ID);
  EXPECT_FALSE(Access::ChainedPCs(AsE(err)).has_value());
  // The parameter is the text, not the error object.
  EXPECT_TRUE(AsE(err).ParamList[2].Is<std::string>());

  // As the wire conversion makes it: no language, no names.
  base::Error wire = ExplicitConvert(ErrUnknown, "", "", "", base::NewError("disk full"));
  EXPECT_EQ(IDOf(wire), ErrUnknown.ID);
  EXPECT_EQ(AsE(wire).Msg(), "");
  // The colon is followed by each parameter with a blank before it. Two empty names and the text
  // therefore give three blanks in a row.
  EXPECT_EQ(wire.ToString(), "yx/y42/yerror.Unknown:   disk full");
}

// Convert fills in names that are empty, keeps those that are set, and formats again where the
// language has a format. It also goes into errors held as parameters, which the table checks
// through an outer error.
TEST_F(YErrorTest, ConvertFrameworkErrors) {
  base::Error with_names = New(ErrNoExist, Ctx("app", "Put"), "row1");
  base::Error no_op = New(ErrNoExist, Ctx("app", ""), "row1");
  ASSERT_EQ(no_op.ToString(), "app: Does not exist: row1");

  struct Case {
    const char* name;
    base::Error err;
    context::Ptr ctx;
    std::string msg;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      // Names set, no format in the language: the error as it was.
      {"unchanged",
       with_names,
       Ctx("zz", "Get", "de"),
       "app:Put: Does not exist: row1",
       {"app", "Put", "row1"}},
      // Names set, a format: re-formatted.
      {"reformatted",
       with_names,
       Ctx("zz", "Get"),
       "app:Put: Does not exist: row1",
       {"app", "Put", "row1"}},
      {"fills operation",
       no_op,
       Ctx("zz", "Get"),
       "app:Get: Does not exist: row1",
       {"app", "Get", "row1"}},
      // A name filled in without a format leaves the message empty.
      {"fills without format", no_op, Ctx("zz", "Get", "de"), "", {"app", "Get", "row1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error wrapped = New(ErrInternal, Ctx("app", "Put"), c.err);  // has a chain
    // ErrBadArg would be used for a foreign error only. An E keeps its own identifier and action,
    // so this argument must leave no trace in the result.
    base::Error got = Convert(ErrBadArg, c.ctx, wrapped);
    // Index 2 is the first parameter after the two names, here the converted inner error.
    const E& inner = AsE(*AsE(got).ParamList[2].Get<base::Error>());
    EXPECT_EQ(inner.Msg(), c.msg);
    EXPECT_EQ(ParamTexts(inner), c.params);
    EXPECT_EQ(IDOf(got), ErrInternal.ID) << "the given IDAction is not used";
    EXPECT_EQ(Access::StackPCs(AsE(got)), Access::StackPCs(AsE(wrapped)));
  }

  // Directly on the error: the chained stack survives only when nothing
  // changes.
  base::Error chained = New(ErrInternal, Ctx("app", "Put"), no_op);
  // German has no format, and neither the outer names nor the message need a change here: the
  // chain and the text are expected exactly as they were.
  base::Error same = Convert(ErrBadArg, Ctx("zz", "Get", "de"), chained);
  EXPECT_EQ(Stack(same), Stack(chained));
  EXPECT_EQ(same.ToString(), chained.ToString());
  base::Error refilled = Convert(ErrBadArg, Ctx("zz", "Get"), chained);
  // A changed error keeps its own frames but loses the chain, so the full stack equals StackPCs of
  // the input, without a separator.
  EXPECT_EQ(Stack(refilled), Access::StackPCs(AsE(chained)));
  // The inner error had no operation and takes "Get" from the converting context; the outer one
  // already had "Put" and keeps it.
  EXPECT_EQ(refilled.ToString(), "app:Put: Internal error: app:Get: Does not exist: row1");

  // Without a message the text is the identifier and the parameters.
  base::Error empty_msg = Convert(ErrBadArg, Ctx("zz", "Get", "de"), no_op);
  EXPECT_EQ(empty_msg.ToString(), "yx/y42/yerror.NoExist: app Get row1");
}

// Errors held by reference carry text that was set elsewhere. Convert passes over them when they
// are parameters, but still converts one that is given to it directly.
TEST_F(YErrorTest, ConvertLeavesErrorsHeldByReference) {
  E wire_e;
  wire_e.ID = ErrNoExist.ID;
  wire_e.ParamList = {base::Any(std::string("")), base::Any(std::string("")),
                      base::Any(std::string("row"))};
  wire_e.SetMsg("remote text");
  base::Error by_ref = Access::HoldByReference(wire_e);
  EXPECT_TRUE(AsE(by_ref).HeldByReference());
  base::Error by_value = New(ErrNoExist, Ctx("app", ""), "row");

  base::Error outer = New(ErrInternal, Ctx("app", ""), by_ref, by_value);
  base::Error got = Convert(ErrInternal, Ctx("zz", "Get"), outer);
  EXPECT_EQ(*AsE(got).ParamList[2].Get<base::Error>(), by_ref);
  const base::Error& converted = *AsE(got).ParamList[3].Get<base::Error>();
  EXPECT_NE(converted, by_value);
  EXPECT_EQ(converted.ToString(), "app:Get: Does not exist: row");
  // The outer error gets its missing operation, "Get", and its text is built again from the
  // parameters: the referenced error adds "remote text" as it stands, the other one its newly
  // formatted message.
  EXPECT_EQ(got.ToString(), "app:Get: Internal error: remote text app:Get: Does not exist: row");

  // The top-level error held by reference is converted, and the result is
  // held by value.
  base::Error top = Convert(ErrInternal, Ctx("zz", "Get"), by_ref);
  // Both names were empty, so they become "zz" and "Get", and the new format replaces "remote
  // text".
  EXPECT_EQ(top.ToString(), "zz:Get: Does not exist: row");
  EXPECT_FALSE(AsE(top).HeldByReference());
}

TEST_F(YErrorTest, ConvertFillsMissingParameters) {
  // An error read from the wire may hold fewer than two parameters.
  E short_e;
  short_e.ID = ErrNoExist.ID;
  base::Error err = Access::HoldByReference(short_e);
  // The parameter list is empty, so it must grow to two before the names can be filled in. The
  // context has a component but an unnamed span, which leaves the second place empty.
  base::Error got = Convert(ErrInternal, Ctx("app", ""), err);
  ASSERT_EQ(AsE(got).ParamList.size(), 2u);
  EXPECT_EQ(*AsE(got).ParamList[0].Get<std::string>(), "app");
  EXPECT_TRUE(AsE(got).ParamList[1].Empty());

  // A parameter 1 that is not text counts as set.
  base::Error numbered = ExplicitNew(ErrNoExist, "en", "", "op", "x");
  E e = AsE(numbered);
  // A number in the place of the component is not overwritten with "app". It is written like a
  // name, as "5:".
  e.ParamList[0] = base::Any(5);
  base::Error kept = Convert(ErrInternal, Ctx("app", ""), base::Error(std::make_shared<E>(e)));
  EXPECT_EQ(kept.ToString(), "5:op: Does not exist: x");
}

TEST_F(YErrorTest, SubErrors) {
  context::Ptr ctx = Ctx("app", "Put");
  base::Error a = New(ErrNoExist, ctx, "a1");
  base::Error b = New(ErrNoAccess, ctx, "b1");
  // Each shown sub-error is written as its name and text in brackets, joined by a comma and a
  // blank. With 0 in place of ShowInMessage it is left out, and a list with nothing to show gives
  // empty text.
  EXPECT_EQ((SubErrs{{"a", a, ShowInMessage}, {"b", b, ShowInMessage}}).String(),
            "[a: app:Put: Does not exist: a1], [b: app:Put: Access denied: b1]");
  EXPECT_EQ((SubErrs{{"a", a, 0}}).String(), "");

  base::Error top = New(ErrInternal, ctx, "top");
  base::Error once = AddSubErrs(top, ctx, {{"a", a, ShowInMessage}});
  // Adding to an error that already has sub-errors extends the same list, so the result holds a, b
  // and hidden in the order they were added.
  base::Error twice = AddSubErrs(once, ctx, {{"b", b, ShowInMessage}, {"hidden", a, 0}});
  EXPECT_EQ(twice.ToString(),
            "app:Put: Internal error: top [a: app:Put: Does not exist: a1], "
            "[b: app:Put: Access denied: b1]");
  // Counts the lists among the parameters: a second SubErrs beside the first would double the
  // brackets' source and fail here.
  int lists = 0;
  for (const base::Any& p : AsE(twice).ParamList) {
    if (const SubErrs* s = p.Get<SubErrs>()) {
      ++lists;
      ASSERT_EQ(s->size(), 3u);
      EXPECT_EQ((*s)[0].Name, "a");
      EXPECT_EQ((*s)[1].Name, "b");
      EXPECT_EQ((*s)[2].Name, "hidden");
    }
  }
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(Stack(twice), Stack(top));
  EXPECT_TRUE(once.ToString().find("[b:") == std::string::npos) << "the input is unchanged";

  // A foreign sub-error is converted with an empty identifier.
  base::Error foreign = AddSubErrs(top, ctx, {{"f", base::NewError("boom"), ShowInMessage}});
  // The list is the last parameter, as it is added after "top".
  const SubErrs& fs = *AsE(foreign).ParamList.back().Get<SubErrs>();
  EXPECT_EQ(IDOf(fs[0].Err), "");
  EXPECT_EQ(fs[0].Err.ToString(), "app:Put: Error: boom");
  EXPECT_NE(base::ResolvePC(Stack(fs[0].Err)[0]).function.find("TestBody"), std::string::npos);

  // The hidden sub-error is only in the debug text.
  std::string debug = DebugString(twice);
  EXPECT_NE(debug.find("    hidden app:Put: Does not exist: a1\n"), std::string::npos) << debug;
  // rfind from position 0 asks only whether the debug text begins with the message and a line
  // feed.
  EXPECT_EQ(debug.rfind(twice.ToString() + "\n", 0), 0u) << debug;
}

// Fixes the layout of the debug text. An error without frames is its message and a line feed;
// otherwise frames follow, indented by two blanks, then each sub-error by four and its frames by
// six.
TEST_F(YErrorTest, DebugStringLayout) {
  E wire_e;
  wire_e.ID = ErrNoExist.ID;
  wire_e.SetMsg("remote");
  base::Error wire = Access::HoldByReference(wire_e);
  EXPECT_EQ(DebugString(wire), "remote\n");
  EXPECT_EQ(DebugString(base::NewError("plain")), "plain\n");

  context::Ptr ctx = Ctx("app", "Put");
  // The sub-error has 0 for its flag, so it is missing from the first line but still listed below
  // it.
  base::Error top = AddSubErrs(New(ErrInternal, ctx), ctx, {{"sub", New(ErrNoExist, ctx), 0}});
  std::string debug = DebugString(top);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < debug.size()) {
    size_t end = debug.find('\n', start);
    lines.push_back(debug.substr(start, end - start));
    start = end + 1;
  }
  const size_t top_frames = Stack(top).size();
  // One line for the message, one for each frame, one for the sub-error and one for each of its
  // frames. The last number is taken from a new error made in this same function, whose stack is
  // equally deep.
  ASSERT_EQ(lines.size(), 1 + top_frames + 1 + Stack(New(ErrNoExist, ctx)).size());
  EXPECT_EQ(lines[0], "app:Put: Internal error");
  for (size_t i = 1; i <= top_frames; ++i) {
    EXPECT_EQ(lines[i].rfind("  ", 0), 0u);
    // Together with the line above this demands exactly two blanks: a third would mean deeper
    // nesting.
    EXPECT_NE(lines[i][2], ' ') << lines[i];
  }
  EXPECT_EQ(lines[1 + top_frames], "    sub app:Put: Does not exist");
  for (size_t i = 2 + top_frames; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("      ", 0), 0u);
    EXPECT_NE(lines[i][6], ' ') << lines[i];
  }
}

TEST_F(YErrorTest, AddSubErrsOnAForeignErrorStops) {
  // This style starts the test program again for the child process instead of going on from a
  // fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(AddSubErrs(base::NewError("x"), nullptr, {}).IgnoreError(),
               "non-yerror.E passed to yerror.AddSubErrs");
}

TEST_F(YErrorTest, ProgramNameIsTheBaseName) {
  SetProgramName("plain");
  EXPECT_EQ(ProgramName(), "plain");
  // Ends on "prog" on purpose: tests that run later in this process expect that name for null
  // contexts.
  SetProgramName("/a/b/prog");
  EXPECT_EQ(ProgramName(), "prog");
}

// Errors are shared between threads: every operation reads them only.
TEST_F(YErrorTest, SharedErrorAcrossThreads) {
  // The empty operation gives Convert something to fill in, so the threads do real conversions on
  // the shared error, including its nested one.
  context::Ptr ctx = Ctx("app", "");
  base::Error shared = AddSubErrs(New(ErrInternal, ctx, New(ErrNoExist, ctx, "row")), ctx,
                                  {{"s", base::NewError("boom"), ShowInMessage}});
  const std::string want = Convert(ErrBadArg, Ctx("zz", "Get"), shared).ToString();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it; the rest is used by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      context::Ptr mine = Ctx("zz", "Get");
      for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Convert(ErrBadArg, mine, shared).ToString(), want);
        EXPECT_FALSE(DebugString(shared).empty());
        base::Error more = AddSubErrs(shared, mine, {{"t", New(ErrAborted, mine, t), 0}});
        // The added sub-error has 0 for its flag, so the text must equal that of the shared error
        // even though the list has grown.
        EXPECT_EQ(more.ToString(), shared.ToString());
        // Writes to the catalogue while the other threads look up formats in it, with the same
        // identifier each time.
        Register("yx/test.Racing", NoRetry, "{1:}{2:} racing{:_}");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace y42::yerror
