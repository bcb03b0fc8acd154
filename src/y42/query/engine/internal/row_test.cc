// The lazy reading of rows against the decoding of the whole value: every
// statement of a table runs over the same rows both ways, and the WHERE
// clause and every projected column must come out the same, byte for byte.
#include "y42/query/engine/internal/row.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/hex.h"
#include "y42/query/engine/internal/eval.h"
#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/internal/query_checker/query_checker.h"
#include "y42/query/engine/internal/query_engine.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/internal/row_testutil.h"
#include "y42/query/engine/public/public.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace y42::query::engine::internal {
namespace {

namespace qp = query_parser;
using testing::FullDoc;
using testing::Rows;
using testing::T;
using testing::TestRow;

class RowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InitForTest();
    db_.Add("T");
  }

  std::shared_ptr<qp::SelectStatement> Checked(const std::string& q) {
    base::Result<std::shared_ptr<qp::Statement>> s = qp::Parse(db_, q);
    EXPECT_TRUE(s.ok()) << q << ": " << s.error().ToString();
    if (!s.ok()) return nullptr;
    base::Error err = query_checker::Check(db_, **s);
    EXPECT_FALSE(err) << q << ": " << err.ToString();
    if (err) return nullptr;
    return std::dynamic_pointer_cast<qp::SelectStatement>(*s);
  }

  testing::MemDb db_;
};

TEST_F(RowTest, WhereClausesAsDecoded) {
  const std::vector<TestRow> rows = Rows();
  for (const char* where : testing::kWheres) {
    auto s = Checked(std::string("select k from T where ") + where);
    if (!s) continue;
    for (const TestRow& r : rows) {
      EXPECT_EQ(testing::DiffLazyAndDecoded(db_, *s, r.k, r.raw), "") << "on row " << r.k;
    }
  }
}

// Unsigned operands come from no literal of the text; put them in by hand,
// on either side.
TEST_F(RowTest, UnsignedOperandsAsDecoded) {
  const std::vector<TestRow> rows = Rows();
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const char* where : {"v.Age > 5", "v.Age = 5", "v.Age <= 5", "v.U64 <> 5", "v.F64 >= 5",
                            "v.Flag = 5", "v.Name = 5", "v.I8 < 5"}) {
    auto s = Checked(std::string("select k from T where ") + where);
    ASSERT_TRUE(s);
    for (uint64_t u : {uint64_t{0}, uint64_t{7}, uint64_t{40}, uint64_t{1} << 63, kMax}) {
      auto lit = std::make_shared<qp::Operand>();
      lit->Type = qp::OperandUint;
      lit->Uint = u;
      for (bool litLeft : {false, true}) {
        qp::Expression e = *s->Where->Expr;
        e.Operand2 = lit;
        if (litLeft) std::swap(e.Operand1, e.Operand2);
        for (const TestRow& r : rows) {
          Row lazy, decoded;
          lazy.Reset(&r.k, &r.raw);
          decoded.Reset(&r.k, &r.raw, /*decodeOnly=*/true);
          EXPECT_EQ(Eval(db_, lazy, e), Eval(db_, decoded, e))
              << where << " with " << u << (litLeft ? " on the left" : "") << " on row " << r.k;
        }
      }
    }
  }
}

TEST_F(RowTest, ProjectionsAsDecoded) {
  const std::vector<TestRow> rows = Rows();
  for (const char* column : testing::kColumns) {
    auto s = Checked(std::string("select ") + column + " from T");
    if (!s) continue;
    for (const TestRow& r : rows) {
      EXPECT_EQ(testing::DiffLazyAndDecoded(db_, *s, r.k, r.raw), "") << "on row " << r.k;
      // A second read of the same row gives the same again.
      Row lazy;
      lazy.Reset(&r.k, &r.raw);
      std::vector<yom::RawBytes> first = ComposeProjection(db_, lazy, *s->Select);
      EXPECT_TRUE(ComposeProjection(db_, lazy, *s->Select)[0] == first[0]);
    }
  }
}

