/*
 * Exercises flag sets through their public calls: definition, Parse, Set by name, the queries and
 * the usage text. Most tests build a Flags, which binds one set to a variable of each kind, feed
 * it arguments, and then compare the variables, the leftover arguments and the names that Visit
 * reports. Tables that would suffer from leftover state build a new Flags for each row. The two
 * custom values stand for flags outside the built-in kinds: one restricts its texts, the other may
 * be given bare.
 */
#include "base/flag.h"

#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A custom value that accepts only "low" and "high".
class LevelValue : public FlagValue {
 public:
  // The text is checked before level_ is assigned, so a rejected text leaves the old level in
  // place, as the FlagValue contract demands.
  Error Set(std::string_view text) override {
    if (text != "low" && text != "high") return NewError("bad level");
    level_ = std::string(text);
    return Error();
  }
  std::string String() const override { return level_; }
  // The initial text matters: Var takes a custom value's current text as the default, so "low"
  // comes back as default_value and in the usage text.
  std::string level_ = "low";
};

// A custom boolean-like value: may be given bare.
class SwitchValue : public FlagValue {
 public:
  // Stricter than the built-in boolean, which also takes texts such as "1" or "T". The distinct
  // error text shows that Parse passes on the value's own message.
  Error Set(std::string_view text) override {
    if (text != "true" && text != "false") return NewError("not a switch");
    on_ = text == "true";
    return Error();
  }
  std::string String() const override { return on_ ? "true" : "false"; }
  // Without this override "-sw" would count as a flag that needs an argument and would take the
  // next one as its value.
  bool IsBoolFlag() const override { return true; }
  bool on_ = false;
};

// A set with one flag of each kind.
struct Flags {
  // The plain variables have no initialisers. Each definition writes the default into its
  // variable, so they may be read only once this constructor has run; level and sw bring their own
  // initial values.
  Flags() : set("test") {
    set.StringVar(&s, "s", "dflt", "a text");
    set.BoolVar(&b, "b", false, "a switch");
    set.IntVar(&i, "i", 7, "an int");
    set.Int64Var(&i64, "n", 0, "an int64");
    set.DoubleVar(&d, "d", 0.5, "a float");
    set.DurationVar(&dur, "dur", Second, "a duration");
    set.Var(&level, "level", "a level");
    set.Var(&sw, "sw", "a custom switch");
  }
  // Collects the names of the flags that were set, not of those defined; the order is that of
  // Visit, so callers can compare against a sorted list.
  std::vector<std::string> Set() const {
    std::vector<std::string> names;
    set.Visit([&](const Flag& f) { names.push_back(f.name); });
    return names;
  }
  FlagSet set;
  std::string s;
  bool b;
  int i;
  int64_t i64;
  double d;
  Duration dur;
  LevelValue level;
  SwitchValue sw;
};

