/*
 * Tests access lists, permission maps, their JSON form, the authorizers and the access tag caveat.
 * The list and map tests build values in place and check them directly, while the authorizer and
 * caveat tests share a fixture that makes a root, a server that recognizes it and a client blessed
 * by it, then send hand-made calls through the code. An error that is set converts to true, so
 * EXPECT_FALSE around a call that returns an error means success. Failures are mostly told apart
 * by error ID, with message text checked where the wording carries names or tags.
 */
#include "y42/security/access/access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "y42/security/init.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"

namespace y42::security::access {
namespace {

using security::testing::Bless;
using security::testing::BlessSelf;
using security::testing::Ctx;
using security::testing::NewPrincipal;

// NotIn defaults to empty, so a one-argument ACL is a list that excludes nobody.
AccessList ACL(std::vector<BlessingPattern> in, std::vector<std::string> notIn = {}) {
  AccessList a;
  a.In = std::move(in);
  a.NotIn = std::move(notIn);
  return a;
}

using Names = std::vector<std::string>;

// Each row holds a list, the name sets it must admit and those it must refuse. Exclusion works
// name by name: with In "org" and NotIn "org:guest", the set {"org:guest", "org:team"} loses its
// first name and is still admitted through the second. A NotIn entry also covers extensions such
// as "org:guest:phone" unless it ends in "$". Malformed patterns like "a/b" match nothing, so they
// neither admit nor exclude.
TEST(AccessListTest, Admission) {
  Init();
  struct {
    AccessList acl;
    std::vector<Names> admitted, refused;
  } cases[] = {
      {ACL({"..."}), {{}, {"anyone"}}, {}},
      {ACL({"..."}, {"x"}), {{"x"}, {"x:y"}, {}}, {}},
      {ACL({"org"}, {"org:guest"}),
       {{"org"}, {"org:team"}, {"org:guest", "org:team"}},
       {{"org:guest"}, {"org:guest:phone"}}},
      {ACL({"org"}, {"org:guest:$"}), {{"org:guest:phone"}}, {{"org:guest"}}},
      {ACL({"org"}, {"org"}), {}, {{"org"}, {"org:team"}}},
      {ACL({}), {}, {{}, {"a"}}},
      {ACL({"a"}, {"a/b", ""}), {{"a"}}, {}},
      {ACL({"a/b"}), {}, {{"a/b"}}},
  };
  // The row index goes into the failure message, since the loop would otherwise hide which row
  // failed.
  for (size_t i = 0; i < std::size(cases); i++) {
    for (const Names& n : cases[i].admitted) EXPECT_TRUE(cases[i].acl.Includes(n)) << i;
    for (const Names& n : cases[i].refused) EXPECT_FALSE(cases[i].acl.Includes(n)) << i;
  }
}

TEST(AccessListTest, Enforceable) {
  Init();
  auto p = NewPrincipal();
  // Makes a fresh principal whose single added root is p's key, recognized for the given pattern
  // only.
  auto withRoot = [&](const std::string& pattern) {
    auto q = NewPrincipal();
    EXPECT_FALSE(q->Roots()->Add(p->PublicKey()->MarshalBinary(), BlessingPattern(pattern)));
    return q;
  };
  // A root held for "org:$" covers that exact name, so the wider "org" and the longer "org:team"
  // are both unenforceable under it. A root held for "org" covers the three patterns.
  auto exact = withRoot("org:$");
  auto open = withRoot("org");
  EXPECT_FALSE(ACL({"org:$"}).Enforceable(Ctx(), *exact));
  EXPECT_EQ(yerror::IDOf(ACL({"org"}).Enforceable(Ctx(), *exact)), UnenforceablePatterns.ID);
  EXPECT_EQ(yerror::IDOf(ACL({"org:team"}).Enforceable(Ctx(), *exact)), UnenforceablePatterns.ID);
  for (std::string pat : {"org:$", "org", "org:team"}) {
    EXPECT_FALSE(ACL({pat}).Enforceable(Ctx(), *open)) << pat;
  }
  // Neither "$" nor a lone "..." needs a recognized root: p has had none added and still accepts
  // both.
  EXPECT_FALSE(ACL({"$"}).Enforceable(Ctx(), *p));
  EXPECT_FALSE(ACL({"..."}).Enforceable(Ctx(), *p));
  // "..." must stand alone. Any company, in NotIn or in In, gives the open-list error, even when
  // the other entry is itself an invalid pattern.
  EXPECT_EQ(yerror::IDOf(ACL({"..."}, {"x"}).Enforceable(Ctx(), *p)), InvalidOpenAccessList.ID);
  EXPECT_EQ(yerror::IDOf(ACL({"a/b", "..."}).Enforceable(Ctx(), *p)), InvalidOpenAccessList.ID);
  // The invalid pattern and the one without a recognized root are reported together, in list
  // order.
  base::Error err = ACL({"a/b", "org"}).Enforceable(Ctx(), *p);
  EXPECT_NE(err.ToString().find("[a/b org]"), std::string::npos) << err.ToString();
}

TEST(PermissionsTest, Editing) {
  Permissions p;
  p["Read"] = ACL({"b", "a", "b"});
  p.Normalize();
  EXPECT_EQ(p["Read"].In, (std::vector<BlessingPattern>{"a", "b"}));
  EXPECT_TRUE(p["Read"].NotIn.empty());
  // Normalizing twice must change nothing more, so normalized maps can be compared with ==.
  Permissions again = p.Copy();
  again.Normalize();
  EXPECT_EQ(again, p);

  Permissions q;
  // Repeating a tag must not repeat the pattern in its list, and an empty tag list adds nothing,
  // so the map still has one entry after "z".
  q.Add("a", {"Read", "Read"});
  EXPECT_EQ(q["Read"].In, (std::vector<BlessingPattern>{"a"}));
  q.Add("z", {});
  EXPECT_EQ(q.size(), 1u);
  q.Blacklist("a:guest", {"Read"});
  EXPECT_EQ(q["Read"].NotIn, (std::vector<std::string>{"a:guest"}));

  Permissions c;
  c["Read"] = ACL({"b", "a", "c", "a", "org:team"});
  // Empty tags mean every tag in the map. Both copies of "a" go and the rest keep their order.
  c.Clear("a", {});
  EXPECT_EQ(c["Read"].In, (std::vector<BlessingPattern>{"b", "c", "org:team"}));
  // Clear compares whole strings and does no pattern matching: "org" leaves "org:team" in place,
  // so the size stays 3.
  c.Clear("org", {});
  EXPECT_EQ(c["Read"].In.size(), 3u);
  // Clearing under a tag the map lacks still creates an entry for that tag.
  c.Clear("x", {"Debug"});
  EXPECT_TRUE(c.count("Debug"));

  // The copy owns its lists: emptying one must not reach the source map.
  Permissions copy = c.Copy();
  copy["Read"].In.clear();
  EXPECT_EQ(c["Read"].In.size(), 3u);
}

TEST(PermissionsTest, JSON) {
  Init();
  std::string out;
  WritePermissions(&out, nullptr);
  EXPECT_EQ(out, "null\n");
  out.clear();
  Permissions empty;
  WritePermissions(&out, &empty);
  EXPECT_EQ(out, "{}\n");

  Permissions p;
  p["Read"] = ACL({"..."});
  out.clear();
  WritePermissions(&out, &p);
  EXPECT_EQ(out, "{\"Read\":{\"In\":[\"...\"],\"NotIn\":null}}\n");

  // Keys sort by byte value, so capitals come first: Admin, Zeta, admin. The strings mix quotes, a
  // backslash, control characters and HTML characters to cover the escapes, and the unsorted list
  // with a duplicate shows that normalization happens on the way out.
  Permissions order;
  order["admin"] = ACL({"a"});
  order["Zeta"] = ACL({"b", "a", "b"}, {"c"});
  order["Admin"] = ACL({"x<y>&z", "q\"\\\n\x01"});
  const Permissions before = order;
  out.clear();
  WritePermissions(&out, &order);
  EXPECT_EQ(order, before);  // the caller's map is left as it was
  EXPECT_EQ(out,
            "{\"Admin\":{\"In\":[\"q\\\"\\\\\\n\\u0001\",\"x\\u003cy\\u003e\\u0026z\"],"
            "\"NotIn\":null},\"Zeta\":{\"In\":[\"a\",\"b\"],\"NotIn\":[\"c\"]},"
            "\"admin\":{\"In\":[\"a\"],\"NotIn\":null}}\n");
  // The text reads back as the normalized map, not as the original, whose order and duplicates are
  // lost in writing.
  auto back = ReadPermissions(out);
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  Permissions normalized = order.Copy();
  normalized.Normalize();
  EXPECT_EQ(**back, normalized);

  // 0xff can never occur in UTF-8 and becomes the replacement escape, while the next three bytes
  // are a valid U+2028 and get their own escape.
  Permissions odd;
  odd["T"] = ACL({std::string("bad\xff") + "\xe2\x80\xa8"});
  out.clear();
  WritePermissions(&out, &odd);
  EXPECT_NE(out.find("bad\\ufffd\\u2028"), std::string::npos) << out;
}

TEST(PermissionsTest, ReadJSON) {
  // Field names match without regard to case, unknown fields are skipped and text after the first
  // value is left unread.
  auto r = ReadPermissions("{\"Read\":{\"in\":[\"a\"],\"NOTIN\":[\"b\"],\"other\":1}} trailing");
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ((*r)->at("Read").In, (std::vector<BlessingPattern>{"a"}));
  EXPECT_EQ((*r)->at("Read").NotIn, (std::vector<std::string>{"b"}));
  r = ReadPermissions("  null");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, nullptr);
  // A null access list keeps its tag, with both lists empty.
  r = ReadPermissions("{\"Read\":null}");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->at("Read").In.empty());
  // Covers empty and cut-off text, then a wrong kind at each level: the list, the whole document,
  // a list element and the access list itself.
  for (std::string bad : {"", "{\"Read\":", "{\"Read\":{\"In\":\"a\"}}", "[1]",
                          "{\"Read\":{\"In\":[1]}}", "{\"Read\":[]}"}) {
    EXPECT_FALSE(ReadPermissions(bad).ok()) << bad;
  }
}