// Golden results of the lazy reading, so that the comparison above cannot
// pass by both sides going wrong alike.
TEST_F(RowTest, ReadsFromTheBytes) {
  const yom::RawBytes raw = yom::RawBytesOf(FullDoc(T().doc, 1));
  const std::string k = "a1";
  Row row;
  row.Reset(&k, &raw);
  struct Case {
    const char* path;
    Row::ReadResult result;
    qp::OperandType type;
    std::string text;  // the value as text
  } cases[] = {
      {"v.Name", Row::kScalar, qp::OperandString, "n1"},
      {"v.Age", Row::kScalar, qp::OperandInt, "20"},
      {"v.I8", Row::kScalar, qp::OperandInt, "-1"},
      {"v.U64", Row::kScalar, qp::OperandInt, "7"},
      {"v.F32", Row::kScalar, qp::OperandFloat, "0.5"},
      {"v.Flag", Row::kScalar, qp::OperandBool, "true"},
      {"v.Color", Row::kScalar, qp::OperandString, "Green"},
      {"v.Inner.Deep.Y", Row::kScalar, qp::OperandInt, "9"},
      {"v.Opt.Deep.Y", Row::kScalar, qp::OperandInt, "9"},
      {"v.Inner.S", Row::kScalar, qp::OperandString, ""},  // not written: zero
      {"v.Un.A", Row::kScalar, qp::OperandInt, "3"},
      {"v.Un.B", Row::kNil, qp::OperandNil, ""},
      {"v.Missing", Row::kNil, qp::OperandNil, ""},
      {"v.Name.X", Row::kNil, qp::OperandNil, ""},
      {"k", Row::kScalar, qp::OperandString, "a1"},
      {"v.Opt", Row::kDecode, qp::OperandNil, ""},
      {"v.Inner", Row::kDecode, qp::OperandNil, ""},
      {"v.List[1]", Row::kDecode, qp::OperandNil, ""},
  };
  for (const Case& c : cases) {
    auto s = Checked(std::string("select ") + c.path + " from T");
    ASSERT_TRUE(s);
    Scalar got;
    ASSERT_EQ(row.ReadScalar(*s->Select->Selectors[0].Field, &got), c.result) << c.path;
    if (c.result != Row::kScalar) continue;
    EXPECT_EQ(got.Type, c.type) << c.path;
    std::string text;
    switch (got.Type) {
      case qp::OperandString:
        text = std::string(got.Str);
        break;
      case qp::OperandInt:
        text = std::to_string(got.Int);
        break;
      case qp::OperandFloat:
        text = qp::FormatFloat(got.Float);
        break;
      default:
        text = got.Bool ? "true" : "false";
    }
    EXPECT_EQ(text, c.text) << c.path;
  }
  // The value was never decoded: a row that does not decode reads nothing.
  const std::string k2 = "d8";
  yom::RawBytes cut = raw;
  cut.Data.pop_back();
  Row bad;
  bad.Reset(&k2, &cut);
  auto s = Checked("select v.Name from T");
  Scalar got;
  EXPECT_EQ(bad.ReadScalar(*s->Select->Selectors[0].Field, &got), Row::kDecode);
  EXPECT_FALSE(bad.Value().IsValid() && bad.Value().Kind() != ydl::Kind::kAny);
}

// A field's place in its type is remembered from row to row; a path whose
// name changes in place (the same string object, as a statement freed and
// another made at the same address) is looked up again, and a name the
// type lacks stays nil.
TEST_F(RowTest, FieldNamesChangedInPlaceAreLookedUpAgain) {
  const yom::RawBytes raw = yom::RawBytesOf(FullDoc(T().doc, 2));
  const std::string k = "a2";
  Row row;
  row.Reset(&k, &raw);
  auto s = Checked("select v.Age from T");
  ASSERT_TRUE(s);
  qp::Field& f = *s->Select->Selectors[0].Field;
  struct Case {
    const char* name;
    Row::ReadResult result;
    std::string text;
  } cases[] = {
      {"Age", Row::kScalar, "40"},  {"Name", Row::kScalar, "n2"}, {"Missing", Row::kNil, ""},
      {"Name", Row::kScalar, "n2"}, {"I8", Row::kScalar, "-2"},   {"Age", Row::kScalar, "40"},
  };
  for (const Case& c : cases) {
    f.Segments[1].Value = c.name;
    for (int again = 0; again < 2; ++again) {
      Scalar got;
      ASSERT_EQ(row.ReadScalar(f, &got), c.result) << c.name;
      if (c.result != Row::kScalar) continue;
      EXPECT_EQ(got.Type == qp::OperandString ? std::string(got.Str) : std::to_string(got.Int),
                c.text)
          << c.name;
    }
  }
}

