/*
 * Checks the metadata table on local T values (trimming, copies, written XML, round trips) and
 * through the free functions, which act on the one table of the process. Encoded text is compared
 * with literal strings, read back with FromXML and FromBase64, and handed to python3 and xmllint
 * when the shell finds them. Start-up decoding is driven through internal::InitBuiltInFrom with
 * good, empty and bad input. The command-line switch runs in a child process, because parsing it
 * ends the program.
 */
#include "x/lib/metadata/metadata.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "base/child_testutil.h"
#include "base/flag.h"

namespace x::lib::metadata {
namespace {

// The free functions share one table and offer no removal, so the first lookup relies on nothing
// in this process having inserted test.Key before.
TEST(MetadataTest, InsertReplacesAndLookupFindsExactKeys) {
  EXPECT_EQ(Lookup("test.Key"), std::nullopt);
  Insert("test.Key", "1");
  EXPECT_EQ(Insert("test.Key", "2"), "1");
  Insert("test.Empty", "");
  EXPECT_EQ(Lookup("test.Key"), std::optional<std::string>("2"));
  // Keys compare byte for byte, so another letter case is another key.
  EXPECT_EQ(Lookup("test.key"), std::nullopt);
  // An empty value is a value, not an absent key.
  EXPECT_EQ(Lookup("test.Empty"), std::optional<std::string>(""));
  std::map<std::string, std::string> all = ToMap();
  EXPECT_EQ(all["test.Key"], "2");
  // Uses contains, because operator[] would create a missing key with the value "" and hide its
  // absence.
  EXPECT_TRUE(all.contains("test.Empty"));
}

TEST(MetadataTest, InsertTrimsAndReturnsThePreviousValue) {
  T t;
  // Only the outer white space goes; the space inside "v 1" stays.
  EXPECT_EQ(t.Insert("k", " \n\tv 1\r\n "), "");
  EXPECT_EQ(t.Lookup("k"), "v 1");
  // The previous value comes back in its trimmed form, not as it was passed in.
  EXPECT_EQ(t.Insert("k", "w"), "v 1");
  EXPECT_EQ(t.Lookup("k"), "w");
  EXPECT_EQ(t.Lookup("absent"), "");
}

TEST(MetadataTest, ToMapIsACopy) {
  T t;
  EXPECT_TRUE(t.ToMap().empty());
  t.Insert("a", "1");
  std::map<std::string, std::string> m = t.ToMap();
  // One edit changes an existing key and the next adds a new one; neither may reach t.
  m["a"] = "changed";
  m["b"] = "added";
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(t.ToMap(), (std::map<std::string, std::string>{{"a", "1"}}));
}

// The written forms of values: plain text as it is, a value that escaping
// would change as CDATA, and escaped whatever CDATA cannot carry.
TEST(MetadataTest, XMLFormOfValues) {
  struct Case {
    const char* value;
    const char* md;  // the element as written
  } cases[] = {
      {"plain word", R"(<md id="k">plain word</md>)"},
      {"x<y", "<md id=\"k\"><![CDATA[\nx<y\n  ]]></md>"},
      {"line\nbreak", "<md id=\"k\"><![CDATA[\nline\nbreak\n  ]]></md>"},
      {"a & \"b\" 'c'", "<md id=\"k\"><![CDATA[\na & \"b\" 'c'\n  ]]></md>"},
      // CDATA cannot hold "]]>": escaped, and so is everything else.
      {"]]><", R"(<md id="k">]]&gt;&lt;</md>)"},
      // A carriage return would come back as a line feed from CDATA.
      {"a\rb", R"(<md id="k">a&#xD;b</md>)"},
      // Bytes XML cannot hold: escaped as U+FFFD, never raw in CDATA.
      {"a\xff<", "<md id=\"k\">a\xEF\xBF\xBD&lt;</md>"},
      {"a\x01", "<md id=\"k\">a\xEF\xBF\xBD</md>"},
      {"caf\xC3\xA9", "<md id=\"k\">caf\xC3\xA9</md>"},
  };
  for (const Case& c : cases) {
    // A fresh table for each case leaves exactly one md element, so the text around it is
    // constant.
    T t;
    t.Insert("k", c.value);
    EXPECT_EQ(t.ToXML(), std::string("<metadata>\n  ") + c.md + "\n</metadata>") << c.value;
  }
}

TEST(MetadataTest, XMLListsKeysInByteOrder) {
  // Both tables get the same five keys in different orders and must give the same text. "B" (0x42)
  // sorts before "a" (0x61), "a" before the longer "a.b", and the key starting with byte 0xC3
  // comes last because bytes compare as unsigned.
  T a, b;
  for (const char* k : {"b", "a", "\xC3\xA9", "B", "a.b"}) a.Insert(k, "v");
  for (const char* k : {"a.b", "\xC3\xA9", "B", "a", "b"}) b.Insert(k, "v");
  const std::string want =
      "<metadata>\n"
      "  <md id=\"B\">v</md>\n"
      "  <md id=\"a\">v</md>\n"
      "  <md id=\"a.b\">v</md>\n"
      "  <md id=\"b\">v</md>\n"
      "  <md id=\"\xC3\xA9\">v</md>\n"
      "</metadata>";
  EXPECT_EQ(a.ToXML(), want);
  EXPECT_EQ(b.ToXML(), want);
  EXPECT_EQ(a.String(), want);
  // An empty table is written without the line break and indent that entries bring.
  EXPECT_EQ(T().ToXML(), "<metadata></metadata>");
}

// Covers the ways an entry can be written: the manifest as CDATA, the time as plain text, "]]> &
// <" and the carriage return escaped, and a quote inside a key, which sits in an attribute.
T sample() {
  T t;
  t.Insert("build.Manifest", "<manifest>\n  <project name=\"x\"/>\n</manifest>");
  t.Insert("build.Time", "2026-12-14T19:00:00Z");
  t.Insert("escaped", "]]> & <");
  t.Insert("quote\"key", "v");
  t.Insert("cr", "a\rb");
  return t;
}

TEST(MetadataTest, RoundTrips) {
  T t = sample();
  base::Result<T> fromXML = FromXML(t.ToXML());
  // ASSERT rather than EXPECT, since the next check dereferences the result.
  ASSERT_TRUE(fromXML.ok()) << fromXML.error().ToString();
  EXPECT_EQ(*fromXML, t);
  // ToBase64 carries the compact XML, so the two halves of this test read back both layouts.
  base::Result<T> fromB64 = FromBase64(t.ToBase64());
  ASSERT_TRUE(fromB64.ok()) << fromB64.error().ToString();
  EXPECT_EQ(*fromB64, t);
}

TEST(MetadataTest, FromXMLAndFromBase64) {
  struct Case {
    const char* name;
    std::string xml;
    std::map<std::string, std::string> want;  // when ok
    bool ok;
  } cases[] = {
      {"empty", "", {}, true},
      {"no entries", "<metadata/>", {}, true},
      {"later key wins",
       R"(<metadata><md id="a">1</md><md id="a">2</md></metadata>)",
       {{"a", "2"}},
       true},
      {"nested text and unknown children ignored",
       R"(<metadata><md id="a">x<b>skip</b>y</md><other id="z">q</other></metadata>)",
       {{"a", "xy"}},
       true},
      {"references",
       R"(<metadata><md id="a">&lt;&#34;&#xA;b</md></metadata>)",
       {{"a", "<\"\nb"}},
       true},
      {"other root", R"(<meta><md id="a">1</md></meta>)", {}, false},
      {"ill-formed", "<metadata><md id=\"a\">1</metadata>", {}, false},
      {"not XML", "hello", {}, false},
  };
  for (const Case& c : cases) {
    base::Result<T> t = FromXML(c.xml);
    EXPECT_EQ(t.ok(), c.ok) << c.name;
    // A result whose outcome differs from the expected one is already reported above; its value is
    // read only when there is one.
    if (t.ok() && c.ok) {
      EXPECT_EQ(t->ToMap(), c.want) << c.name;
    }
  }

  base::Result<T> empty = FromBase64("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->ToMap().empty());
  // Not base64; base64 of bytes that are no zlib stream; a cut stream.
  std::string cut = sample().ToBase64();
  // The cut length is rounded down to a multiple of 4, so whole base64 groups remain and the
  // failure comes from the incomplete zlib stream. With 204 characters, 204 / 2 / 4 * 4 gives 100.
  for (std::string bad :
       {std::string("!!!!"), std::string("aGVsbG8="), cut.substr(0, cut.size() / 2 / 4 * 4)}) {
    EXPECT_FALSE(FromBase64(bad).ok()) << bad;
  }
}

TEST(MetadataTest, BuiltInCopyFromTheBuild) {
  std::string err;
  T t = internal::InitBuiltInFrom("", &err);
  EXPECT_EQ(err, "");
  std::map<std::string, std::string> m = t.ToMap();
  // The three toolchain keys are present whatever the input: 3 entries here, 4 with one build
  // entry, and 3 again after a failed decode.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[kToolchainOS], "linux");
  EXPECT_FALSE(m[kToolchainArch].empty());
  EXPECT_FALSE(m[kToolchainVersion].empty());

  T build;
  build.Insert("build.User", "someone");
  t = internal::InitBuiltInFrom(build.ToBase64(), &err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(t.Lookup("build.User"), "someone");
  EXPECT_EQ(t.ToMap().size(), 4u);

  t = internal::InitBuiltInFrom("@@", &err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // error detail inside the parentheses is left open.
  EXPECT_EQ(err.rfind("\nmetadata: built-in initialization failed (", 0), 0u) << err;
  EXPECT_NE(err.find(") from base64 data: @@\n"), std::string::npos) << err;
  EXPECT_EQ(t.ToMap().size(), 3u);

  // The process's table holds at least the toolchain keys.
  EXPECT_EQ(Lookup(kToolchainOS), std::optional<std::string>("linux"));
}

// Runs a shell command line made only of fixed text and file names the test
// chose; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  base::testing::ChildResult r = base::testing::RunChild("/bin/sh", {"-c", cmd});
  // The status is in wait form, so the exit code must be extracted from it. A negative status or a
  // child ended by a signal becomes -1, which no exit code equals.
  return {r.status >= 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.output};
}

bool haveTool(const std::string& tool) {
  // The shell's own lookup decides; output is discarded, so only the exit status counts.
  return run("command -v " + tool + " >/dev/null 2>&1").first == 0;
}

std::string writeTemp(const std::string& name, const std::string& content) {
  // The process id keeps test processes that run at the same time from sharing a file. The caller
  // removes the file.
  std::string path = testing::TempDir() + "/metadata_test_" + std::to_string(getpid()) + name;
  // The stream is a temporary, closed at the end of this statement, so the content is written
  // before another program opens the path.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(MetadataTest, Base64FormReadsBackWithPython) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 is not installed";
  T t;
  // Inserted as z then k, to show that the compact form is sorted too.
  t.Insert("z", "w");
  t.Insert("k", "v<");
  std::string path = writeTemp("b64", t.ToBase64());
  auto [rc, out] =
      run("python3 -c 'import base64, sys, zlib; "
          "sys.stdout.write(zlib.decompress(base64.b64decode(open(sys.argv[1]).read(), "
          "validate=True)).decode())' " +
          path);
  EXPECT_EQ(rc, 0);
  // The compact form has no space between elements, but the line breaks and indent inside CDATA
  // remain.
  EXPECT_EQ(out, "<metadata><md id=\"k\"><![CDATA[\nv<\n  ]]></md><md id=\"z\">w</md></metadata>");

  // And the other way: what Python's modules write, FromBase64 reads.
  auto [rc2, b64] =
      run("python3 -c 'import base64, sys, zlib; sys.stdout.write(base64.b64encode(zlib.compress("
          "b\"<metadata><md id=\\\"a\\\">1 &amp; 2</md></metadata>\")).decode())'");
  ASSERT_EQ(rc2, 0);
  base::Result<T> back = FromBase64(b64);
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(back->Lookup("a"), "1 & 2");
  unlink(path.c_str());
}

TEST(MetadataTest, XMLIsWellFormedForXmllint) {
  if (!haveTool("xmllint")) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
  T t = sample();
  // Adds to the sample bytes that XML cannot hold and a key full of markup characters.
  t.Insert("bad bytes", "a\xff\x01<");
  t.Insert("id with <&>", "x");
  std::string path = writeTemp("xml", t.ToXML());
  // Standard error is merged into the output so that xmllint's complaint shows up in the failure
  // message.
  auto [rc, out] = run("xmllint --noout " + path + " 2>&1");
  EXPECT_EQ(rc, 0) << out << "\n" << t.ToXML();
  unlink(path.c_str());
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(MetadataDeathTest, SwitchPrintsTheTableAndExits) {
  base::FlagSet fs("metadata_test");
  RegisterMetadataFlag(fs);
  const base::Flag* f = fs.Lookup("metadata");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->usage, "Displays metadata for the program and exits.");
  EXPECT_EQ(f->value->String(), "<just specify -metadata to activate>");
  // Parse runs in a child process and must exit there with status 0. The empty pattern accepts any
  // standard error, and the printed table is not compared.
  EXPECT_EXIT(fs.Parse({"-metadata"}).IgnoreError(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace x::lib::metadata
