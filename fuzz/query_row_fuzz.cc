// The lazy reading of a row's value against the decoding of the whole value:
// the input's first byte picks the value's type, the rest is its raw data,
// and every WHERE clause and projected column of the engine's row tests must
// come out the same both ways, and bytes the row takes in place must be what
// the decoder captures from their encoding (the process stops otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "y42/query/engine/internal/memdb_testutil.h"
#include "y42/query/engine/internal/query_checker/query_checker.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/internal/row_testutil.h"
#include "y42/yom/oneshot.h"

namespace {

namespace qe = y42::query::engine;
namespace qp = qe::internal::query_parser;

struct Setup {
  qe::testing::MemDb db;
  std::vector<std::shared_ptr<qp::SelectStatement>> statements;
  std::vector<const y42::ydl::Type*> types;
};

Setup& Get() {
  static Setup* s = [] {
    qe::testing::InitForTest();
    auto* s = new Setup;
    s->db.Add("T");
    auto add = [&](const std::string& q) {
      auto st = qp::Parse(s->db, q);
      if (!st.ok() || qe::internal::query_checker::Check(s->db, **st)) return;
      s->statements.push_back(std::dynamic_pointer_cast<qp::SelectStatement>(*st));
    };
    for (const char* w : qe::testing::kWheres) add(std::string("select k from T where ") + w);
    for (const char* c : qe::testing::kColumns) add(std::string("select ") + c + " from T");
    const qe::testing::Types& t = qe::testing::T();
    s->types = {t.doc,
                t.docAny,
                t.inner,
                t.un,
                y42::ydl::OptionalType(t.inner),
                t.color,
                t.named,
                y42::ydl::ListType(t.inner)};
    return s;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Setup& s = Get();
  y42::yom::RawBytes raw;
  raw.Type = s.types[data[0] % s.types.size()];
  raw.Data.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string k = "k";
  // Bytes that the row takes in place, as the engine takes a stored value,
  // are what the decoder captures from their encoding.
  qe::internal::Row row;
  if (!raw.Type->ContainsKind(y42::ydl::WalkReachable, y42::ydl::Kind::kAny,
                              y42::ydl::Kind::kTypeObject) &&
      row.ResetPlain(&k, raw.Type, raw.Data)) {
    base::Result<std::string> bytes = y42::yom::Encode(raw);
    y42::yom::RawBytes back;
    if (!bytes.ok() || y42::yom::Decode(*bytes, &back) || !(back == raw)) {
      std::fprintf(stderr, "taken in place, not captured so: %s\n", raw.String().c_str());
      abort();
    }
  }
  for (const auto& st : s.statements) {
    std::string diff = qe::testing::DiffLazyAndDecoded(s.db, *st, k, raw);
    if (!diff.empty()) {
      std::fprintf(stderr, "%s\n%s\n", st->String().c_str(), diff.c_str());
      abort();
    }
  }
  return 0;
}