// Authorization through method tags.
class PermsAuthorizerTest : public ::testing::Test {
 protected:
  // The server recognizes the root's key for "org", and the root blesses the client's key with the
  // extension "alice". The server therefore sees the client as "org:alice", the name the
  // permission maps below use.
  void SetUp() override {
    Init();
    server_ = NewPrincipal();
    root_ = NewPrincipal();
    client_ = NewPrincipal();
    ASSERT_FALSE(AddToRoots(*server_, BlessSelf(*root_, "org")));
    clientBlessings_ = Bless(*root_, client_->PublicKey(), BlessSelf(*root_, "org"), "alice");
  }

  // Without local blessings the same-key shortcut cannot apply, so the decision falls to the tags.
  // Passing clientBlessings_ as local puts one key at both ends.
  std::shared_ptr<const Call> CallWith(std::vector<ydl::Value> tags, Blessings local = {}) {
    CallParams p;
    p.Method = "Get";
    p.Suffix = "obj";
    p.MethodTags = std::move(tags);
    p.LocalPrincipal = server_;
    p.LocalBlessings = local;
    p.RemoteBlessings = clientBlessings_;
    return NewCall(std::move(p));
  }

  // The value must carry the Tag type: an authorizer skips tags of other types, even with equal
  // text.
  static ydl::Value T(const std::string& tag) { return ydl::StringValue(TypicalTagType(), tag); }

