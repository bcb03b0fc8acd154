/*
 * Checks the name operations, routing ids and endpoint texts, largely through tables of inputs and
 * expected results. The routing-id and endpoint tests call Init before they look at errors.
 * Lambdas stand in for the random source to force a second draw and a failure, and the endpoint
 * test ends its formatting checks with a full round trip through the parser.
 */
#include "y42/naming/naming.h"

#include <gtest/gtest.h>

#include "y42/naming/endpoint.h"
#include "y42/naming/errors.h"
#include "y42/naming/routing_id.h"

namespace y42::naming {
namespace {

TEST(NamingTest, CleanJoinTrim) {
  struct {
    std::string in, want;
  } clean[] = {{"", ""}, {"/", "/"}, {"///", "/"}, {"a//b/", "a/b"}, {"/a/", "/a"}};
  for (const auto& c : clean) EXPECT_EQ(Clean(c.in), c.want) << c.in;

  EXPECT_EQ(Join(std::vector<std::string>{}), "");
  // Empty elements alone give the empty name and not "/", since no separator is written before the
  // first element that counts.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/"), "/");
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("a", "/b"), "a/b");
  // The dropped empty element does not root the result; the slash comes from "/a" itself, as the
  // next case shows.
  EXPECT_EQ(Join("", "/a"), "/a");
  EXPECT_EQ(Join("", "a"), "a");

  EXPECT_EQ(TrimSuffix("a/b/c", "b/c"), "a");
  EXPECT_EQ(TrimSuffix("a/bc", "c"), "a/bc");
  EXPECT_EQ(TrimSuffix("/a", "a"), "/a");
  // A rooted suffix is trimmed only when it equals the whole name.
  EXPECT_EQ(TrimSuffix("x/a/b", "/a/b"), "x/a/b");
  EXPECT_EQ(TrimSuffix("/", ""), "/");
  EXPECT_EQ(TrimSuffix("a/b", "a/b"), "");
}

// The inputs include unclean names, endpoint texts with and without a relative name, a pattern
// that holds a slash, and an unclosed "(", which is taken whole as the address.
TEST(NamingTest, SplitAndJoinAddress) {
  const std::string ep = "@6@tcp@h:1@@00000000000000000000000000000000@m@@@";
  struct {
    std::string in, addr, rel;
  } cases[] = {
      {"", "", ""},        {"/", "", ""},
      {"a/b", "", "a/b"},  {"//h:1//a/", "h:1", "a"},
      {"/h:1", "h:1", ""}, {"/" + ep + "/a/b", ep, "a/b"},
      {"/" + ep, ep, ""},  {"/(p)@h:1/x", "(p)@h:1", "x"},
      {"/(p", "(p", ""},   {"/(a/b)@h:1/x/y", "(a/b)@h:1", "x/y"},
  };
  for (const auto& c : cases) {
    auto [addr, rel] = SplitAddressName(c.in);
    EXPECT_EQ(addr, c.addr) << c.in;
    EXPECT_EQ(rel, c.rel) << c.in;
    // Joining the parts again must give the clean input. Names without an address are left out, as
    // the slash of "/" is lost in its split.
    if (c.in.size() > 1 && !addr.empty()) {
      EXPECT_EQ(JoinAddressName(addr, rel), Clean(c.in));
    }
  }
  EXPECT_EQ(JoinAddressName("", "/a"), "/a");
  EXPECT_EQ(JoinAddressName("//h:1", ""), "/h:1");
  EXPECT_EQ(JoinAddressName("h:1", "a/b"), "/h:1/a/b");
  EXPECT_EQ(JoinAddressName("h:1", "/a"), "/h:1/a");
}

TEST(NamingTest, Escaping) {
  EXPECT_EQ(Escape("a/b%c", "/"), "a%2Fb%25c");
  EXPECT_EQ(Escape("abc", "/"), "abc");
  EXPECT_EQ(Escape("@,%", ","), "@%2C%25");
  struct {
    // On a bad escape the expected text is the input itself, not the part decoded so far.
    std::string in, want;
    bool ok;
  } un[] = {{"a%2fb", "a/b", true}, {"%", "%", false},        {"%4", "%4", false},
            {"%G1", "%G1", false},  {"100%25", "100%", true}, {"%41", "A", true}};
  for (const auto& c : un) {
    auto [got, ok] = Unescape(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
  // A name element must carry every byte value, including zero and those above 127, and come back
  // unchanged.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  std::string enc = EncodeAsNameElement(all);
  EXPECT_EQ(enc.find('/'), std::string::npos);
  EXPECT_EQ(DecodeFromNameElement(enc), std::make_pair(all, true));
}

TEST(RoutingIDTest, TextAndReserved) {
  Init();
  EXPECT_EQ(NullRoutingID.String(), std::string(32, '0'));
  EXPECT_EQ(FixedRoutingID(1).String(), std::string(31, '0') + "1");
  RoutingID id = FixedRoutingID(7);
  EXPECT_TRUE(id.FromString("").ok());
  EXPECT_EQ(id, NullRoutingID);
  // Upper-case digits are accepted. The non-null id set here lets the checks below notice a failed
  // call that changes or clears it.
  ASSERT_TRUE(id.FromString(std::string(32, 'A')).ok());
  RoutingID before = id;
  // These are valid hex of 15 and 17 bytes, so only the length check can reject them.
  for (std::string bad : {std::string(30, '0'), std::string(34, '0')}) {
    base::Error err = id.FromString(bad);
    EXPECT_EQ(yerror::IDOf(err), errInvalidString.ID);
    EXPECT_EQ(id, before);
  }
  // An odd digit count and a non-hex digit fail in decoding, before the byte count is looked at,
  // hence a different identifier.
  for (std::string bad : {std::string(31, '0'), std::string(31, '0') + "g"}) {
    base::Error err = id.FromString(bad);
    EXPECT_TRUE(err);
    EXPECT_NE(yerror::IDOf(err), errInvalidString.ID);
    EXPECT_EQ(id, before);
  }
  EXPECT_TRUE(NullRoutingID.IsReserved());
  EXPECT_TRUE(FixedRoutingID(1).IsReserved());
  EXPECT_TRUE(FixedRoutingID(1023).IsReserved());
  EXPECT_FALSE(FixedRoutingID(1024).IsReserved());
  // The last two bytes of 65536 are zero, but byte 13 is 1, so the id is outside the reserved
  // range.
  EXPECT_FALSE(FixedRoutingID(65536).IsReserved());
  // The top byte of n lands at index 15 - 7 = 8, the first of the lower half.
  EXPECT_EQ(FixedRoutingID(uint64_t{1} << 56).value[8], 1);

  // A source that first yields a reserved id is drawn from again.
  int calls = 0;
  auto r = internal::NewRoutingIDFrom([&](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    if (calls++ > 0) out[0] = 1;
    return base::Error();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->IsReserved());
  EXPECT_EQ(calls, 2);
  auto failed = internal::NewRoutingIDFrom(
      [](std::span<uint8_t>) { return base::NewError("no randomness"); });
  EXPECT_FALSE(failed.ok());
  auto fresh = NewRoutingID();
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->IsReserved());
}

TEST(EndpointTest, ParseAndFormat) {
  Init();
  auto ep = ParseEndpoint("h:1");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->Address, "h:1");
  EXPECT_TRUE(ep->ServesMountTable);
  EXPECT_TRUE(ep->BlessingNames().empty());
  // The trailing "#" is not part of the address; it only turns the mount-table flag off.
  ep = ParseEndpoint("h:1#");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->Address, "h:1");
  EXPECT_FALSE(ep->ServesMountTable);
  EXPECT_TRUE(ParseEndpoint("[::1]:8100").ok());
  ep = ParseEndpoint("(a:b)@h:1");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->BlessingNames(), std::vector<std::string>{"a:b"});
  // Empty parentheses mean no blessing names, not one empty name.
  ep = ParseEndpoint("()@h:1");
  ASSERT_TRUE(ep.ok());
  EXPECT_TRUE(ep->BlessingNames().empty());

