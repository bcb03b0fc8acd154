/*
 * Exercises authorized reads and updates, version checks and glob listings against in-memory
 * stores. AuthTest builds a small chain of trust, stores one guarded record and makes calls as
 * alice whose method tag alone decides whether she is admitted. GlobChildrenTest fills a store
 * with children and near neighbours, and recordingSender stands where the RPC stream would be,
 * keeping the replies and failing on demand. Each fixture opens a new store per test, so changes
 * made by one test do not reach another.
 */
#include "x/ref/services/tidestore/server/util/util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/services/tidestore/store/store_testutil.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "y42/security/names.h"
#include "y42/security/security_testutil.h"
#include "y42/ydl/record_impl.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server::util {

// A permissions-carrying record as the service stores them.
struct guardedRecord {
  std::string Name;
  uint64_t Version = 0;
  access::Permissions Perms;
  // Satisfies the Permser concept, which is what lets GetWithAuth and UpdateWithAuth accept this
  // type.
  access::Permissions GetPerms() const { return Perms; }
  YDL_RECORD(guardedRecord, "yx/x/ref/services/tidestore/server/util.guardedRecord", Name, Version,
             Perms)
};
YDL_DEFINE_RECORD(guardedRecord);

namespace {

namespace security = ::y42::security;
namespace yerror = ::y42::yerror;
using store::testutil::ExpectErr;
using y42::security::testing::Bless;
using y42::security::testing::BlessSelf;
using y42::security::testing::Ctx;
using y42::security::testing::NewPrincipal;

constexpr std::string_view kKey =
    "s\xfe"
    "record";

// A store holding one record that admits "org:alice" to Read and "org:bob"
// to Write, and calls made by alice.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    access::Init();
    store::util::Init();
    server_ = NewPrincipal();
    auto root = NewPrincipal();
    auto client = NewPrincipal();
    security::Blessings org = BlessSelf(*root, "org");
    // The server must recognize the root that signed "org"; otherwise alice's blessing would yield
    // no accepted name and even her Read calls would be refused.
    ASSERT_FALSE(security::AddToRoots(*server_, org));
    // Only the client's public key goes into the blessing, so the client principal itself need not
    // be kept after set-up.
    alice_ = Bless(*root, client->PublicKey(), org, "alice");
    auto st = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
    ASSERT_TRUE(st.ok());
    st_ = *st;
    stored_.Name = "first";
    stored_.Version = 3;
    // Each tag admits a different name, so alice passes with "Read" and is refused with "Write" on
    // the same record.
    stored_.Perms.Add("org:alice", {"Read"}).Add("org:bob", {"Write"});
    ASSERT_FALSE(store::Put(Ctx(), *st_, kKey, stored_));
  }

  std::shared_ptr<const security::Call> CallAs(const std::string& tag) {
    security::CallParams p;
    p.Method = "Op";
    // The tag has to carry the access tag type, since the authorizer picks the permission list by
    // tags of that type.
    p.MethodTags = {y42::ydl::StringValue(access::TypicalTagType(), tag)};
    p.LocalPrincipal = server_;
    p.RemoteBlessings = alice_;
    return security::NewCall(std::move(p));
  }

  // Reads straight from the store, outside the transactions under test, so it shows committed
  // state only.
  guardedRecord Stored() {
    guardedRecord r;
    EXPECT_FALSE(store::Get(Ctx(), *st_, kKey, &r));
    return r;
  }

  std::shared_ptr<security::Principal> server_;
  security::Blessings alice_;
  std::shared_ptr<store::Store> st_;
  guardedRecord stored_;
};

TEST_F(AuthTest, GetWithAuthAndErrorToExists) {
  // The bytes are put raw, past the record encoding, so that reading them back fails to decode.
  ASSERT_FALSE(
      st_->Put("s\xfe"
               "garbage",
               "not an encoding"));
  struct {
    std::string_view key;
    std::string tag;
    std::string_view wantID;  // empty: admitted
    std::string_view wantText;
    // What ErrorToExists should answer; the Internal row has no answer and is checked as an error
    // instead.
    bool exists;
  } cases[] = {
      {kKey, "Read", "", "", true},
      // Missing comes before any check: even a caller who would be refused.
      {"s\xfe"
       "missing",
       "Write", yerror::ErrNoExist.ID, "missing", false},
      {kKey, "Write", yerror::ErrNoAccess.ID, "org:alice", false},
      {"s\xfe"
       "garbage",
       "Read", yerror::ErrInternal.ID, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + std::string(c.key));
    guardedRecord r;
    base::Error err = GetWithAuth(Ctx(), *CallAs(c.tag), *st_, c.key, &r);
    // Feeds the same error on, so each row checks both the read and its translation into
    // existence.
    base::Result<bool> exists = ErrorToExists(err);
    if (c.wantID.empty()) {
      EXPECT_FALSE(err) << err.ToString();
      EXPECT_EQ(r.Name, "first");
      EXPECT_EQ(r.Version, 3u);
      ASSERT_TRUE(exists.ok());
      EXPECT_TRUE(*exists);
      continue;
    }
    ExpectErr(err, c.wantID, c.wantText);
    // A record that does not decode says nothing about access or absence, so the error must come
    // back rather than false.
    if (c.exists || yerror::IDOf(err) == yerror::ErrInternal.ID) {
      // Any other error passes through.
      ASSERT_FALSE(exists.ok());
      EXPECT_EQ(yerror::IDOf(exists.error()), yerror::IDOf(err));
    } else {
      ASSERT_TRUE(exists.ok()) << exists.error().ToString();
      EXPECT_FALSE(*exists);
    }
  }
  // None of the rows above yields this combined error, so it is tried directly.
  base::Result<bool> e = ErrorToExists(yerror::New(yerror::ErrNoExistOrNoAccess, Ctx()));
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(*e);
}

