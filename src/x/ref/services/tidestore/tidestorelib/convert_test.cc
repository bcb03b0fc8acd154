/*
 * Passes hand-built C records through the Take*, Put* and FillError conversions and compares both
 * sides field by field. Input records are built in malloc memory because each Take* call consumes
 * its argument; output records start zeroed, are filled, inspected and then released with the
 * matching y42_tidestore_Free* function. The last two tests work as a pair: the parent starts this
 * same binary again with a filter and an environment, and the child makes a failing call whose
 * stack text is checked there, while the parent watches a silent listener for connections.
 */
#include "x/ref/services/tidestore/tidestorelib/convert.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/child_testutil.h"
#include "base/listener_testutil.h"
#include "x/ref/runtime/internal/modules.h"
#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"
#include "y42/tidestore/tidestore.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestorelib {
namespace {

using namespace testing;  // NOLINT: the helpers of this test
namespace yerror = ::y42::yerror;

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override { x::ref::runtime::internal::InitModules(); }
};

// Every input buffer is released exactly once: LeakSanitizer reports one
// that is kept, AddressSanitizer one freed twice or read after the free.
TEST_F(ConvertTest, InputsReadAndFreed) {
  // The buffer in `in` belongs to the conversion once TakeString has run, so a case can be used
  // for one call only.
  struct Case {
    const char* name;
    y42_tidestore_String in;
    std::string want;
  };
  // The contents stay unset because neither length lets a byte be read; the buffers exist to show
  // that a zero or negative length still frees a non-null pointer.
  char* zeroLen = static_cast<char*>(std::malloc(4));
  char* negLen = static_cast<char*>(std::malloc(4));
  std::vector<Case> cases = {
      {"null pointer, any length", {nullptr, 7}, ""},
      {"pointer with length 0", {zeroLen, 0}, ""},
      {"negative length", {negLen, -3}, ""},
      {"bytes with a NUL inside", CStr(std::string("a\0b", 3)), std::string("a\0b", 3)},
  };
  for (Case& c : cases) EXPECT_EQ(TakeString(c.in), c.want) << c.name;

  EXPECT_EQ(TakeBytes({nullptr, 3}), "");
  // The explicit length 2 keeps the trailing zero byte, which a std::string built from the bare
  // literal would drop.
  EXPECT_EQ(TakeBytes(CBytes(std::string("\xff\x00", 2))), std::string("\xff\x00", 2));

  // The empty middle element must survive as an element of its own, so the result has three
  // entries rather than two.
  y42_tidestore_Strings strs = CStrs({"a", "", "ccc"});
  EXPECT_EQ(TakeStrings(strs), (std::vector<std::string>{"a", "", "ccc"}));
  EXPECT_TRUE(TakeStrings({nullptr, 5}).empty());

  std::vector<tsapi::Id> ids = TakeIds(CIds({{"root:dev", "db1"}, {"", ""}}));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].Blessing, "root:dev");
  EXPECT_EQ(ids[0].Name, "db1");
  EXPECT_EQ(ids[1].Name, "");

  // The array itself has to come from malloc, like the strings inside it, because TakePatterns
  // frees both levels.
  auto* pats = static_cast<y42_tidestore_CollectionRowPattern*>(
      std::malloc(sizeof(y42_tidestore_CollectionRowPattern)));
  pats[0] = {CStr("b%"), CStr("c_"), CStr("%")};
  std::vector<tsapi::CollectionRowPattern> p = TakePatterns({pats, 1});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].CollectionBlessing, "b%");
  EXPECT_EQ(p[0].CollectionName, "c_");
  EXPECT_EQ(p[0].RowKey, "%");

  tsapi::BatchOptions bo = TakeBatchOptions({CStr("hint"), true});
  EXPECT_EQ(bo.Hint, "hint");
  EXPECT_TRUE(bo.ReadOnly);
}

