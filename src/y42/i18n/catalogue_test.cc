/*
 * Exercises the message catalogue through its public calls: storing, lookup with fall-back to the
 * base language, formatting, merging catalogue lines and writing them out again. Except for the
 * concurrency test, which shares the process-wide instance, the tests build their own Catalogue,
 * so no entry leaks from one to another. Text normally goes in through string streams and results
 * are read back with Lookup. FailingBuf stands in for a broken device, to tell a read or write
 * error from an ordinary end of input.
 */
#include "y42/i18n/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace y42::i18n {
namespace {

const char kID[] = "yx/y42/test.NoExist";

TEST(CatalogueTest, LookupFallsBackToTheBaseLanguageOnly) {
  Catalogue c;
  c.Set("en", kID, "in en");
  c.Set("en-US", "yx/only.US", "in en-US");
  EXPECT_EQ(c.Lookup("en-US", kID), "in en");
  EXPECT_EQ(c.Lookup("en-GB", kID), "in en");
  // The fall-back runs one way: a format stored for "en-US" is not seen from "en".
  EXPECT_EQ(c.Lookup("en", "yx/only.US"), "");
  EXPECT_EQ(c.Lookup("fr", kID), "");
  EXPECT_EQ(c.Lookup("", kID), "");
  c.Set("en-US", kID, "in en-US");
  EXPECT_EQ(c.Lookup("en-US", kID), "in en-US");
}

TEST(CatalogueTest, SetAndSetWithBase) {
  Catalogue c;
  // SetWithBase fills the base language where it has nothing...
  EXPECT_EQ(c.SetWithBase("en-US", kID, "first"), "");
  EXPECT_EQ(c.Lookup("en", kID), "first");
  // ...and never overwrites it.
  EXPECT_EQ(c.SetWithBase("en-US", kID, "second"), "first");
  EXPECT_EQ(c.Lookup("en", kID), "first");
  EXPECT_EQ(c.Lookup("en-US", kID), "second");
  // Set touches only its own language.
  EXPECT_EQ(c.Set("fr-FR", kID, "fr"), "");
  EXPECT_EQ(c.Lookup("fr", kID), "");
  // An empty format removes the entry of its own language only.
  EXPECT_EQ(c.SetWithBase("en-US", kID, ""), "second");
  EXPECT_EQ(c.Lookup("en-US", kID), "first");  // from "en" now
  EXPECT_EQ(c.Set("en", kID, ""), "first");
  EXPECT_EQ(c.Lookup("en-US", kID), "");
  EXPECT_EQ(c.Set("en", kID, ""), "");
  // A language disappears with its last entry.
  std::ostringstream out;
  ASSERT_TRUE(c.Output(out).ok());
  EXPECT_EQ(out.str(), "fr-FR yx/y42/test.NoExist \"fr\"\n");
}

TEST(CatalogueTest, Format) {
  Catalogue c;
  c.Set("en", kID, "{1:}{2:} Does not exist{:_}");
  std::vector<base::Any> params = {base::Any(std::string("comp")), base::Any(std::string("op"))};
  // "{1:}" gives "comp:" and "{2:}" gives "op:"; with no parameter left over, "{:_}" vanishes
  // together with its colon.
  EXPECT_EQ(c.Format("en-US", kID, params), "comp:op: Does not exist");
  // Without a format: the identifier followed by the parameters.
  EXPECT_EQ(c.Format("en", "yx/unknown.Id", params), "yx/unknown.Id: comp op");
  EXPECT_EQ(c.Format("en", "yx/unknown.Id", std::span<const base::Any>()), "yx/unknown.Id");
  EXPECT_EQ(c.Format("en", "yx/unknown.Id", base::MakeFmtArgs("comp", 3)), "yx/unknown.Id: comp 3");
  EXPECT_EQ(c.Format("en", "yx/unknown.Id", base::FmtArgs()), "yx/unknown.Id");
}

TEST(CatalogueTest, MergeAcceptsWellFormedLinesAndSkipsTheRest) {
  Catalogue c;
  // Order matters for yx/a.One: the en-US line first fills "en" as its base, then the later "en"
  // line replaces that copy and leaves en-US alone. The "\r" of that line falls after the closing
  // quote, so it is ignored.
  std::istringstream in(
      "en-US yx/a.One \"one {1}\"   anything after is ignored\n"
      "# yx/a.Two \"a comment\"\n"
      "#en yx/a.Three \"a comment too\"\n"
      "fr yx/a.Four `back {_} \"quoted\" \\n`\n"
      "fr yx/a.Five \"unterminated\n"
      "fr yx/a.Six `unterminated\n"
      "de yx/a.Seven not-quoted\n"
      "de yx/a.Eight\n"
      "\n"
      " \t en \t yx/a.Nine \t\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\x41\\101\\u00e9\\U0001F600\"\n"
      "en yx/a.Bad \"bad \\q escape\"\n"
      "en yx/a.Bad2 \"bad \\u12\"\n"
      "en yx/a.Bad3 \"octal \\400\"\n"
      "en yx/a.Bad4 \"surrogate \\ud800\"\n"
      "en yx/a.One \"replaced\"\r\n"
      "it yx/a.Last \"no newline at the end\"");
  ASSERT_TRUE(c.Merge(in).ok());
  EXPECT_EQ(c.Lookup("en-US", "yx/a.One"), "one {1}");
  EXPECT_EQ(c.Lookup("en", "yx/a.One"), "replaced");
  EXPECT_EQ(c.Lookup("en", "yx/a.Two"), "");
  EXPECT_EQ(c.Lookup("#en", "yx/a.Three"), "");
  // Between back quotes the backslash and the "n" stay two characters, and double quotes need no
  // escape.
  EXPECT_EQ(c.Lookup("fr", "yx/a.Four"), "back {_} \"quoted\" \\n");
  EXPECT_EQ(c.Lookup("fr", "yx/a.Five"), "");
  EXPECT_EQ(c.Lookup("fr", "yx/a.Six"), "");
  EXPECT_EQ(c.Lookup("de", "yx/a.Seven"), "");
  EXPECT_EQ(c.Lookup("de", "yx/a.Eight"), "");
  EXPECT_EQ(c.Lookup("en", "yx/a.Nine"), "\a\b\f\n\r\t\v\\\"AA\u00e9\U0001F600");
  for (const char* bad : {"yx/a.Bad", "yx/a.Bad2", "yx/a.Bad3", "yx/a.Bad4"}) {
    EXPECT_EQ(c.Lookup("en", bad), "") << bad;
  }
  EXPECT_EQ(c.Lookup("it", "yx/a.Last"), "no newline at the end");
}

TEST(CatalogueTest, MergeReadsLinesOfAnyLength) {
  Catalogue c;
  // One format of 1,048,576 bytes; the short line after it shows that reading resumes at the right
  // place.
  std::string long_format(1 << 20, 'x');
  std::istringstream in("en yx/long \"" + long_format + "\"\nen yx/after \"ok\"\n");
  ASSERT_TRUE(c.Merge(in).ok());
  EXPECT_EQ(c.Lookup("en", "yx/long"), long_format);
  EXPECT_EQ(c.Lookup("en", "yx/after"), "ok");
}

// Serves `text`, then fails.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string text) : text_(std::move(text)) {
    // The get area spans the whole text, so underflow is reached only once all of it is consumed.
    // No put area is set, so the first character written already goes to overflow.
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // The input functions of istream catch this exception and set badbit, whereas returning eof
  // would look like a normal end of the stream.
  int_type underflow() override { throw std::runtime_error("device gone"); }
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  std::string text_;
};

