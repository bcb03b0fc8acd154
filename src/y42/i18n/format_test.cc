#include "y42/i18n/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace y42::i18n {
namespace {

struct Case {
  std::string format;
  std::vector<base::Any> params;
  std::string want;
};

std::vector<base::Any> P(std::initializer_list<std::string> texts) {
  std::vector<base::Any> out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

TEST(FormatParamsTest, KnownAnswers) {
  const std::string dne = "{1:}{2:} Does not exist{:_}";
  std::vector<base::Any> mixed = P({"comp", "op", "x"});
  mixed.emplace_back(7);
  const std::vector<Case> cases = {
      {dne, P({"comp", "op"}), "comp:op: Does not exist"},
      {dne, mixed, "comp:op: Does not exist: x 7"},
      {dne, P({"", "", "x"}), " Does not exist: x"},
      // The rest directive holds what no directive names, wherever it stands.
      {"{_} {1}", P({"a", "b"}), "b a"},
      {"{_}{2}", P({"a", "b", "c"}), "a cb"},
      // Only the last rest directive receives the parameters.
      {"<{:_}|{_:}>", P({"x", "y"}), "<|x y:>"},
      // Nothing left for the rest directive: nothing, colons included.
      {"{1}{:_:}.", P({"a"}), "a."},
      {"{_}", {}, ""},
      // Empty texts in the rest are still joined by blanks.
      {"[{_}]", P({"", "x", ""}), "[ x ]"},
      // Missing parameters read "?", which is not empty.
      {"{3}", P({"a", "b"}), "?"},
      {"{:3}", P({"a", "b"}), ": ?"},
      {"{3:}", P({"a", "b"}), "?:"},
      {"{0}", P({"a"}), "?"},
      {"{99999999999999999999999999}", P({"a"}), "?"},
      {"{01}", P({"a"}), "a"},
      // Colons only around non-empty texts.
      {"x{:1:}y", P({""}), "xy"},
      {"x{:1:}y", P({"a"}), "x: a:y"},
      {"{:_:}", P({"a"}), ": a:"},
      // Braces that start no directive are copied.
      {"{a}", P({"a"}), "{a}"},
      {"{}", P({"a"}), "{}"},
      {"{:}", P({"a"}), "{:}"},
      {"{12", P({"a"}), "{12"},
      {"end{", P({"a"}), "end{"},
      {"{::1}", P({"a"}), "{::1}"},
      {"{1::}", P({"a"}), "{1::}"},
      {"{_x}", P({"a"}), "{_x}"},
      {"{{1}", P({"a"}), "{a"},
      {"{{_}}", P({"a"}), "{a}"},
      {"no directives", P({"a"}), "no directives"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatParams(c.format, c.params), c.want) << c.format;
    // The same through type-erased operands.
    std::vector<base::FmtArg> args(c.params.begin(), c.params.end());
    EXPECT_EQ(FormatParams(c.format, args), c.want) << c.format;
  }
}

TEST(FormatParamsTest, ParametersInTheirDefaultTextForm) {
  std::vector<int> list = {1, 2};
  base::Error err = base::NewError("boom");
  const int seven = 7;
  const double one_and_a_half = 1.5;
  const bool yes = true;
  const base::Error none;
  auto args = base::MakeFmtArgs(seven, one_and_a_half, yes, list, err, none);
  EXPECT_EQ(FormatParams("{1} {2} {3} {4}{:_}", args), "7 1.5 true [1 2]: boom <nil>");
  std::vector<base::Any> anys = {base::Any(7), base::Any(1.5), base::Any(list), base::Any()};
  EXPECT_EQ(FormatParams("{_}", anys), "7 1.5 [1 2] <nil>");
}

}  // namespace
}  // namespace y42::i18n