TEST_F(ConvertTest, Permissions) {
  struct Case {
    const char* name;
    y42_tidestore_Permissions in;
    std::string wantErrId;  // "" for success
    bool wantPresent;
  };
  // Absent permissions and a parse error are different outcomes: empty text and JSON null succeed
  // without a value, while "{Read" fails. Text following a complete JSON value is ignored, so the
  // trailing case still yields a map.
  std::vector<Case> cases = {
      {"null text", {{nullptr, 0}}, "", false},
      {"empty text", CPerms(""), "", false},
      {"JSON null", CPerms("null"), "", false},
      {"a map", CPerms(R"({"Read":{"In":["app"]}})"), "", true},
      {"text after the value", CPerms(R"({"Read":{"In":["app"]}} trailing)"), "", true},
      {"not JSON", CPerms("{Read"), "yx/y42/yerror.BadArg", false},
  };
  for (Case& c : cases) {
    base::Result<OptionalPermissions> got = TakePermissions(c.in);
    // Maps a success to an empty base::Error, whose ID is the empty string, so that one comparison
    // covers both the passing and the failing cases.
    EXPECT_EQ(yerror::IDOf(got.ok() ? base::Error() : got.error()), c.wantErrId) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->has_value(), c.wantPresent) << c.name;
    }
  }

  // A spec whose permissions do not parse still releases every buffer.
  y42_tidestore_SyncgroupSpec spec{CStr("d"),          CStr("n"),     CPerms("]"),
                                   CIds({{"a", "b"}}), CStrs({"mt"}), true};
  // The lone "]" makes the permissions fail while the strings, ids and mount tables around them
  // are valid and allocated, so an early return that skipped any of them would show up as a leak.
  base::Result<tsapi::SyncgroupSpec> s = TakeSpec(spec);
  EXPECT_EQ(yerror::IDOf(s.error()), yerror::ErrBadArg.ID);
}

TEST_F(ConvertTest, OutputsAreFreshAndTerminated) {
  y42_tidestore_String s{};
  PutString("", &s);
  // An empty string still gets a buffer holding just the terminator, so a C caller can read p
  // without a null check.
  ASSERT_NE(s.p, nullptr);
  EXPECT_EQ(s.n, 0);
  EXPECT_EQ(s.p[0], '\0');
  y42_tidestore_FreeString(&s);
  // The free function also clears the pointer, which lets the same record be filled again below.
  EXPECT_EQ(s.p, nullptr);

  PutString(std::string("x\0y", 3), &s);
  EXPECT_EQ(s.n, 3);
  // The terminator sits one past the counted bytes: n is 3 for x, NUL, y, and index 3 holds the
  // added NUL.
  EXPECT_EQ(s.p[3], '\0');
  y42_tidestore_FreeString(&s);

  y42_tidestore_Ids ids{};
  PutIds({}, &ids);
  EXPECT_NE(ids.p, nullptr);
  EXPECT_EQ(ids.n, 0);
  y42_tidestore_FreeIds(&ids);

  y42_tidestore_Strings strs{};
  PutStrings({"a", "bc"}, &strs);
  ASSERT_EQ(strs.n, 2);
  EXPECT_EQ(Str(strs.p[1]), "bc");
  y42_tidestore_FreeStrings(&strs);

  y42::security::access::Permissions perms;
  // Added as b, then a, yet expected as a, b: the text lists the patterns in sorted order, and it
  // ends with a newline that belongs to the output.
  perms.Add("b", {"Read"});
  perms.Add("a", {"Read"});
  y42_tidestore_Permissions cp{};
  PutPermissions(perms, &cp);
  EXPECT_EQ(Bytes(cp.json), "{\"Read\":{\"In\":[\"a\",\"b\"],\"NotIn\":null}}\n");
  y42_tidestore_FreePermissions(&cp);

  std::map<std::string, tsapi::SyncgroupMemberInfo> members = {
      {"m1", {1, 2}}, {"m2", {3, 4}}, {"m3", {5, 6}}};
  y42_tidestore_SyncgroupMemberInfoMap m{};
  PutMemberInfoMap(members, &m);
  ASSERT_EQ(m.n, 3);
  // Keys and values are parallel arrays, so index i must refer to the same member in both. Looking
  // the expected value up by key keeps the test independent of the order of the entries.
  for (int i = 0; i < m.n; ++i) {
    const tsapi::SyncgroupMemberInfo& want = members.at(Str(m.keys[i]));
    EXPECT_EQ(m.values[i].syncPriority, want.SyncPriority);
    EXPECT_EQ(m.values[i].blobDevType, want.BlobDevType);
  }
  y42_tidestore_FreeSyncgroupMemberInfoMap(&m);

  tsapi::SyncgroupSpec spec;
  spec.Description = "d";
  spec.Collections = {{"app", "c"}};
  spec.MountTables = {"/mt"};
  spec.IsPrivate = true;
  y42_tidestore_SyncgroupSpec cs{};
  PutSpec(spec, &cs);
  EXPECT_EQ(Str(cs.description), "d");
  EXPECT_EQ(Str(cs.publishTidestoreName), "");
  ASSERT_EQ(cs.collections.n, 1);
  EXPECT_EQ(Str(cs.collections.p[0].name), "c");
  EXPECT_EQ(Str(cs.mountTables.p[0]), "/mt");
  EXPECT_TRUE(cs.isPrivate);
  // And back: the same spec.
  base::Result<tsapi::SyncgroupSpec> back = TakeSpec(cs);
  // TakeSpec has consumed the buffers of cs by now, so there is no free call for cs; adding one
  // would release them twice.
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Description, "d");
  EXPECT_EQ(back->Collections[0].Name, "c");
  EXPECT_TRUE(back->IsPrivate);
}