TEST(CatalogueTest, MergeReturnsReadErrorsAndKeepsWhatItApplied) {
  Catalogue c;
  FailingBuf buf("en yx/a \"applied\"\nen yx/b \"cut");
  std::istream in(&buf);
  EXPECT_FALSE(c.Merge(in).ok());
  EXPECT_EQ(c.Lookup("en", "yx/a"), "applied");
  EXPECT_EQ(c.Lookup("en", "yx/b"), "");
}

TEST(CatalogueTest, MergeFromFile) {
  Catalogue c;
  base::Error err = c.MergeFromFile("/nonexistent/dir/catalogue.txt");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.ToString().find("/nonexistent/dir/catalogue.txt"), std::string::npos);
  EXPECT_FALSE(c.MergeFromFile("/").ok());  // a directory cannot be read

  // mkstemp writes the final name over the X's, so this must be a writable array.
  char path[] = "/tmp/catalogue_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "en-US yx/file.Id \"from a file\"\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_TRUE(c.MergeFromFile(path).ok());
  EXPECT_EQ(c.Lookup("en", "yx/file.Id"), "from a file");
  unlink(path);
}

TEST(CatalogueTest, OutputQuotesSoThatMergeReadsItBackUnchanged) {
  // The text holds a nul, so its length has to come from sizeof, less the terminator; construction
  // from the bare pointer would stop at the nul.
  static const char kControls[] = "controls \a\b\f\n\r\t\v \x01\x1f and nul \0 here";
  const std::vector<std::string> formats = {
      "plain {1:} text",
      "quotes \" and \\ backslash",
      std::string(kControls, sizeof kControls - 1),
      "del \x7f",
      "printable \u00e9\u4e16\U0001F600",
      "non-printable \u200b\u0085\ue000\U0010FFFD\U000E0001",
      "invalid \xff\xfe (\xc3( \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80",
      "`back quotes`",
  };
  Catalogue c;
  for (size_t i = 0; i < formats.size(); ++i) {
    c.Set(i % 2 ? "en-US" : "fr", "yx/id" + std::to_string(i), formats[i]);
  }
  std::ostringstream out;
  ASSERT_TRUE(c.Output(out).ok());
  Catalogue back;
  std::istringstream in(out.str());
  ASSERT_TRUE(back.Merge(in).ok());
  for (size_t i = 0; i < formats.size(); ++i) {
    // Merge also copies the en-US formats to "en" in `back`, but these lookups find the exact
    // language first. The line count below is taken from the output of `c`, which has no such
    // copies.
    EXPECT_EQ(back.Lookup(i % 2 ? "en-US" : "fr", "yx/id" + std::to_string(i)), formats[i]) << i;
  }
  // Every stored format is one line.
  std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(formats.size()));

  Catalogue one;
  one.Set("en", "yx/q", "a\"b\\c\n\x01\x7f\u00e9\u200b\U000E0001\xff");
  std::ostringstream line;
  ASSERT_TRUE(one.Output(line).ok());
  EXPECT_EQ(line.str(), "en yx/q \"a\\\"b\\\\c\\n\\x01\\u007f\u00e9\\u200b\\U000e0001\\xff\"\n");
}

