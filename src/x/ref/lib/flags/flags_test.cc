/*
 * Exercises the flag groups from registration to the records read back. Most tests build a local
 * flag set, register groups on it, parse an argument list and compare the copied records with the
 * expected ones. The order matters: the environment has to be prepared before registration, and
 * parsing comes after it. Since addresses accumulate and a group can be registered only once per
 * set, table-driven tests take a new set for each case. The later tests check the hiding of secret
 * values, first with a flag set that describes the flags and then on bare argument lists.
 */
#include "x/ref/lib/flags/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "y42/yerror/yerror.h"

namespace x::ref::lib::flags {
namespace {

namespace yerror = ::y42::yerror;

// Clears the variables the runtime group reads, and restores nothing: the
// tests set what they need.
class FlagsTest : public testing::Test {
 protected:
  // Runs before each fixture test, so a variable inherited from the shell that starts the binary
  // cannot change the expected defaults.
  void SetUp() override {
    for (const char* v : {"Y42_NAMESPACE", "Y42_NAMESPACE_B", "Y42_NAMESPACE_EMPTY",
                          "Y42_CREDENTIALS", "Y42_I18N_CATALOGUE"}) {
      unsetenv(v);
    }
  }
  // The environment belongs to the whole process, so values left by one test would otherwise reach
  // the tests that run after it.
  void TearDown() override { SetUp(); }
};

TEST_F(FlagsTest, RuntimeDefaults) {
  base::FlagSet fs("test");
  auto f = CreateAndRegister(fs, {FlagGroup::Runtime});
  // An error converts to true, so ASSERT_FALSE here means that the parse succeeded.
  ASSERT_FALSE(f->Parse({}));
  RuntimeFlags rt = f->RuntimeFlags();
  EXPECT_EQ(rt.NamespaceRoots, std::vector<std::string>{kDefaultNamespaceRoot});
  EXPECT_EQ(rt.Credentials, "");
  EXPECT_EQ(rt.I18nCatalogue, "");
  EXPECT_EQ(rt.Ytrace, (YtraceFlags{0.0, true, 1024, 0, ""}));
  EXPECT_TRUE(f->HasGroup(FlagGroup::Runtime));
  EXPECT_FALSE(f->HasGroup(FlagGroup::Listen));
  // A group that was not created gives a record with no addresses at all; the pair {"wsh", ":0"}
  // appears only when the listen group is registered.
  EXPECT_EQ(f->ListenFlags(), ListenFlags{});
  EXPECT_EQ(f->PermissionsFlags().PermissionsFile("runtime"), "");
}

TEST_F(FlagsTest, RuntimeFromEnvironmentAndCommandLine) {
  // These must be set before CreateAndRegister, which takes the initial values from them. The
  // variable with an empty value adds no root: the list expected below holds just "/env1" and
  // "/env2".
  setenv("Y42_NAMESPACE", "/env1", 1);
  setenv("Y42_NAMESPACE_B", "/env2", 1);
  setenv("Y42_NAMESPACE_EMPTY", "", 1);
  setenv("Y42_CREDENTIALS", "/creds", 1);
  setenv("Y42_I18N_CATALOGUE", "a.cat,b.cat", 1);
  {
    base::FlagSet fs("test");
    auto f = CreateAndRegister(fs, {FlagGroup::Runtime});
    // The listing does not depend on the environment.
    EXPECT_EQ(fs.Lookup("y42.namespace.root")->default_value,
              std::string("[") + kDefaultNamespaceRoot + "]");
    EXPECT_EQ(fs.Lookup("y42.credentials")->default_value, "");
    EXPECT_EQ(fs.Lookup("y42.i18n-catalogue")->default_value, "");
    ASSERT_FALSE(f->Parse({}));
    RuntimeFlags rt = f->RuntimeFlags();
    EXPECT_EQ(rt.NamespaceRoots, (std::vector<std::string>{"/env1", "/env2"}));
    EXPECT_EQ(rt.Credentials, "/creds");
    EXPECT_EQ(rt.I18nCatalogue, "a.cat,b.cat");
  }
  {
    // One root flag replaces the environment's; a repeated root is listed once.
    base::FlagSet fs("test");
    // The environment still holds "/env1", "/env2" and "/creds" at this point, so the results show
    // the command line displacing them rather than adding to them.
    auto f = CreateAndRegister(fs, {FlagGroup::Runtime});
    ASSERT_FALSE(f->Parse({"--y42.namespace.root=/a", "--y42.namespace.root=/b",
                           "--y42.namespace.root=/a", "--y42.credentials=/other"}));
    EXPECT_EQ(f->RuntimeFlags().NamespaceRoots, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(f->RuntimeFlags().Credentials, "/other");
    EXPECT_EQ(fs.Lookup("y42.namespace.root")->value->String(), "[/a /b]");
  }
}

// Each case gives the arguments and the pairs they must produce, in order. An address without a
// port gets port 0, and a bare "::1" is read as a whole IPv6 address, not as a host and port, so
// it comes back as "[::1]:0". An address flag with nothing after the "=" still counts as given, so
// the default ":0" is not put in its place.
TEST_F(FlagsTest, ListenAddresses) {
  struct Case {
    std::vector<std::string> args;
    ListenAddrs want;
  } cases[] = {
      {{}, {{"wsh", ":0"}}},
      {{"--y42.tcp.protocol=tcp"}, {{"tcp", ":0"}}},
      {{"--y42.tcp.address=1.2.3.4"}, {{"wsh", "1.2.3.4:0"}}},
      {{"--y42.tcp.address=[::1]:8080"}, {{"wsh", "[::1]:8080"}}},
      {{"--y42.tcp.address=::1"}, {{"wsh", "[::1]:0"}}},
      {{"--y42.tcp.address="}, {{"wsh", ""}}},
      // The second value keeps nothing of the first.
      {{"--y42.tcp.address=localhost:80", "--y42.tcp.address=1.2.3.4:90"},
       {{"wsh", "localhost:80"}, {"wsh", "1.2.3.4:90"}}},
      // An address takes the protocol given before it; equal pairs once.
      {{"--y42.tcp.address=1.2.3.4:1", "--y42.tcp.protocol=tcp6", "--y42.tcp.address=[::2]:2",
        "--y42.tcp.address=[::2]:2"},
       {{"wsh", "1.2.3.4:1"}, {"tcp6", "[::2]:2"}}},
  };
  for (const Case& c : cases) {
    base::FlagSet fs("test");
    auto f = CreateAndRegister(fs, {FlagGroup::Listen});
    ASSERT_FALSE(f->Parse(c.args));
    EXPECT_EQ(f->ListenFlags().Addrs, c.want) << testing::PrintToString(c.args);
  }
}

// Values at the edges of the accepted range. Ports end at 65535, so 65536 is the first one
// refused, and a colon with no digits after it is an error although leaving out the colon as well
// is not. The top-level name "invalid" is reserved and never resolves in the public DNS, which
// makes the host name case repeatable.
TEST_F(FlagsTest, BadListenValues) {
  struct Case {
    const char* flag;
    const char* value;
    // The definitions have different parameter types, one string or a string and an error, so the
    // table points to their common base and the test compares IDs.
    const yerror::ErrorDefBase* want;
    const char* text;
  } cases[] = {
      {"y42.tcp.address", "1.2.3.4:99999", &errCantParsePort,
       "failed to parse port number from 1.2.3.4:99999"},
      {"y42.tcp.address", ":65536", &errCantParsePort, ""},
      {"y42.tcp.address", "1.2.3.4:", &errCantParsePort, ""},
      {"y42.tcp.address", "1.2.3.4:-1", &errCantParsePort, ""},
      {"y42.tcp.address", "no-such-host.invalid:80", &errNeedIPOrHostName,
       "no-such-host.invalid is neither an IP address nor a host name"},
      {"y42.tcp.protocol", "TCP", &errNotTCP, "TCP is not a tcp protocol"},
      {"y42.tcp.protocol", "bidi", &errNotTCP, ""},
  };
  for (const Case& c : cases) {
    base::FlagSet fs("test");
    auto f = CreateAndRegister(fs, {FlagGroup::Listen});
    // Setting the flag directly yields the error of the value itself, whose ID can be compared;
    // the error from Parse below is checked by its text.
    base::Error err = fs.Set(c.flag, c.value);
    EXPECT_EQ(yerror::IDOf(err), c.want->ID) << c.value << ": " << err.ToString();
    EXPECT_NE(err.ToString().find(c.text), std::string::npos) << err.ToString();
    // Nothing changed, and the command line reports the same error.
    EXPECT_EQ(f->ListenFlags().Addrs, (ListenAddrs{{"wsh", ":0"}})) << c.value;
    base::Error parseErr = f->Parse({std::string("--") + c.flag + "=" + c.value});
    EXPECT_NE(parseErr.ToString().find(c.text), std::string::npos) << parseErr.ToString();
  }
}

TEST_F(FlagsTest, HostPortValues) {
  struct Case {
    const char* text;
    std::string host;
    std::vector<std::string> ip;
    // The last column is what String() gives back, which is built from the parsed fields and so
    // may differ from the text that was set.
    std::string port, str;
  } cases[] = {
      {"", "", {}, "", ""},
      {":0", "", {}, "0", ":0"},
      {"1.2.3.4", "", {"1.2.3.4"}, "0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "", {"1.2.3.4"}, "65535", "1.2.3.4:65535"},
      {"[::1]:80", "", {"::1"}, "80", "[::1]:80"},
      {"[0:0::1]:0080", "", {"::1"}, "0080", "[::1]:0080"},
  };
  for (const Case& c : cases) {
    IPHostPortFlag f;
    ASSERT_FALSE(f.Set("9.9.9.9:9"));
    ASSERT_FALSE(f.Set(c.text)) << c.text;
    EXPECT_EQ(f.Address, c.text);
    EXPECT_EQ(f.Host, c.host) << c.text;
    // Addresses are compared in canonical form while the port keeps its spelling: "[0:0::1]:0080"
    // gives the IP "::1" but the port "0080", and String() then returns "[::1]:0080".
    EXPECT_EQ(f.IP, c.ip) << c.text;
    EXPECT_EQ(f.Port, c.port) << c.text;
    EXPECT_EQ(f.String(), c.str) << c.text;
  }
  IPHostPortFlag named;
  ASSERT_FALSE(named.Set("localhost:7"));
  EXPECT_EQ(named.Host, "localhost");
  // What localhost resolves to depends on the machine, IPv4, IPv6 or both, so only the presence of
  // an address is checked. String() prefers the host name and stays predictable.
  EXPECT_FALSE(named.IP.empty());
  EXPECT_EQ(named.String(), "localhost:7");
  // A failed Set leaves the record as it was.
  EXPECT_TRUE(named.Set("1.2.3.4:70000"));
  EXPECT_EQ(named.String(), "localhost:7");
}

TEST_F(FlagsTest, LaunchConfigurationOverridesTheCommandLine) {
  base::FlagSet fs("test");
  auto f = CreateAndRegister(fs, {FlagGroup::Runtime, FlagGroup::Listen, FlagGroup::Permissions});
  // "rest" is the first argument that is no flag and ends the parsing, so "-x" is left over
  // instead of being reported as unknown.
  ASSERT_FALSE(f->Parse({"--y42.proxy=cmdline", "--y42.ytrace.cache-size=7", "rest", "-x"},
                        {{"y42.proxy", "config"},
                         {"y42.ytrace.cache-size", "not a number"},  // ignored
                         {"y42.tcp.protocol", "TCP"},                // ignored
                         {"y42.permissions.file", "runtime:/p"},
                         {"MGMT_PARENT_PROCESS_NAME", "/parent"}}));  // names no flag
  EXPECT_EQ(f->ListenFlags().Proxy, "config");
  EXPECT_EQ(f->ListenFlags().Addrs, (ListenAddrs{{"wsh", ":0"}}));
  // The configuration's text is no number, so the 7 from the command line stays in effect.
  EXPECT_EQ(f->RuntimeFlags().Ytrace.CacheSize, 7);
  EXPECT_EQ(f->PermissionsFlags().PermissionsFile("runtime"), "/p");
  EXPECT_EQ(f->Args(), (std::vector<std::string>{"rest", "-x"}));
}

// A std::map iterates in key order, which puts "y42.tcp.address" before "y42.tcp.protocol".
// Applied in plain key order, the address would be paired with the default "wsh"; the expected
// "tcp" requires the protocol to take effect first.
TEST_F(FlagsTest, LaunchConfigurationPairsItsAddressWithItsProtocol) {
  base::FlagSet fs("test");
  auto f = CreateAndRegister(fs, {FlagGroup::Listen});
  ASSERT_FALSE(f->Parse({}, {{"y42.tcp.address", "1.2.3.4:5"}, {"y42.tcp.protocol", "tcp"}}));
  EXPECT_EQ(f->ListenFlags().Addrs, (ListenAddrs{{"tcp", "1.2.3.4:5"}}));
}

TEST_F(FlagsTest, ABadFlagStopsTheParseBeforeTheConfiguration) {
  base::FlagSet fs("test");
  auto f = CreateAndRegister(fs, {FlagGroup::Listen});
  // The parse error is returned before the configuration is applied, so the valid proxy entry has
  // no effect either.
  EXPECT_TRUE(f->Parse({"--y42.tcp.protocol=TCP"}, {{"y42.proxy", "config"}}));
  EXPECT_EQ(f->ListenFlags().Proxy, "");
}

TEST_F(FlagsTest, Groups) {
  base::FlagSet fs("test");
  // An empty list gives null and registers nothing, so the same set can be used again below.
  EXPECT_EQ(CreateAndRegister(fs, {}), nullptr);
  // A value that is no group is skipped.
  auto f = CreateAndRegister(fs, {static_cast<FlagGroup>(7), FlagGroup::Permissions});
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->HasGroup(FlagGroup::Permissions));
  EXPECT_FALSE(f->HasGroup(FlagGroup::Runtime));
  EXPECT_EQ(f->RuntimeFlags(), RuntimeFlags{});
  EXPECT_EQ(&f->FlagSet(), &fs);
  // Lookup gives null for a name that is not registered, which shows that the listen group was
  // left out.
  EXPECT_EQ(fs.Lookup("y42.proxy"), nullptr);
  ASSERT_FALSE(f->Parse({"--y42.permissions.file=a:b:c"}));
  EXPECT_EQ(f->PermissionsFlags().PermissionsFile("a"), "b:c");
}

TEST_F(FlagsTest, SecretValuesAreHidden) {
  base::FlagSet fs("test");
  auto f = CreateAndRegister(fs, {FlagGroup::Runtime});
  bool b = false;
  // A boolean flag takes no separate value. Although it is marked secret, the argument after
  // "-test.secret-switch" is an ordinary one and must stay readable.
  fs.BoolVar(&b, "test.secret-switch", false, "a switch");
  MarkSecret("test.secret-switch");
  EXPECT_TRUE(IsSecret("y42.credentials"));
  EXPECT_FALSE(IsSecret("y42.namespace.root"));
  std::vector<std::string> args = {"prog",
                                   "--y42.credentials=/home/me/creds",
                                   "-y42.credentials",
                                   "/other/creds",
                                   "--y42.namespace.root=/ns",
                                   "-test.secret-switch",
                                   "kept",
                                   "-y42.credentials=",
                                   "-y42.credentials"};
  // Nothing is parsed here; the list is only rewritten. "-y42.credentials=" is hidden even with no
  // value after the "=", and the final "-y42.credentials" has no following argument to replace.
  EXPECT_EQ(HideSecretValues(fs, args), (std::vector<std::string>{
                                            "prog",
                                            "--y42.credentials=<hidden>",
                                            "-y42.credentials",
                                            "<hidden>",
                                            "--y42.namespace.root=/ns",
                                            "-test.secret-switch",
                                            "kept",
                                            "-y42.credentials=<hidden>",
                                            "-y42.credentials",
                                        }));
}

// No flag set is involved, so names are judged by their wording: "-api_key" contains "key" and
// hides "abc", while "--name" keeps "n".
TEST(HideSecretArgs, ValuesOfSecretFlagsAreHidden) {
  EXPECT_THAT(
      HideSecretArgs({"prog", "--y42.credentials=/home/u/creds", "-v=2", "-api_key", "abc",
                      "--name", "n", "--token=", "--", "--password=x"}),
      ::testing::ElementsAre("prog", "--y42.credentials=<hidden>", "-v=2", "-api_key", "<hidden>",
                             "--name", "n", "--token=<hidden>", "--", "--password=x"));
}

// The third case combines several rules: "--Password" matches in spite of its capital and hides
// "pw"; "--secret-file" is followed by another flag, so nothing is hidden for it; "--key=" carries
// its value after the "=", so the separate "k" stays.
TEST(HideSecretArgs, Table) {
  const std::string h(kHiddenValue);
  struct Case {
    std::vector<std::string> in, want;
  };
  const std::vector<Case> cases = {
      {{"prog", "--name=a", "-v=2", "x"}, {"prog", "--name=a", "-v=2", "x"}},
      {{"prog", "--y42.credentials=/c", "-auth-token=t"},
       {"prog", "--y42.credentials=" + h, "-auth-token=" + h}},
      {{"prog", "--Password", "pw", "--secret-file", "--key=", "k"},
       {"prog", "--Password", h, "--secret-file", "--key=" + h, "k"}},
      {{"prog", "--token", "--other=1"}, {"prog", "--token", "--other=1"}},
      {{"prog", "--", "--token=t"}, {"prog", "--", "--token=t"}},
      {{"--token=prog"}, {"--token=prog"}},  // the program's own name stays
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(HideSecretArgs(tc.in), tc.want) << ::testing::PrintToString(tc.in);
  }
}

}  // namespace
}  // namespace x::ref::lib::flags
