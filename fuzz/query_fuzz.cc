// Runs tideql statements, SELECT and DELETE alike, against a small in-memory
// data source: the input is the statement text. Statements with '?' are also
// prepared and run with two parameters. Each input gets a fresh copy of the
// table (a DELETE empties it), and all the work runs on a thread with a small
// stack, as a statement from a peer may: nothing may crash, hang, grow
// without bound or need a deep stack.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/internal/small_stack_testutil.h"
#include "y42/query/engine/public/public.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"

namespace {

namespace qe = y42::query::engine;

struct Row {
  std::string Name;
  int64_t Age = 0;
  double Score = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::map<std::string, int64_t> Map;
  base::Time When;
  YDL_RECORD(Row, "yx/y42/query/fuzz.Row", Name, Age, Score, Flag, List, Map, When)
};
YDL_DEFINE_RECORD(Row);

// The rows every input starts from, encoded once.
const std::vector<std::pair<std::string, y42::yom::RawBytes>>& Rows() {
  static auto* rows = [] {
    qe::testing::InitForTest();
    auto* out = new std::vector<std::pair<std::string, y42::yom::RawBytes>>();
    for (int i = 0; i < 8; ++i) {
      Row r;
      r.Name = "name" + std::to_string(i);
      r.Age = i * 7 - 3;
      r.Score = i / 3.0;
      r.Flag = i % 2;
      r.List = {"a", std::to_string(i)};
      r.Map = {{"x", i}};
      r.When = base::Date(2015, 12, 31, 23, 30 + i, 0, 0);
      out->emplace_back("k" + std::to_string(i), y42::yom::RawBytesOf(r));
    }
    out->emplace_back("plain", y42::yom::RawBytesOf(std::string("just a string")));
    // A key that is not UTF-8, for LIKE and its key ranges.
    out->emplace_back("k\xff", y42::yom::RawBytesOf(std::string("k\xff")));
    return out;
  }();
  return *rows;
}

void Drain(base::Result<qe::public_::ExecResult> r) {
  if (!r.ok()) return;
  for (int i = 0; i < 64 && r->Stream->Advance(); ++i) (void)r->Stream->Result();
  (void)r->Stream->Err();
}

void Run(const std::string& q) {
  auto db = std::make_shared<qe::testing::MemDb>();
  auto t = db->Add("T");
  // An index field, so that index ranges are compiled too.
  t->indexes = {{"v.Name", y42::ydl::Kind::kString}};
  for (const auto& [k, v] : Rows()) t->Put(k, v);
  {
    // The text form walks the whole tree.
    auto s = qe::internal::query_parser::Parse(*db, q);
    if (s.ok()) (void)(*s)->String();
  }
  auto engine = qe::public_::NewQueryEngine(db);
  Drain(engine->Exec(q));
  if (q.find('?') != std::string::npos) {
    auto p = engine->PrepareStatement(q);
    if (p.ok()) {
      Drain((*p)->Exec({y42::yom::RawBytesOf(static_cast<int64_t>(q.size())),
                        y42::yom::RawBytesOf(q.substr(0, 8))}));
      (*p)->Close();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string q(reinterpret_cast<const char*>(data), size);
  (void)Rows();
  qe::testing::RunOnSmallStack([&] { Run(q); });
  return 0;
}