  std::shared_ptr<Principal> server_, root_, client_;
  Blessings clientBlessings_;
};

TEST_F(PermsAuthorizerTest, PermissionsAuthorizer) {
  auto perms = std::make_shared<Permissions>();
  (*perms)["Read"] = ACL({"org:alice"});
  (*perms)["Write"] = ACL({"org:bob"});
  auto authz = TypicalTagTypePermissionsAuthorizer(perms);

  EXPECT_FALSE(authz->Authorize(Ctx(), *CallWith({T("Read")})));
  base::Error err = authz->Authorize(Ctx(), *CallWith({T("Write")}));
  EXPECT_EQ(yerror::IDOf(err), NoPermissions.ID);
  EXPECT_NE(err.ToString().find("[org:alice] does not have Write access"), std::string::npos)
      << err.ToString();
  // A tag without an entry in the map is refused, just like one whose list does not match.
  EXPECT_EQ(yerror::IDOf(authz->Authorize(Ctx(), *CallWith({T("Admin")}))), NoPermissions.ID);
  // Tags are judged in order. Read passes first, so the second tag is reached and reported as one
  // too many; in the reverse order Write is refused before the second tag is looked at.
  EXPECT_EQ(yerror::IDOf(authz->Authorize(Ctx(), *CallWith({T("Read"), T("Write")}))),
            errMultipleMethodTags.ID);
  EXPECT_EQ(yerror::IDOf(authz->Authorize(Ctx(), *CallWith({T("Write"), T("Read")}))),
            NoPermissions.ID);
  ydl::Value plain = ydl::StringValue(ydl::TypeOf<std::string>(), "Read");
  EXPECT_EQ(yerror::IDOf(authz->Authorize(Ctx(), *CallWith({plain}))), errNoMethodTags.ID);

  // The same key at both ends: allowed whatever the map, even without tags.
  auto none = TypicalTagTypePermissionsAuthorizer(std::make_shared<Permissions>());
  EXPECT_FALSE(none->Authorize(Ctx(), *CallWith({}, clientBlessings_)));
  EXPECT_EQ(yerror::IDOf(none->Authorize(Ctx(), *CallWith({}))), errNoMethodTags.ID);

  // A tag type that is not of string kind is turned down when the authorizer is made, before any
  // call.
  EXPECT_EQ(yerror::IDOf(PermissionsAuthorizer(perms, ydl::TypeOf<int32_t>()).error()),
            errTagNeedsString.ID);
  EXPECT_TRUE(PermissionsAuthorizer(perms, ydl::TypeOf<std::string>()).ok());

  // A null map refuses every tagged call.
  auto null = TypicalTagTypePermissionsAuthorizer(nullptr);
  EXPECT_EQ(yerror::IDOf(null->Authorize(Ctx(), *CallWith({T("Read")}))), NoPermissions.ID);
}