// The stream keeps its current row while it reads past rows that do not
// match: Result after the last Advance still gives the last row returned.
TEST_F(RowTest, ResultKeepsTheLastRowReturned) {
  auto db = std::make_shared<testing::MemDb>();
  auto t = db->Add("T");
  t->Put("a", yom::RawBytesOf(FullDoc(T().doc, 1)));
  t->Put("b", yom::RawBytesOf(FullDoc(T().doc, 2)));
  auto qe = public_::NewQueryEngine(db);
  base::Result<public_::ExecResult> r = qe->Exec("select k, v.Name from T where v.Age < 30");
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  ASSERT_TRUE(r->Stream->Advance());
  const std::vector<yom::RawBytes> first = r->Stream->Result();
  EXPECT_FALSE(r->Stream->Advance());
  const std::vector<yom::RawBytes> after = r->Stream->Result();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0] == first[0] && after[1] == first[1]);
  EXPECT_TRUE(after[0] == yom::RawBytesOf(std::string("a")));
  EXPECT_TRUE(after[1] == yom::RawBytesOf(std::string("n1")));
}

// A source that stages every row in the same two buffers, as the store's
// streams do, and overwrites them when it ends or is cancelled: the rows the
// engine returns must be its own, whichever rows it read past since.
class ReusingDb final : public datasource::Database {
 public:
  explicit ReusingDb(std::shared_ptr<testing::MemDb> inner) : inner_(std::move(inner)) {}
  context::Ptr GetContext() override { return nullptr; }
  base::Result<std::shared_ptr<datasource::Table>> GetTable(const std::string& name,
                                                            bool write) override {
    base::Result<std::shared_ptr<datasource::Table>> t = inner_->GetTable(name, write);
    if (!t.ok()) return t;
    return std::shared_ptr<datasource::Table>(std::make_shared<Table>(*t));
  }

 private:
  class Stream final : public datasource::KeyValueStream {
   public:
    explicit Stream(std::shared_ptr<datasource::KeyValueStream> s) : s_(std::move(s)) {}
    bool Advance() override {
      if (!s_->Advance()) {
        Scramble();
        return false;
      }
      auto [k, v] = s_->KeyValue();
      k_ = k;
      v_ = v;
      return true;
    }
    void Cancel() override {
      s_->Cancel();
      Scramble();
    }
    base::Error Err() override { return s_->Err(); }
    KeyValueRef KeyValue() override { return {k_, v_}; }

   private:
    void Scramble() {
      k_ = "scrambled";
      v_ = yom::RawBytesOf(FullDoc(T().doc, 3));
    }
    std::shared_ptr<datasource::KeyValueStream> s_;
    std::string k_;
    yom::RawBytes v_;
  };
  class Table final : public datasource::Table {
   public:
    explicit Table(std::shared_ptr<datasource::Table> t) : t_(std::move(t)) {}
    base::Result<bool> Delete(const std::string& k) override { return t_->Delete(k); }
    std::vector<datasource::Index> GetIndexFields() override { return t_->GetIndexFields(); }
    base::Result<std::shared_ptr<datasource::KeyValueStream>> Scan(
        const std::vector<datasource::IndexRanges>& ranges) override {
      auto s = t_->Scan(ranges);
      if (!s.ok()) return s;
      return std::shared_ptr<datasource::KeyValueStream>(std::make_shared<Stream>(*s));
    }

   private:
    std::shared_ptr<datasource::Table> t_;
  };
  std::shared_ptr<testing::MemDb> inner_;
};

