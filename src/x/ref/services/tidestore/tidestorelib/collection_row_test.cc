// The exported collection, row and utility functions against the service in
// process.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "x/ref/services/tidestore/tidestorelib/tidestorelib_testutil.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestorelib {
namespace {

using namespace testing;  // NOLINT: the helpers of this test

// Pairs a builder of row names with a reader that folds value and error into one string, so a test
// can state either outcome in a single comparison.
class CollectionRowTest : public BridgeTest {
 protected:
  // The key is encoded first so that a slash in it does not start a new part of the name: "k/1"
  // becomes the collection's name followed by "/k%2F1".
  static std::string rowName(const std::string& key) {
    y42_tidestore_String enc{};
    y42_tidestore_Encode(CStr(key), &enc);
    std::string out = std::string(kCollection) + "/" + Str(enc);
    // Freed only after its text has been copied into out.
    y42_tidestore_FreeString(&enc);
    return out;
  }
  // The row's value decoded, or the error's identifier prefixed by "error ".
  static std::string get(const std::string& key, const std::string& bh = "") {
    // Both records start zeroed, because a call that succeeds does not write the error and one
    // that fails does not write the value.
    y42_tidestore_Bytes v{};
    y42_tidestore_YError err{};
    y42_tidestore_RowGet(CStr(rowName(key)), CStr(bh), &v, &err);
    // A null id is how success shows, since an error record is filled only when there is an error.
    if (err.id.p != nullptr) {
      // A failed get must leave no buffer behind, as nobody would free it.
      EXPECT_EQ(v.p, nullptr);
      return "error " + TakeErrId(&err);
    }
    std::string out = DecodeString(Bytes(v));
    y42_tidestore_FreeBytes(&v);
    return out;
  }
};

TEST_F(CollectionRowTest, RowPutGetExistsDelete) {
  MakeDbAndCollection();
  y42_tidestore_YError err{};
  // Neither 0 nor 1, so the 0 expected below can only come from the call itself.
  y42_tidestore_Bool exists = 9;
  y42_tidestore_RowExists(CStr(rowName("k/1")), CStr(""), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(exists, 0);
  EXPECT_EQ(get("k/1"), "error yx/y42/yerror.NoExist");
  // The row is still missing here: deleting it must succeed all the same.
  y42_tidestore_RowDelete(CStr(rowName("k/1")), CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "");

  PutRow("k/1", "hello");
  EXPECT_EQ(get("k/1"), "hello");
  y42_tidestore_RowExists(CStr(rowName("k/1")), CStr(""), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(exists, 1);

  // Values that are not one encoded value are refused and write nothing.
  for (std::string bad : {std::string(), std::string("\x81"), std::string("garbage")}) {
    // The row holds "hello" by now, so a refused put that wrote something would show in the get
    // after the loop.
    y42_tidestore_RowPut(CStr(rowName("k/1")), CStr(""), CBytes(bad), &err);
    EXPECT_NE(TakeErrId(&err), "") << bad.size();
  }
  EXPECT_EQ(get("k/1"), "hello");

  // The record is reused after the failures above, and a call that succeeds does not clear it. The
  // check for an empty id therefore relies on TakeErrId resetting the record.
  y42_tidestore_RowDelete(CStr(rowName("k/1")), CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(get("k/1"), "error yx/y42/yerror.NoExist");
}

// A get hands back exactly the bytes the host put, in a batch and outside
// one, for values the quick path of decoding takes and values it does not
// (tables of any values, type objects).
TEST_F(CollectionRowTest, GetGivesBackThePutBytes) {
  MakeDbAndCollection();
  // Two values of different types in one list, so that the encoding has to carry a type for each
  // element.
  std::vector<y42::yom::RawBytes> anys = {y42::yom::RawBytesOf(std::string("x")),
                                          y42::yom::RawBytesOf(int64_t{-3})};
  const std::vector<std::string> values = {
      *y42::yom::Encode(std::string("hello")),
      *y42::yom::Encode(int64_t{42}),
      *y42::yom::Encode(std::map<std::string, std::vector<std::string>>{{"a", {"b", "c"}}}),
      *y42::yom::Encode(anys),
      std::string("\x81\x1c\x01\x06\x00", 5),  // typeobject(uint64)
  };
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    // The text "batch" is only a switch; the real handle comes from DbBeginBatch. Without a batch
    // the handle stays empty.
    for (const std::string& bh : {std::string(), std::string("batch")}) {
      y42_tidestore_YError err{};
      std::string handle;
      if (!bh.empty()) {
        y42_tidestore_String h{};
        // The braces give zeroed options: a null hint, which is read as empty, and not read-only.
        y42_tidestore_DbBeginBatch(CStr(kDb), {}, &h, &err);
        ASSERT_EQ(TakeErrId(&err), "");
        handle = Str(h);
        y42_tidestore_FreeString(&h);
      }
      y42_tidestore_RowPut(CStr(rowName("k")), CStr(handle), CBytes(values[i]), &err);
      // An assertion and not an expectation, since the get below would otherwise read the value
      // left by the round before.
      ASSERT_EQ(TakeErrId(&err), "");
      y42_tidestore_Bytes v{};
      y42_tidestore_RowGet(CStr(rowName("k")), CStr(handle), &v, &err);
      ASSERT_EQ(TakeErrId(&err), "");
      // Compares the encoded bytes, not decoded values, so a put that stored another encoding of
      // an equal value would fail here.
      EXPECT_EQ(Bytes(v), values[i]);
      y42_tidestore_FreeBytes(&v);
      if (!handle.empty()) {
        y42_tidestore_DbCommit(CStr(kDb), CStr(handle), &err);
        ASSERT_EQ(TakeErrId(&err), "");
      }
    }
  }
}

// Names of the wrong depth are internal errors, while a well-formed name with a missing parent
// gives NoExist.
TEST_F(CollectionRowTest, WrongKindsAndMissingParents) {
  MakeDbAndCollection();
  struct Case {
    const char* name;
    std::string object;
    std::string wantErr;
  };
  // In the last case "%zz" is no valid escape, so the name is refused as such before anything is
  // looked up.
  for (const Case& c : std::vector<Case>{
           {"a collection's name", kCollection, "yx/y42/yerror.Internal"},
           {"a database's name", kDb, "yx/y42/yerror.Internal"},
           {"a missing database", "app,nodb/app,c/k", "yx/y42/yerror.NoExist"},
           {"a name that does not decode", "app,db/app,c/%zz",
            "yx/y42/services/tidestore.InvalidName"},
       }) {
    y42_tidestore_YError err{};
    // Every input buffer is consumed though the lookup fails.
    y42_tidestore_RowPut(CStr(c.object), CStr("t0000000000000001"), CBytes(EncodeString("v")),
                         &err);
    // This test began no batch, yet the wanted errors are about the name and not the handle: the
    // object is looked up before the batch matters.
    EXPECT_EQ(TakeErrId(&err), c.wantErr) << c.name;
  }
  y42_tidestore_YError err{};
  y42_tidestore_Bool exists = 0;
  // The opposite mix-up: a row's name given to a collection function.
  y42_tidestore_CollectionExists(CStr(rowName("k")), CStr(""), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.Internal");
}

TEST_F(CollectionRowTest, CollectionLifecycleAndBatches) {
  MakeDbAndCollection();
  y42_tidestore_YError err{};
  // MakeDbAndCollection has already made this collection, so a second create must fail and not
  // replace it.
  y42_tidestore_CollectionCreate(CStr(kCollection), CStr(""), CPerms(""), &err);
  EXPECT_EQ(TakeErrId(&err), "yx/y42/yerror.Exist");

  y42_tidestore_Permissions perms{};
  y42_tidestore_CollectionGetPermissions(CStr(kCollection), CStr(""), &perms, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(Bytes(perms.json).back(), '\n');
  y42_tidestore_FreePermissions(&perms);
  y42_tidestore_CollectionSetPermissions(CStr(kCollection), CStr(""), CPerms(kAllJson), &err);
  EXPECT_EQ(TakeErrId(&err), "");

  // A write in a batch is seen only in it until the commit.
  y42_tidestore_String bh{};
  y42_tidestore_DbBeginBatch(CStr(kDb), {CStr(""), false}, &bh, &err);
  ASSERT_EQ(TakeErrId(&err), "");
  std::string handle = Str(bh);
  y42_tidestore_FreeString(&bh);
  y42_tidestore_RowPut(CStr(rowName("b")), CStr(handle), CBytes(EncodeString("in batch")), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  // The same key is read twice, with and without the handle. Only the read inside the batch may
  // see the write.
  EXPECT_EQ(get("b", handle), "in batch");
  EXPECT_EQ(get("b"), "error yx/y42/yerror.NoExist");
  y42_tidestore_DbCommit(CStr(kDb), CStr(handle), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(get("b"), "in batch");
  // A handle that has been committed is an error, not a quiet fall back to reading outside a
  // batch.
  EXPECT_EQ(get("b", handle), "error yx/y42/services/tidestore.UnknownBatch");

  PutRow("a", "1");
  PutRow("c", "3");
  // With rows a, b and c present, this shows that the start is included and that an empty limit
  // runs to the end.
  y42_tidestore_CollectionDeleteRange(CStr(kCollection), CStr(""), CBytes("b"), CBytes(""), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(get("b"), "error yx/y42/yerror.NoExist");
  EXPECT_EQ(get("c"), "error yx/y42/yerror.NoExist");

  y42_tidestore_CollectionDestroy(CStr(kCollection), CStr(""), &err);
  EXPECT_EQ(TakeErrId(&err), "");
  // Starts at 1 so that the expected 0 has to be written by the call.
  y42_tidestore_Bool exists = 1;
  y42_tidestore_CollectionExists(CStr(kCollection), CStr(""), &exists, &err);
  EXPECT_EQ(TakeErrId(&err), "");
  EXPECT_EQ(exists, 0);
}

// The cases share one shape, a function that fills a string output, so the checks on pointer, text
// and terminator are written once.
TEST_F(CollectionRowTest, Utilities) {
  struct Case {
    const char* name;
    std::function<void(y42_tidestore_String*)> fn;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"Encode", [](auto* o) { y42_tidestore_Encode(CStr("a/b%c"), o); }, "a%2Fb%25c"},
           {"EncodeId", [](auto* o) { y42_tidestore_EncodeId(CId("root:dev", "db1"), o); },
            "root:dev,db1"},
           {"NamingJoin",
            [](auto* o) {
              y42_tidestore_NamingJoin(CStrs({"a", "b", "c"}), o);
            },
            "a/b/c"},
           {"NamingJoin of nothing", [](auto* o) { y42_tidestore_NamingJoin(CStrs({}), o); }, ""},
           {"AppBlessing",
            [](auto* o) {
              y42_tidestore_YError err{};
              y42_tidestore_AppBlessingFromContext(o, &err);
              EXPECT_EQ(err.id.p, nullptr);
            },
            "yx:a:xyz"},
           {"UserBlessing",
            [](auto* o) {
              y42_tidestore_YError err{};
              y42_tidestore_UserBlessingFromContext(o, &err);
              EXPECT_EQ(err.id.p, nullptr);
            },
            "yx:u:wux"},
       }) {
    y42_tidestore_String out{};
    c.fn(&out);
    // Holds for the empty result too: an empty string still comes with a buffer. The checks below
    // read through the pointer, so the test stops here if it is null.
    ASSERT_NE(out.p, nullptr) << c.name;
    EXPECT_EQ(Str(out), c.want) << c.name;
    // The byte just past the length is a terminator that n does not count, so C code can use the
    // text directly.
    EXPECT_EQ(out.p[out.n], '\0') << c.name;
    y42_tidestore_FreeString(&out);
  }
  y42_tidestore_Encode(CStr("x"), nullptr);  // input still consumed
  y42_tidestore_String dbg{};
  y42_tidestore_BlessingStoreDebugString(&dbg);
  // Not empty shows that a started bridge and a principal were found, as their absence gives an
  // empty string.
  EXPECT_NE(Str(dbg), "");
  y42_tidestore_FreeString(&dbg);
}

}  // namespace
}  // namespace x::ref::services::tidestore::tidestorelib
