/*
 * Exercises the launch configuration through the environment variable and through direct calls on
 * cfg. Several tests set the variable and read it back with ReadConfigFromOSEnv, and the fixture
 * clears it around each test. A base::Error converts to true when it holds an error, so
 * EXPECT_TRUE on one expects failure and ASSERT_FALSE expects success.
 */
#include "x/ref/lib/exec/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/base64.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::lib::exec {
namespace {

namespace yerror = ::y42::yerror;
using Map = std::map<std::string, std::string>;

// The variable is process-wide, so it is removed before each test, in case the runner's
// environment has it, and afterwards, so that no value reaches the next test.
class ExecConfigTest : public testing::Test {
 protected:
  void SetUp() override { unsetenv(kExecConfigEnv); }
  void TearDown() override { unsetenv(kExecConfigEnv); }
};

TEST_F(ExecConfigTest, NoVariableIsNoConfiguration) {
  // The first pass leaves the variable unset, the second sets it to an empty text.
  for (bool set : {false, true}) {
    if (set) setenv(kExecConfigEnv, "", 1);
    base::Result<std::shared_ptr<Config>> c = ReadConfigFromOSEnv();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, nullptr);
  }
}

TEST_F(ExecConfigTest, ReadsTheVariable) {
  setenv(kExecConfigEnv, base::Base64Encode(R"({"MGMT_PARENT_PROCESS_NAME":"/parent"})").c_str(),
         1);
  base::Result<std::shared_ptr<Config>> c = ReadConfigFromOSEnv();
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  ASSERT_NE(*c, nullptr);
  base::Result<std::string> v = (*c)->Get(kParentProcessName);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "/parent");
  base::Result<std::string> missing = (*c)->Get(kChildProcessAddress);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(yerror::IDOf(missing.error()), yerror::ErrNoExist.ID);
  EXPECT_NE(missing.error().ToString().find(kChildProcessAddress), std::string::npos)
      << missing.error().ToString();
}

// The inputs fail for different reasons: bad base64, an array, a number as a member, an unclosed
// object and null. Decoding directly into a fresh cfg shows that none of them leaves an entry
// behind.
TEST_F(ExecConfigTest, MalformedVariables) {
  for (std::string bad :
       {std::string("not base64!"), base::Base64Encode("[\"a\"]"), base::Base64Encode(R"({"a":1})"),
        base::Base64Encode(R"({"a":"b")"), base::Base64Encode("null")}) {
    setenv(kExecConfigEnv, bad.c_str(), 1);
    EXPECT_FALSE(ReadConfigFromOSEnv().ok()) << bad;
    cfg c;
    EXPECT_TRUE(DecodeFromEnvVar(bad, c)) << bad;
    EXPECT_TRUE(c.Dump().empty()) << bad;
  }
}

TEST_F(ExecConfigTest, EncodedFormRoundTrips) {
  auto c = NewConfig();
  c->Set("k", "v");
  // The quote and the line break have to be escaped in JSON, so the comparison shows that the
  // escaping is undone on the way back.
  c->Set("quote\"and\nline", "\xC3\xA9 = ok");
  base::Result<std::string> enc = EncodeForEnvVar(*c);
  ASSERT_TRUE(enc.ok());
  setenv(kExecConfigEnv, enc->c_str(), 1);
  base::Result<std::shared_ptr<Config>> back = ReadConfigFromOSEnv();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->Dump(), c->Dump());
}

TEST_F(ExecConfigTest, MergesReplaceAndKeep) {
  auto serialized = [](const Map& m) { return *y42::yom::Encode(m); };
  struct Case {
    const char* name;
    std::function<base::Error(cfg&)> merge;
  } cases[] = {
      {"MergeFrom",
       [&](cfg& c) {
         return c.MergeFrom(serialized({{"b", "3"}, {"c", "4"}}));
       }},
      {"UnmarshalJSON", [](cfg& c) { return c.UnmarshalJSON(R"({"b":"3","c":"4"})"); }},
      {"DecodeFromEnvVar",
       [](cfg& c) { return DecodeFromEnvVar(base::Base64Encode(R"({"b":"3","c":"4"})"), c); }},
  };
  // Starting from a=1 and b=2, each way in must keep a, replace b with 3 and add c=4.
  for (const Case& tc : cases) {
    cfg c;
    c.Set("a", "1");
    c.Set("b", "2");
    ASSERT_FALSE(tc.merge(c)) << tc.name;
    EXPECT_EQ(c.Dump(), (Map{{"a", "1"}, {"b", "3"}, {"c", "4"}})) << tc.name;
  }

  cfg c;
  c.Set("a", "1");
  EXPECT_TRUE(c.MergeFrom("garbage"));
  EXPECT_TRUE(c.MergeFrom(*y42::yom::Encode(int64_t{5})));  // not a map of strings
  // b is a valid member, yet it must not be stored because c is a number.
  EXPECT_TRUE(c.UnmarshalJSON(R"({"b":"x","c":2})"));
  EXPECT_EQ(c.Dump(), (Map{{"a", "1"}}));
}

TEST_F(ExecConfigTest, OperationsOnEntries) {
  auto c = NewConfig();
  c->Set("a", "1");
  c->Set("a", "2");
  c->Set("b", "x");
  Map dump = c->Dump();
  dump["a"] = "changed";  // a copy
  EXPECT_EQ(*c->Get("a"), "2");
  c->Clear("b");
  // Clearing a key that was never set is expected to do nothing.
  c->Clear("never");
  EXPECT_FALSE(c->Get("b").ok());
  base::Result<std::string> bytes = c->Serialize();
  ASSERT_TRUE(bytes.ok());
  cfg other;
  ASSERT_FALSE(other.MergeFrom(*bytes));
  EXPECT_EQ(other.Dump(), (Map{{"a", "2"}}));
  base::Result<std::string> json = other.MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"a":"2"})");
}

// A second Config implementation whose methods do nothing, there to make the cast to cfg in
// DecodeFromEnvVar fail.
class otherConfig final : public Config {
 public:
  void Clear(std::string_view) override {}
  Map Dump() const override { return {}; }
  base::Result<std::string> Get(std::string_view) const override { return std::string(); }
  base::Error MergeFrom(std::string_view) override { return {}; }
  base::Result<std::string> Serialize() const override { return std::string(); }
  void Set(std::string_view, std::string_view) override {}
};

TEST_F(ExecConfigTest, DecodingWantsTheOneImplementation) {
  otherConfig o;
  // The text decodes to an empty object, so the error can only come from the type of o.
  base::Error err = DecodeFromEnvVar(base::Base64Encode("{}"), o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(),
            "x::ref::lib::exec::(anonymous namespace)::otherConfig is the wrong type");
}

}  // namespace
}  // namespace x::ref::lib::exec