TEST_F(RowTest, ReturnedRowsOutliveTheSourcesBuffers) {
  auto mem = std::make_shared<testing::MemDb>();
  auto t = mem->Add("T");
  // Ages 20 (odd docs) and 40 (even docs): every other row matches.
  for (int i = 0; i < 6; ++i)
    t->Put(std::string(1, 'a' + i), yom::RawBytesOf(FullDoc(T().doc, i % 2 + 1)));
  auto qe = public_::NewQueryEngine(std::make_shared<ReusingDb>(mem));
  struct Case {
    const char* q;
    std::vector<std::string> keys;  // the rows returned, in order
  } cases[] = {
      {"select k, v.Name from T where v.Age < 30", {"a", "c", "e"}},
      {"select k, v.Name from T where v.Age > 30", {"b", "d", "f"}},
      {"select k, v.Name from T where v.Age < 30 limit 2", {"a", "c"}},
      {"select k, v.Name from T where v.Age < 30 limit 1 offset 1", {"c"}},
      {"select k, v.Name from T where v.Age < 30 offset 2", {"e"}},
      {"select k, v.Name from T where k > \"d\" and v.Age > 30", {"f"}},
  };
  for (const Case& c : cases) {
    base::Result<public_::ExecResult> r = qe->Exec(c.q);
    ASSERT_TRUE(r.ok()) << c.q << ": " << r.error().ToString();
    std::vector<yom::RawBytes> last;
    for (const std::string& k : c.keys) {
      ASSERT_TRUE(r->Stream->Advance()) << c.q;
      last = r->Stream->Result();
      ASSERT_EQ(last.size(), 2u);
      EXPECT_TRUE(last[0] == yom::RawBytesOf(k)) << c.q << ": " << last[0].String();
      const std::string name = (k[0] - 'a') % 2 == 0 ? "n1" : "n2";
      EXPECT_TRUE(last[1] == yom::RawBytesOf(name)) << c.q << ": " << last[1].String();
    }
    EXPECT_FALSE(r->Stream->Advance()) << c.q;
    // The source's buffers now hold another row; the last one returned stays.
    const std::vector<yom::RawBytes> after = r->Stream->Result();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_TRUE(after[0] == last[0] && after[1] == last[1]) << c.q;
  }
}

// A table of encoded rows whose stream either hands them over encoded or
// decodes each in Advance and ends at the first that does not decode, as the
// database service's stream did before it offered them encoded.
class EncodedDb final : public datasource::Database {
 public:
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EncodedDb(Rows rows, bool encoded) : table_(std::make_shared<Table>(std::move(rows), encoded)) {}
  context::Ptr GetContext() override { return nullptr; }
  base::Result<std::shared_ptr<datasource::Table>> GetTable(const std::string&, bool) override {
    return std::shared_ptr<datasource::Table>(table_);
  }

 private:
  class Stream final : public datasource::KeyValueStream {
   public:
    Stream(const Rows& rows, bool encoded) : rows_(rows), offer_(encoded) {}
    bool Advance() override {
      if (err_ || next_ >= rows_.size()) return false;
      cur_ = next_++;
      // Staged in buffers of the stream's own, as a store's stream does.
      k_ = rows_[cur_].first;
      encodedValue_ = rows_[cur_].second;
      if (!staged_) err_ = yom::Decode(encodedValue_, &v_);
      return !err_;
    }
    void Cancel() override { next_ = rows_.size(); }
    base::Error Err() override { return err_; }
    KeyValueRef KeyValue() override { return {k_, v_}; }
    bool StageEncoded() override {
      staged_ = offer_;
      return offer_;
    }
    EncodedKeyValueRef EncodedKeyValue() override { return {k_, encodedValue_}; }

   private:
    const Rows& rows_;
    const bool offer_;
    bool staged_ = false;
    size_t next_ = 0, cur_ = 0;
    std::string k_, encodedValue_;
    yom::RawBytes v_;
    base::Error err_;
  };
  class Table final : public datasource::Table {
   public:
    Table(Rows rows, bool encoded) : rows_(std::move(rows)), encoded_(encoded) {}
    base::Result<bool> Delete(const std::string&) override { return false; }
    std::vector<datasource::Index> GetIndexFields() override { return {}; }
    base::Result<std::shared_ptr<datasource::KeyValueStream>> Scan(
        const std::vector<datasource::IndexRanges>&) override {
      return std::shared_ptr<datasource::KeyValueStream>(std::make_shared<Stream>(rows_, encoded_));
    }

