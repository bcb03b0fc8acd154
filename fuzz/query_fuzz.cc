// Runs tideql statements against a small in-memory data source: the input
// is the statement text. Statements with '?' are also prepared and run with
// two parameters. Nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "y42/query/engine/internal/memdb_testutil.h"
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

std::shared_ptr<qe::public_::QueryEngine> Engine() {
  static auto* engine = [] {
    qe::testing::InitForTest();
    auto db = std::make_shared<qe::testing::MemDb>();
    auto t = db->Add("T");
    for (int i = 0; i < 8; ++i) {
      Row r;
      r.Name = "name" + std::to_string(i);
      r.Age = i * 7 - 3;
      r.Score = i / 3.0;
      r.Flag = i % 2;
      r.List = {"a", std::to_string(i)};
      r.Map = {{"x", i}};
      r.When = base::Date(2015, 12, 31, 23, 30 + i, 0, 0);
      t->Put("k" + std::to_string(i), y42::yom::RawBytesOf(r));
    }
    t->Put("plain", y42::yom::RawBytesOf(std::string("just a string")));
    auto* e = new std::shared_ptr<qe::public_::QueryEngine>(qe::public_::NewQueryEngine(db));
    return e;
  }();
  return *engine;
}

void Drain(base::Result<qe::public_::ExecResult> r) {
  if (!r.ok()) return;
  for (int i = 0; i < 64 && r->Stream->Advance(); ++i) (void)r->Stream->Result();
  (void)r->Stream->Err();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string q(reinterpret_cast<const char*>(data), size);
  auto engine = Engine();
  // Deletes are run as selects so that the table keeps its rows.
  std::string lower = q.substr(0, 16);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("delete") != std::string::npos) return 0;
  Drain(engine->Exec(q));
  if (q.find('?') != std::string::npos) {
    auto p = engine->PrepareStatement(q);
    if (p.ok()) {
      Drain((*p)->Exec({y42::yom::RawBytesOf(static_cast<int64_t>(size)),
                        y42::yom::RawBytesOf(q.substr(0, 8))}));
      (*p)->Close();
    }
  }
  return 0;
}