TEST_F(AuthTest, UpdateWithAuth) {
  // Runs one whole update in its own transaction. The callback sees the record as GetWithAuth has
  // just filled it.
  auto update = [&](const std::string& tag, std::function<base::Error(guardedRecord&)> fn) {
    guardedRecord r;
    return store::RunInTransaction(st_, [&](store::Transaction& tx) {
      return UpdateWithAuth(Ctx(), *CallAs(tag), tx, kKey, &r, [&] { return fn(r); });
    });
  };
  bool called = false;
  ExpectErr(update("Write",
                   [&](guardedRecord&) {
                     called = true;
                     return base::Error();
                   }),
            yerror::ErrNoAccess.ID, "");
  // Authorization comes before the update callback, so a refused caller causes none of its
  // effects.
  EXPECT_FALSE(called);

  // A failing update comes back unchanged and writes nothing.
  base::Error mine = yerror::New(yerror::ErrBadArg, Ctx(), "refused by the update");
  base::Error err = update("Read", [&](guardedRecord& r) {
    // Changes only the copy in memory; the error returned next keeps UpdateWithAuth from reaching
    // its write.
    r.Name = "changed";
    return mine;
  });
  EXPECT_EQ(err.ToString(), mine.ToString());
  EXPECT_EQ(Stored().Name, "first");

  EXPECT_FALSE(update("Read", [&](guardedRecord& r) {
    // The usual order inside an update: compare the version first, then change the record and
    // raise the version, here from 3 to 4.
    if (base::Error err = CheckVersion(Ctx(), FormatVersion(r.Version), r.Version)) return err;
    r.Name = "second";
    ++r.Version;
    return base::Error();
  }));
  EXPECT_EQ(Stored().Name, "second");
  EXPECT_EQ(Stored().Version, 4u);

  // The record is read through the transaction: a change committed after it
  // began fails its commit.
  std::shared_ptr<store::Transaction> tx = st_->NewTransaction();
  guardedRecord r;
  // This succeeds because the write is only buffered in tx; the conflict can show no earlier than
  // Commit.
  ASSERT_FALSE(UpdateWithAuth(Ctx(), *CallAs("Read"), *tx, kKey, &r, [&] {
    r.Name = "lost";
    return base::Error();
  }));
  // Still reads "second", as tx has not committed. Writing it back changed touches the very key
  // that tx has read.
  guardedRecord other = Stored();
  other.Name = "concurrent";
  ASSERT_FALSE(store::Put(Ctx(), *st_, kKey, other));
  ExpectErr(tx->Commit(), store::ErrConcurrentTransaction.ID, "");
  // The failed commit must leave nothing of "lost" behind.
  EXPECT_EQ(Stored().Name, "concurrent");
}

TEST(VersionTest, FormatAndCheck) {
  access::Init();
  EXPECT_EQ(FormatVersion(0), "0");
  EXPECT_EQ(FormatVersion(7), "7");
  // The largest value must print in full, with no passage through a signed or narrower type.
  EXPECT_EQ(FormatVersion(UINT64_MAX), "18446744073709551615");
  struct {
    std::string_view presented;
    uint64_t actual;
    bool ok;
  } cases[] = {
      {"", 0, true},    {"", 12345, true}, {"5", 5, true},   {"5", 6, false},
      {"07", 7, false}, {"+7", 7, false},  {" 7", 7, false}, {"0", 0, true},
  };
  // The comparison is by exact text: "+7" and " 7" would parse as 7 but are refused, while an
  // empty text passes for any version.
  for (const auto& c : cases) {
    base::Error err = CheckVersion(Ctx(), c.presented, c.actual);
    if (c.ok) {
      EXPECT_FALSE(err) << c.presented << " " << c.actual;
    } else {
      EXPECT_EQ(yerror::IDOf(err), yerror::ErrBadVersion.ID) << c.presented << " " << c.actual;
    }
  }
}