TEST_F(ConvertTest, WatchChangeOfPutAndDelete) {
  y42::tidestore::WatchChange put;
  put.Collection = {"app", "c"};
  put.Row = "k";
  put.value = y42::yom::RawBytesOf(std::string("v"));
  put.Continued = true;
  y42_tidestore_WatchChange rec{};
  // A base::Error converts to true when it holds an error, so false means that the change was
  // converted.
  ASSERT_FALSE(PutWatchChange(put, &rec));
  EXPECT_EQ(rec.changeType, 0u);
  EXPECT_EQ(DecodeString(Bytes(rec.value)), "v");
  EXPECT_EQ(Str(rec.resumeMarker), "");
  // A marker that was never set comes out as an empty string with a real buffer, unlike the value
  // of a delete below, which stays null.
  EXPECT_NE(rec.resumeMarker.p, nullptr);
  EXPECT_TRUE(rec.continued);
  // Must come before rec is used for the delete: PutWatchChange expects a zeroed record and would
  // otherwise overwrite pointers still owned here.
  y42_tidestore_FreeWatchChange(&rec);

  y42::tidestore::WatchChange del;
  del.Collection = {"app", "c"};
  del.Row = "k";
  del.ChangeType = y42::tidestore::ChangeTypeDelete;
  del.ResumeMarker = y42::services::watch::ResumeMarker("m1");
  del.FromSync = true;
  ASSERT_FALSE(PutWatchChange(del, &rec));
  EXPECT_EQ(rec.changeType, 1u);
  // A delete has no value to encode, so the pointer stays null and the length zero.
  EXPECT_EQ(rec.value.p, nullptr);
  EXPECT_EQ(rec.value.n, 0);
  EXPECT_EQ(Str(rec.resumeMarker), "m1");
  EXPECT_TRUE(rec.fromSync);
  EXPECT_FALSE(rec.continued);
  y42_tidestore_FreeWatchChange(&rec);
}