  struct {
    std::string in, err_prefix;
  } bad[] = {
      {"h", "invalid endpoint string"},
      {"", "invalid version: "},
      {"@7@tcp@h:1@@@m@@", "invalid endpoint string"},
      {"@6@tcp@h:1@@", "invalid endpoint string"},
      {"@6@tcp@h:1@@@x@@", "invalid mount table flag (x)"},
      {"@6@tcp@a%4@@@m@@", "invalid address: bad escape a%4"},
      {"@6@tcp@h:1@@" + std::string(31, '0') + "@m@@", "invalid routing id: "},
      {"@6@tcp@h:1@@" + std::string(31, '0') + "x@m@@", "invalid routing id: "},
  };
  for (const auto& c : bad) {
    auto r = ParseEndpoint(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    // rfind with start 0 can match only at the beginning, so this is a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(r.error().ToString().rfind(c.err_prefix, 0), 0u) << r.error().ToString();
  }
  // The list after the flag may be left out, an empty routing id reads as the null id, and the
  // version may have a leading zero.
  for (std::string in : {"@6@tcp@h:1@@@m@@", "@6@tcp@h:1@@@m@@@", "@06@tcp@h:1@@@m@@"}) {
    auto r = ParseEndpoint(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_TRUE(r->BlessingNames().empty());
    EXPECT_EQ(r->RoutingID, NullRoutingID);
  }
  // The flag "l" is accepted as not serving a mount table, but the text written back uses "s".
  ep = ParseEndpoint("@6@tcp@h:1@@@l@@");
  ASSERT_TRUE(ep.ok());
  EXPECT_FALSE(ep->ServesMountTable);
  EXPECT_NE(ep->String().find("@s@"), std::string::npos);
  ep = ParseEndpoint("@6@tcp@@@@m@@");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->Address, ":0");
  // The names are split at commas only, so "a@b,c" gives "a@b" and "c" although "@" separates the
  // other fields.
  ep = ParseEndpoint("@6@tcp@h:1@@@m@a@b,c@@");
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->BlessingNames(), (std::vector<std::string>{"a@b", "c"}));

  Endpoint e;
  e.Protocol = "tcp";
  e.Address = "127.0.0.1:8100";
  e.ServesMountTable = true;
  EXPECT_EQ(e.String(), "@6@tcp@127.0.0.1:8100@@00000000000000000000000000000000@m@@@");
  EXPECT_EQ(e.Name(), "/" + e.String());
  // The address and the first route hold separator characters, "@" and ",", so the round trip
  // below succeeds only if they are escaped on writing and decoded on reading.
  e.Address = "a@b";
  e = e.WithRoutes({"r,1", "r2"}).WithBlessingNames({"alice", "bob"});
  e.RoutingID = FixedRoutingID(99);
  EXPECT_NE(e.String().find("a%40b"), std::string::npos);
  auto back = ParseEndpoint(e.String());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);

  EXPECT_TRUE(Endpoint().IsZero());
  Endpoint m;
  m.ServesMountTable = true;
  EXPECT_FALSE(m.IsZero());
  std::vector<std::string> names = {"x"};
  Endpoint w = Endpoint().WithBlessingNames(names);
  // Changing the caller's list or a returned one must not reach the endpoint, which keeps its own
  // copy.
  names[0] = "y";
  auto got = w.BlessingNames();
  got[0] = "z";
  EXPECT_EQ(w.BlessingNames(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace y42::naming