// An authorizer's answers do not change when its creator changes the map it
// was made from.
TEST_F(PermsAuthorizerTest, PermissionsAuthorizerKeepsItsOwnMap) {
  auto perms = std::make_shared<Permissions>();
  (*perms)["Read"] = ACL({"org:alice"});
  // Both factories take the same writable map, which is changed after the first round of checks.
  // The answers must stay the same: Read still allowed, Write still without an entry.
  auto typical = TypicalTagTypePermissionsAuthorizer(perms);
  auto byType = PermissionsAuthorizer(perms, TypicalTagType());
  ASSERT_TRUE(byType.ok());
  for (const auto& authz : {typical, *byType}) {
    EXPECT_FALSE(authz->Authorize(Ctx(), *CallWith({T("Read")})));
  }
  (*perms)["Read"] = ACL({"org:bob"});
  (*perms)["Write"] = ACL({"org:alice"});
  for (const auto& authz : {typical, *byType}) {
    EXPECT_FALSE(authz->Authorize(Ctx(), *CallWith({T("Read")})));
    EXPECT_EQ(yerror::IDOf(authz->Authorize(Ctx(), *CallWith({T("Write")}))), NoPermissions.ID);
  }
}

TEST_F(PermsAuthorizerTest, FileAuthorizerRereads) {
  char tmpl[] = "/tmp/permsXXXXXX";
  // mkstemp serves only to obtain an unused name. The file is removed again so that the first call
  // meets a missing file.
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string path = tmpl;
  std::remove(path.c_str());
  // Creation succeeds without the file, which is opened only when a call is authorized.
  auto authz = PermissionsAuthorizerFromFile(path, TypicalTagType());
  ASSERT_TRUE(authz.ok());
  auto call = CallWith({T("Read")});
  EXPECT_EQ(yerror::IDOf((*authz)->Authorize(Ctx(), *call)), errCantReadPermissionsFromFile.ID);
  std::ofstream(path) << "{\"Read\":{\"In\":[\"org\"]}}";
  EXPECT_FALSE((*authz)->Authorize(Ctx(), *call));
  // Opening the stream truncates the old contents. "null" reads as an absent map, so the call is
  // refused for lack of permission and not as a read failure.
  std::ofstream(path) << "null";
  EXPECT_EQ(yerror::IDOf((*authz)->Authorize(Ctx(), *call)), NoPermissions.ID);
  std::remove(path.c_str());
}

TEST_F(PermsAuthorizerTest, AccessTagCaveat) {
  auto c = NewCaveat(AccessTagCaveat(), std::vector<Tag>{Read, Write});
  auto empty = NewCaveat(AccessTagCaveat(), std::vector<Tag>{});
  ASSERT_TRUE(c.ok() && empty.ok());
  EXPECT_FALSE(c->Validate(Ctx(), *CallWith({T("Read")})));
  // The message must show both sides, the method's tags and the caveat's, so a refusal can be
  // traced to the mismatch.
  base::Error err = c->Validate(Ctx(), *CallWith({T("Admin")}));
  EXPECT_EQ(yerror::IDOf(err), CaveatValidation.ID);
  EXPECT_NE(err.ToString().find("([Admin])"), std::string::npos) << err.ToString();
  EXPECT_NE(err.ToString().find("([Read Write])"), std::string::npos) << err.ToString();
  EXPECT_NE(c->Validate(Ctx(), *CallWith({})).ToString().find("([])"), std::string::npos);
  // A caveat with no tags can match no method, so it refuses every call.
  EXPECT_TRUE(empty->Validate(Ctx(), *CallWith({T("Read")})));
}

}  // namespace
}  // namespace y42::security::access