TEST(FlagSetTest, DefinitionsSetDefaults) {
  Flags f;
  EXPECT_EQ(f.s, "dflt");
  EXPECT_FALSE(f.b);
  EXPECT_EQ(f.i, 7);
  EXPECT_EQ(f.dur, Second);
  const Flag* d = f.set.Lookup("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "d");
  EXPECT_EQ(d->usage, "a float");
  EXPECT_EQ(d->default_value, "0.5");
  EXPECT_EQ(f.set.Lookup("dur")->default_value, "1s");
  EXPECT_EQ(f.set.Lookup("level")->default_value, "low");
  EXPECT_EQ(f.set.Lookup("nope"), nullptr);
  EXPECT_FALSE(f.set.Parsed());
  // Receiving a default does not count as being set, so Visit has nothing to report yet.
  EXPECT_THAT(f.Set(), IsEmpty());
}

TEST(FlagSetTest, ParseSyntax) {
  Flags f;
  ASSERT_TRUE(f.set
                  .Parse({"-s=one", "--i=3", "-n", "-4", "-b", "--level", "high", "-sw", "-dur=1m",
                          "--d=2.5", "rest", "-s=two"})
                  .ok());
  EXPECT_TRUE(f.set.Parsed());
  EXPECT_EQ(f.s, "one");  // parsing stopped at "rest"
  EXPECT_EQ(f.i, 3);
  EXPECT_EQ(f.i64, -4);  // a value may look like a flag
  EXPECT_TRUE(f.b);
  EXPECT_EQ(f.level.level_, "high");
  EXPECT_TRUE(f.sw.on_);
  EXPECT_EQ(f.dur, Minute);
  EXPECT_EQ(f.d, 2.5);
  EXPECT_THAT(f.set.Args(), ElementsAre("rest", "-s=two"));
  // Visit sees only what was set, in lexical order; VisitAll sees all.
  EXPECT_THAT(f.Set(), ElementsAre("b", "d", "dur", "i", "level", "n", "s", "sw"));
  std::vector<std::string> all;
  f.set.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  EXPECT_THAT(all, ElementsAre("b", "d", "dur", "i", "level", "n", "s", "sw"));
}

TEST(FlagSetTest, ParseEndsAtTerminatorsAndNonFlags) {
  // rest is what Args must return. A "--" that ends the flags is dropped, while a "-" or a plain
  // word that ends them stays as the first leftover argument.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--", "-b"}, {"-b"}},
      {{"-b", "--", "--", "x"}, {"--", "x"}},
      {{"-", "-b"}, {"-", "-b"}},
      {{"x", "-b"}, {"x", "-b"}},
      {{"-b", "false"}, {"false"}},  // a bare boolean never takes the next argument
      {{"-s", "--"}, {}},            // "--" as a value
  };
  for (const Case& c : cases) {
    // A new set for each row, since a Parse changes both the variables and the record of flags
    // that were set.
    Flags f;
    ASSERT_TRUE(f.set.Parse(c.args).ok());
    EXPECT_EQ(f.set.Args(), c.rest);
  }
}

TEST(FlagSetTest, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The numeric rows sit one past the limit: 2147483648 is the largest 32-bit int plus one, and
  // 9223372036854775808 is INT64_MAX plus one. Both are well formed, so the error speaks of range
  // and not of parsing.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-i=x"}, "invalid value \"x\" for flag -i: parse error"},
      {{"-i", "2147483648"}, "invalid value \"2147483648\" for flag -i: value out of range"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-d=1e999"}, "invalid value \"1e999\" for flag -d: value out of range"},
      {{"-dur=5"}, "invalid value \"5\" for flag -dur: parse error"},
      {{"-level=mid"}, "invalid value \"mid\" for flag -level: bad level"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-sw=on"}, "invalid boolean value \"on\" for -sw: not a switch"},
      {{"-i"}, "flag needs an argument: -i"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s=\t\"q"}, ""},  // any text is a valid text value
      {{"-i=\x01"}, "invalid value \"\\x01\" for flag -i: parse error"},
  };
  for (const Case& c : cases) {
    Flags f;
    Error err = f.set.Parse(c.args);
    // An empty expected text stands for success, which is how the "-s" row is meant. The first
    // argument is printed on a mismatch to identify the row.
    EXPECT_EQ(err.ok() ? "" : err.ToString(), c.error) << c.args[0];
  }
}

// Three flags are given and the middle one fails, so the test can tell apart what happens before,
// at and after an error.
TEST(FlagSetTest, FailedValuesChangeNothingAndStopTheParse) {
  Flags f;
  Error err = f.set.Parse({"-s=set", "-i=bad", "-b"});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(f.s, "set");  // flags before the error keep their values
  EXPECT_EQ(f.i, 7);      // the bad value left the flag unchanged
  EXPECT_FALSE(f.b);      // nothing after the error
  EXPECT_THAT(f.Set(), ElementsAre("s"));
}

