/*
 * Checks how a language is read from the locale variables, normalised, cut to its base and carried
 * by a context. The environment test changes real process state, so LocaleEnv copies the three
 * variables when it is built and puts them back when it is destroyed. The other tests work on
 * literals and on contexts they derive themselves, so they need no such guard.
 */
#include "y42/i18n/lang_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "y42/context/context.h"

namespace y42::i18n {
namespace {

// Sets (or, with nullopt, unsets) the three locale variables for one test
// and puts back what was there.
class LocaleEnv {
 public:
  LocaleEnv() {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      // The value is copied because the setenv calls in Put may invalidate the pointer; nullopt
      // keeps unset apart from empty, so the destructor can restore either state.
      saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~LocaleEnv() {
    for (int i = 0; i < 3; ++i) Put(kNames[i], saved_[i]);
  }
  void Set(std::optional<std::string> lc_all, std::optional<std::string> lc_messages,
           std::optional<std::string> lang) {
    Put("LC_ALL", lc_all);
    Put("LC_MESSAGES", lc_messages);
    Put("LANG", lang);
  }

 private:
  static void Put(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[3];
};

TEST(LangIDTest, FromEnv) {
  using O = std::optional<std::string>;
  struct Case {
    O lc_all, lc_messages, lang;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "en-US"},
      {"", "", "", "en-US"},
      {std::nullopt, std::nullopt, "C", "en-US"},
      {std::nullopt, std::nullopt, "en_US.UTF-8", "en-US.UTF-8"},
      {std::nullopt, std::nullopt, "POSIX", "POSIX"},
      // The first non-empty variable decides, even when it is "C".
      {"C", std::nullopt, "fr_FR", "en-US"},
      {"", "de_DE", "fr_FR", "de-DE"},
      {"pt_BR", "de_DE", "fr_FR", "pt-BR"},
      {"", "", "it", "it"},
  };
  // One guard spans all rows: Set writes or unsets all three variables each time, so no row sees
  // values left by the row before.
  LocaleEnv env;
  for (const Case& c : cases) {
    env.Set(c.lc_all, c.lc_messages, c.lang);
    EXPECT_EQ(LangIDFromEnv(), c.want)
        << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
        << c.lang.value_or("-");
  }
}

TEST(LangIDTest, NormalizeAndBase) {
  EXPECT_EQ(NormalizeLangID("zh_Hant_TW"), "zh-Hant-TW");
  EXPECT_EQ(NormalizeLangID("fr-CA"), "fr-CA");
  EXPECT_EQ(NormalizeLangID("\u00e9_x"), "\u00e9-x");
  // Every byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(NormalizeLangID("\xff_a\xe2\x82"), "\uFFFD-a\uFFFD\uFFFD");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids, so each of its three bytes is
  // replaced separately.
  EXPECT_EQ(NormalizeLangID("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");

  EXPECT_EQ(BaseLangID("en-US"), "en");
  EXPECT_EQ(BaseLangID("en-US.UTF-8"), "en");
  EXPECT_EQ(BaseLangID("en"), "en");
  EXPECT_EQ(BaseLangID(""), "");
  EXPECT_EQ(BaseLangID("-x"), "");
}

TEST(LangIDTest, OnContexts) {
  EXPECT_EQ(GetLangID(nullptr), "");
  auto [root, cancel] = context::RootContext();
  EXPECT_EQ(GetLangID(root), "");
  // A text stored under another module's key is not a language.
  context::Ptr other =
      context::WithValue(root, base::Any(std::string("lang")), base::Any(std::string("xx")));
  EXPECT_EQ(GetLangID(other), "");
  context::Ptr fr = WithLangID(other, "fr");
  // Derived from fr, so the newer language must hide the older one while fr itself still answers
  // "fr".
  context::Ptr de = WithLangID(fr, "de-DE");
  EXPECT_EQ(GetLangID(fr), "fr");
  EXPECT_EQ(GetLangID(de), "de-DE");
  cancel();
}

}  // namespace
}  // namespace y42::i18n