TEST(CatalogueTest, OutputStopsAtTheFirstWriteError) {
  Catalogue c;
  c.Set("en", "yx/a", "a");
  c.Set("en", "yx/b", "b");
  FailingBuf buf("");
  std::ostream out(&buf);
  EXPECT_FALSE(c.Output(out).ok());
}

TEST(CatalogueTest, ConcurrentUse) {
  Catalogue& cat = Cat();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      EXPECT_EQ(&Cat(), &Cat());
      for (int i = 0; i < 200; ++i) {
        // Each thread has ten identifiers of its own and rewrites each 20 times, so threads
        // contend for the catalogue but not for the same entries.
        std::string id = "yx/concurrent." + std::to_string(t) + "." + std::to_string(i % 10);
        Cat().SetWithBase("xx-YY", id, "f" + std::to_string(i));
        // The first store for an identifier also fills "xx", and nothing removes it:
        // yx/concurrent.0.3 keeps "f3" there while xx-YY moves on to "f193".
        EXPECT_FALSE(Cat().Lookup("xx", id).empty());
        std::istringstream in("xx-ZZ " + id + " \"merged\"\n");
        EXPECT_TRUE(Cat().Merge(in).ok());
        if (i % 50 == 0) {
          std::ostringstream out;
          EXPECT_TRUE(Cat().Output(out).ok());
        }
        std::vector<base::Any> p = {base::Any(i)};
        // The result is dropped; the call is there to format while other threads store.
        Cat().Format("xx-YY", id, p);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cat.Lookup("xx-ZZ", "yx/concurrent.0.0"), "merged");
}

}  // namespace
}  // namespace y42::i18n