TEST(FlagSetTest, HelpIsItsOwnErrorUnlessDefined) {
  Flags f;
  EXPECT_EQ(f.set.Parse({"-help"}), FlagErrHelp());
  EXPECT_EQ(f.set.Parse({"--h"}), FlagErrHelp());
  EXPECT_EQ(FlagErrHelp().ToString(), "flag: help requested");
  bool h = false;
  // A flag may be defined after earlier parses. From here on "h" is an ordinary boolean, so the
  // same argument no longer yields the help error.
  f.set.BoolVar(&h, "h", false, "help of our own");
  EXPECT_TRUE(f.set.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
}

TEST(FlagSetTest, SetByName) {
  Flags f;
  ASSERT_TRUE(f.set.Set("level", "high").ok());
  EXPECT_EQ(f.level.level_, "high");
  EXPECT_EQ(f.set.Set("missing", "1").ToString(), "no such flag -missing");
  // Set returns the bare error of the value; the wording with the flag's name and the quoted text
  // belongs to Parse.
  EXPECT_EQ(f.set.Set("i", "z").ToString(), "parse error");
  EXPECT_THAT(f.Set(), ElementsAre("level"));
}

TEST(FlagSetTest, IntegerSyntax) {
  struct Case {
    std::string text;
    int64_t want;
    bool ok;
  };
  // A leading "0", "0x", "0o" or "0b" selects the base, so "017" and "0o17" are both 1*8+7 = 15,
  // and "09" fails because 9 is no octal digit. An underscore must stand between digits or right
  // after the prefix, hence "0x_1f" passes but "0x1f_" does not.
  const Case cases[] = {
      {"0", 0, true},
      {"-0", 0, true},
      {"+12", 12, true},
      {"0x1f", 31, true},
      {"0X1F", 31, true},
      {"0o17", 15, true},
      {"017", 15, true},
      {"0b101", 5, true},
      {"0x_1f", 31, true},
      {"0b1_0_1", 5, true},
      {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775807", INT64_MAX, true},
      {"1_000", 0, false},  // underscores only after a base prefix
      {"0x1__f", 0, false},
      {"0x1f_", 0, false},
      {"09", 0, false},
      {"0x", 0, false},
      {"-", 0, false},
      {"", 0, false},
      {" 1", 0, false},
      {"1.0", 0, false},
  };
  for (const Case& c : cases) {
    Flags f;
    // 99 is the value of no row, so finding it afterwards proves that a failed Set wrote nothing.
    f.i64 = 99;
    Error err = f.set.Set("n", c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    EXPECT_EQ(f.i64, c.ok ? c.want : 99) << c.text;
  }
}

TEST(FlagSetTest, BoolFloatAndDurationSyntax) {
  Flags f;
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The variable is first given the opposite value, so a Set that reports success without
    // writing would be noticed.
    f.b = false;
    EXPECT_TRUE(f.set.Set("b", t).ok()) << t;
    EXPECT_TRUE(f.b) << t;
  }
  for (std::string t : {"0", "f", "F", "false", "FALSE", "False"}) {
    f.b = true;
    EXPECT_TRUE(f.set.Set("b", t).ok()) << t;
    EXPECT_FALSE(f.b) << t;
  }
  EXPECT_FALSE(f.set.Set("b", "yes").ok());

  struct FloatCase {
    std::string text;
    std::string shown;  // String() of the parsed value; empty: a parse error
  };
  for (const FloatCase& c : std::vector<FloatCase>{{"1.5", "1.5"},
                                                   {"+2", "2"},
                                                   {"-1e3", "-1000"},
                                                   {"1e6", "1e+06"},
                                                   {"0.0001", "0.0001"},
                                                   {"inf", "+Inf"},
                                                   {"x", ""},
                                                   {"+-1", ""},
                                                   {"1.5x", ""}}) {
    Error err = f.set.Set("d", c.text);
    // The two directions are tested at once: an empty shown expects a failed parse, otherwise the
    // value's String must give the shown form, for example "1e6" becoming "1e+06".
    EXPECT_EQ(err.ok(), !c.shown.empty()) << c.text;
    if (err.ok()) {
      EXPECT_EQ(f.set.Lookup("d")->value->String(), c.shown) << c.text;
    }
  }

  struct DurCase {
    std::string text;
    int64_t ns;
    bool ok;
  };
  // Units add up: "1h2m3.5s" is 3600 + 120 + 3.5 = 3723.5 seconds, or 3723500000000 ns. The two
  // long rows hit INT64_MAX and INT64_MIN exactly; the positive text one nanosecond longer must
  // fail.
  for (const DurCase& c : std::vector<DurCase>{
           {"0", 0, true},
           {"-0", 0, true},
           {"300ms", 300000000, true},
           {"-1.5h", -5400000000000, true},
           {"1h2m3.5s", 3723500000000, true},
           {".5s", 500000000, true},
           {"1.s", 1000000000, true},
           {"1us", 1000, true},
           {"1\u00b5s", 1000, true},
           {"1\u03bcs", 1000, true},
           {"2562047h47m16.854775807s", INT64_MAX, true},
           {"-2562047h47m16.854775808s", INT64_MIN, true},
           {"2562047h47m16.854775808s", 0, false},
           {"9999999999h", 0, false},
           {"1", 0, false},  // a unit is needed except for 0
           {"1x", 0, false},
           {"", 0, false},
           {".s", 0, false},
           {"1h-2m", 0, false},
       }) {
    // Starting from an hour, which no row expects, makes an unwanted write by a failing row
    // visible.
    f.dur = Hour;
    Error err = f.set.Set("dur", c.text);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    EXPECT_EQ(f.dur.Nanoseconds(), c.ok ? c.ns : Hour.Nanoseconds()) << c.text;
  }
  // The variable is written directly, without the set. String reads through the binding, so the
  // flag's value shows the new duration at once.
  f.dur = Duration::FromNanoseconds(3723500000000);
  EXPECT_EQ(f.set.Lookup("dur")->value->String(), "1h2m3.5s");
}

// Zero defaults (false, 0 and an empty duration) leave no "(default ...)" in the expected text,
// while "anon" appears in quotes. The back-quoted word "user" replaces the type name and loses its
// quotes, and a newline in a usage continues on an indented line.
TEST(FlagSetTest, DefaultsText) {
  FlagSet set("x");
  std::string s;
  bool b, verbose;
  int64_t n;
  double d;
  Duration dur;
  LevelValue level;
  set.StringVar(&s, "name", "anon", "the `user` to greet");
  set.BoolVar(&b, "b", false, "one-letter switch");
  set.BoolVar(&verbose, "verbose", true, "log more\nand more");
  set.Int64Var(&n, "n", 0, "a count");
  set.DoubleVar(&d, "ratio", 0.25, "a ratio");
  set.DurationVar(&dur, "wait", Duration(), "how long");
  set.Var(&level, "level", "a level");
  EXPECT_EQ(set.DefaultsText(),
            "  -b\tone-letter switch\n"
            "  -level value\n"
            "    \ta level (default low)\n"
            "  -n int\n"
            "    \ta count\n"
            "  -name user\n"
            "    \tthe user to greet (default \"anon\")\n"
            "  -ratio float\n"
            "    \ta ratio (default 0.25)\n"
            "  -verbose\n"
            "    \tlog more\n"
            "    \tand more (default true)\n"
            "  -wait duration\n"
            "    \thow long\n");
}

TEST(FlagSetDeathTest, RedefinitionStopsTheProcess) {
  FlagSet set("dup");
  bool a, b;
  set.BoolVar(&a, "x", false, "");
  // The statement runs in a child process, so the stop is observed there and this process goes on.
  // The set's name leads the message.
  EXPECT_DEATH(set.BoolVar(&b, "x", false, ""), "dup flag redefined: x");
}

TEST(FlagSetTest, CommandLineIsOneSet) {
  // Two calls must yield the same object, not merely equal ones, hence the comparison of
  // addresses.
  EXPECT_EQ(&CommandLine(), &CommandLine());
  EXPECT_FALSE(CommandLine().name().empty());
}

// Four readers query the set while this thread sets two flags in turn: odd rounds set "level",
// even rounds "sw". The final check runs after the joins, when both names must have been recorded
// once each despite 100 sets apiece.
TEST(FlagSetTest, QueriesRunBesideSets) {
  Flags f;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        EXPECT_NE(f.set.Lookup("level"), nullptr);
        f.set.Visit([](const Flag& fl) { EXPECT_FALSE(fl.name.empty()); });
      }
    });
  }
  for (int k = 0; k < 200; ++k) {
    ASSERT_TRUE(f.set.Set(k % 2 ? "level" : "sw", k % 2 ? "high" : "true").ok());
  }
  for (auto& r : readers) r.join();
  EXPECT_THAT(f.Set(), ElementsAre("level", "sw"));
}

}  // namespace
}  // namespace base