   private:
    const Rows rows_;
    const bool encoded_;
  };
  std::shared_ptr<Table> table_;
};

// Every row returned, each column as its raw form's text, then the error
// that ended the stream, asked after one more Advance.
std::string RunAll(public_::QueryEngine& qe, const std::string& q) {
  base::Result<public_::ExecResult> r = qe.Exec(q);
  if (!r.ok()) return "exec: " + r.error().ToString();
  std::string out;
  while (r->Stream->Advance()) {
    for (const yom::RawBytes& c : r->Stream->Result()) out += c.String() + " ";
    out += "\n";
  }
  // An ended stream stays ended, with the same error.
  if (r->Stream->Advance()) out += "advanced past its end\n";
  if (base::Error err = r->Stream->Err()) out += "error: " + err.ToString();
  return out;
}

// A source that hands its rows over encoded gives every statement the rows
// and the errors of one that decodes them itself: over well-formed rows of
// several types in turn, rows the decoder reads otherwise than they stand,
// and every cut and many corruptions of them, between well-formed rows.
TEST_F(RowTest, EncodedRowsAsDecodedRows) {
  std::vector<std::string> encodings;
  for (const TestRow& r : Rows()) {
    base::Result<std::string> b = yom::Encode(r.raw);
    if (b.ok()) encodings.push_back(*b);
  }
  ASSERT_GT(encodings.size(), 20u);
  const std::vector<std::string> statements = {
      "select k, v.Name, v.Age from T where v.Age > 10",
      "select k, v from T where v.Flag = true or v.Name like \"n%\"",
      "select v.Inner.X, v.Opt.Deep.Y, v.Color from T where v.Un.A = 3 or v is nil",
      "select k, v.List[1] from T where k > \"a\" limit 3",
  };
  auto same = [&](const EncodedDb::Rows& rows, const std::string& what, size_t nStatements) {
    auto encodedQe = public_::NewQueryEngine(std::make_shared<EncodedDb>(rows, true));
    auto decodedQe = public_::NewQueryEngine(std::make_shared<EncodedDb>(rows, false));
    for (size_t i = 0; i < nStatements; ++i) {
      const std::string& q = statements[i];
      const std::string want = RunAll(*decodedQe, q);
      ASSERT_EQ(RunAll(*encodedQe, q), want) << q << " over " << what;
    }
  };
  // The well-formed rows all in one table, in turn.
  EncodedDb::Rows all;
  for (size_t i = 0; i < encodings.size(); ++i) {
    all.emplace_back("k" + std::to_string(100 + i), encodings[i]);
  }
  same(all, "every row", statements.size());
  // Each row cut and corrupted, between two well-formed rows of the
  // commonest type, so that the one in question meets a warm cache.
  const std::string good = encodings[1];
  int bad = 0;
  for (size_t i = 0; i < encodings.size(); ++i) {
    const std::string& e = encodings[i];
    // The type messages in front take the decoder's path as before: a few
    // cuts into them, and every cut and corruption of the value message.
    base::Result<size_t> front = yom::computeTypeDecoderCacheKey(e);
    ASSERT_TRUE(front.ok()) << front.error().ToString();
    std::vector<std::string> variants = {"", e.substr(0, 1), e.substr(0, *front / 2)};
    for (size_t n = *front; n < e.size(); ++n) variants.push_back(e.substr(0, n));
    for (size_t j = *front; j < e.size(); ++j) {
      for (uint8_t b : {0x80, 0xff}) {
        std::string v = e;
        v[j] = static_cast<char>(b);
        if (v != e) variants.push_back(std::move(v));
      }
    }
    for (const std::string& v : variants) {
      yom::RawBytes raw;
      if (yom::Decode(v, &raw)) ++bad;
      // The first two statements: one reads fields lazily, one decodes.
      same({{"a", good}, {"b", v}, {"c", good}},
           "row " + std::to_string(i) + " as " + base::HexEncode(v), 2);
      if (HasFatalFailure()) return;
    }
  }
  // Enough of them do not decode to test the errors.
  EXPECT_GT(bad, 100);
}

}  // namespace
}  // namespace y42::query::engine::internal