// Records every reply; fails the name sends from failAt on.
class recordingSender final : public GlobChildrenSender {
 public:
  // The default limit is out of reach, so a sender made without an argument accepts every name.
  explicit recordingSender(size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  base::Error SendName(std::string_view name) override {
    // Counts names already kept: with a limit of 1 the first send succeeds and the second fails.
    if (names.size() >= failAt_) return base::NewError("send failed");
    names.emplace_back(name);
    return base::Error();
  }
  base::Error SendError(std::string_view name, const base::Error& err) override {
    // Keeps name and error ID as "name|ID", so an empty name shows as a leading bar.
    errors.push_back(std::string(name) + "|" + yerror::IDOf(err));
    // Fails every time, after recording, so a listing that passed this result on would be caught.
    return base::NewError("error replies fail too");
  }
  std::vector<std::string> names;
  std::vector<std::string> errors;

 private:
  const size_t failAt_;
};

class GlobChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::util::Init();
    auto st = store::util::OpenStore("memstore", "", {.CreateIfMissing = true});
    ASSERT_TRUE(st.ok());
    st_ = *st;
    // Children under "d", plus neighbours that are not its children.
    for (std::string_view k : {"d\xfe"
                               "b",
                               "d\xfe"
                               "ab",
                               "d\xfe"
                               "abc",
                               "d\xfe"
                               "a/b%c",
                               "d\xfe"
                               "x\xfe"
                               "y",
                               "c\xfe"
                               "ab",
                               "e\xfe"
                               "ab",
                               "dd\xfe"
                               "ab"}) {
      // The key literals are split after 0xFE because a hex escape takes in any hex digits that
      // follow, such as the "ab" of a name. Key "dd" shares its first letter with "d", which shows
      // that the scan bounds include the separator.
      ASSERT_FALSE(st_->Put(k, "v"));
    }
  }

  static y42::glob::Element Elem(std::string_view pattern) {
    base::Result<y42::glob::Glob> g = y42::glob::Parse(pattern);
    EXPECT_TRUE(g.ok()) << pattern;
    // Just the first element of the pattern, since a listing covers one level of names.
    return g->Head();
  }

  std::shared_ptr<store::Store> st_;
};

TEST_F(GlobChildrenTest, ListsMatchingChildrenInKeyOrder) {
  using Names = std::vector<std::string>;
  struct {
    std::string_view pattern;
    // Order follows the stored bytes, not the escaped text: "a/b%c" sorts before "ab" because "/"
    // is below "b".
    Names want;
  } cases[] = {
      // Names travel escaped; the last key part is the child's name.
      {"*", {"a%2Fb%25c", "ab", "abc", "b", "y"}},
      {"ab*", {"ab", "abc"}},
      {"ab", {"ab"}},
      {"a?c", {"abc"}},
      // Matched in the escaped form, scanned by the unescaped prefix.
      {"a%2F*", {"a%2Fb%25c"}},
      {"a%2f*", {}},  // the escape's own case matters to the match
      {"zz*", {}},
  };
  for (const auto& c : cases) {
    recordingSender sender;
    // The listing takes a snapshot or transaction, not the store itself, so each row scans one
    // fixed state.
    base::Error err = store::RunWithSnapshot(st_, [&](store::SnapshotOrTransaction& sn) {
      return GlobChildren(Ctx(), sender, Elem(c.pattern), sn, "d");
    });
    EXPECT_FALSE(err) << c.pattern << ": " << err.ToString();
    EXPECT_EQ(sender.names, c.want) << c.pattern;
    EXPECT_TRUE(sender.errors.empty()) << c.pattern;
  }
}

TEST_F(GlobChildrenTest, Failures) {
  // Shared by the blocks below; the last one aborts it, so that block has to stay last.
  std::shared_ptr<store::Snapshot> sn = st_->NewSnapshot();
  {
    recordingSender sender;
    // "%zz" is not a valid escape, so unescaping the fixed prefix fails before any scan begins.
    ExpectErr(GlobChildren(Ctx(), sender, Elem("a%zz*"), *sn, "d"), yerror::ErrBadArg.ID, "a%zz");
    EXPECT_TRUE(sender.names.empty());
  }
  {
    // The first failed send ends the listing with its error.
    recordingSender sender(1);
    base::Error err = GlobChildren(Ctx(), sender, Elem("*"), *sn, "d");
    EXPECT_EQ(err.ToString(), "send failed");
    // The name accepted before the failure stays sent; the second, "ab", is the one refused.
    EXPECT_EQ(sender.names, std::vector<std::string>{"a%2Fb%25c"});
    EXPECT_TRUE(sender.errors.empty());
  }
  {
    // A failed scan is one error reply with an empty name; the call succeeds
    // although that reply's own send fails.
    ASSERT_FALSE(sn->Abort());
    // Scanning the aborted snapshot yields no keys, and its stream reports Canceled, the ID
    // expected in the error reply.
    recordingSender sender;
    EXPECT_FALSE(GlobChildren(Ctx(), sender, Elem("*"), *sn, "d"));
    EXPECT_TRUE(sender.names.empty());
    EXPECT_EQ(sender.errors, std::vector<std::string>{"|" + std::string(yerror::ErrCanceled.ID)});
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::server::util