TEST_F(ConvertTest, ErrorRecord) {
  y42_tidestore_YError rec{};
  FillError(base::Error(), &rec);
  // Success leaves the record untouched, so a caller can detect failure by looking at the id
  // alone, provided it zeroed the record first.
  EXPECT_EQ(rec.id.p, nullptr);
  EXPECT_EQ(rec.msg.p, nullptr);
  FillError(base::NewError("x"), nullptr);  // tolerated

  base::Error framework = yerror::New(yerror::ErrNoExist, nullptr, "row1");
  FillError(framework, &rec);
  EXPECT_EQ(Str(rec.id), "yx/y42/yerror.NoExist");
  EXPECT_EQ(rec.actionCode, yerror::ActionOf(framework));
  EXPECT_EQ(Str(rec.msg), framework.ToString());
  EXPECT_NE(Str(rec.stack), "");
  y42_tidestore_FreeYError(&rec);

  base::Error refused = yerror::New(yerror::ErrNoAccess, nullptr);
  FillError(refused, &rec);
  // Checks an action code other than the 0 used for foreign errors, so a conversion that dropped
  // the code would be caught.
  EXPECT_EQ(rec.actionCode, yerror::RetryRefetch);
  y42_tidestore_FreeYError(&rec);

  FillError(base::NewError("disk full"), &rec);
  EXPECT_EQ(Str(rec.id), "yx/y42/yerror.Unknown");
  EXPECT_EQ(rec.actionCode, 0u);
  EXPECT_NE(Str(rec.msg).find("disk full"), std::string::npos);
  ASSERT_NE(rec.stack.p, nullptr);
  EXPECT_EQ(rec.stack.n, 0);
  y42_tidestore_FreeYError(&rec);
}

// Run by FailedCallNeverAsksADebugInfoServer in a child whose environment
// names a debug information server: a failed call, whose stack is shown in
// the error record.
class ErrorStackChildTest : public BridgeTest {};

TEST_F(ErrorStackChildTest, FailedCallFillsItsStack) {
  // In an ordinary run of the whole binary the variable is unset and the test skips itself.
  if (std::getenv("TS_ERROR_STACK_CHILD") == nullptr) GTEST_SKIP() << "run by its parent test";
  y42_tidestore_Bytes value{};
  y42_tidestore_YError err{};
  y42_tidestore_RowGet(CStr("app,db/app,c/k"), CStr(""), &value, &err);
  EXPECT_NE(Str(err.id), "");
  // Named from the symbol tables: functions of the library and this program.
  EXPECT_NE(Str(err.stack).find("y42_tidestore_RowGet"), std::string::npos) << Str(err.stack);
  y42_tidestore_FreeYError(&err);
  y42_tidestore_FreeBytes(&value);
}

TEST(ErrorStackTest, FailedCallNeverAsksADebugInfoServer) {
  // A server that accepts connections (the kernel completes them) and never
  // answers.
  base::testing::SilentListener silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port());
  char cache[] = "/tmp/error_stack_cache.XXXXXX";
  // mkdtemp replaces the X characters in place, which is why cache is a writable array and not a
  // pointer to a literal.
  ASSERT_NE(mkdtemp(cache), nullptr);

  // A fresh cache, so that no remembered answer saves a query; a short
  // timeout, so that a child that does ask ends soon and is caught below.
  base::testing::ChildResult r = base::testing::RunChild(
      std::filesystem::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=ErrorStackChildTest.FailedCallFillsItsStack"},
      {"DEBUGINFOD_URLS=" + url, std::string("DEBUGINFOD_CACHE_PATH=") + cache,
       "DEBUGINFOD_TIMEOUT=2", "TS_ERROR_STACK_CHILD=1"});
  // A child killed by a signal fails here too. A skipped test also exits with 0, so the variable
  // set above must keep the name that the child looks up, or this check would pass without any
  // failed call having been made.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "child status " << r.status;
  EXPECT_FALSE(silent.Connected()) << "the failed call connected to " << url;
  std::filesystem::remove_all(cache);
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestorelib
