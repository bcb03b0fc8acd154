// Rows and statements for testing the lazy reading of rows (row.h) against
// the decoding of the whole value, for the query engine's tests and fuzzer:
// record types with every kind a row may hold, rows of them (full, zero,
// partial, and raw values the decoder refuses or reads otherwise than they
// stand), WHERE clauses and projected columns, and the comparison of one
// statement over one row both ways.
#ifndef Y42_QUERY_ENGINE_INTERNAL_ROW_TESTUTIL_H_
#define Y42_QUERY_ENGINE_INTERNAL_ROW_TESTUTIL_H_

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "y42/query/engine/internal/eval.h"
#include "y42/query/engine/internal/query_engine.h"
#include "y42/query/engine/internal/query_parser/query_parser.h"
#include "y42/query/engine/internal/row.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/type_builder.h"
#include "y42/yom/raw_bytes.h"

namespace y42::query::engine::testing {

using ydl::Value;

struct Types {
  const ydl::Type* deep;
  const ydl::Type* inner;
  const ydl::Type* color;
  const ydl::Type* un;
  const ydl::Type* named;
  const ydl::Type* doc;     // nothing that refers to the row's tables
  const ydl::Type* docAny;  // the same with an any field
};

inline const Types& T() {
  static const Types t = [] {
    Types t;
    t.deep = ydl::NamedType("yx/rowtest.Deep", ydl::StructType({{"Y", ydl::Int64Type()}}));
    t.inner =
        ydl::NamedType("yx/rowtest.Inner", ydl::StructType({{"X", ydl::Int32Type()},
                                                            {"S", ydl::StringType()},
                                                            {"Deep", ydl::OptionalType(t.deep)}}));
    t.color = ydl::NamedType("yx/rowtest.Color", ydl::EnumType({"Red", "Green", "Blue"}));
    t.un = ydl::NamedType("yx/rowtest.Un",
                          ydl::UnionType({{"A", ydl::Int64Type()}, {"B", ydl::StringType()}}));
    t.named = ydl::NamedType("yx/rowtest.Str", ydl::StringType());
    std::vector<ydl::Field> fields = {
        {"Name", ydl::StringType()},
        {"Age", ydl::Int64Type()},
        {"I8", ydl::Int8Type()},
        {"U16", ydl::Uint16Type()},
        {"U64", ydl::Uint64Type()},
        {"B", ydl::ByteType()},
        {"F32", ydl::Float32Type()},
        {"F64", ydl::Float64Type()},
        {"Flag", ydl::BoolType()},
        {"Color", t.color},
        {"Inner", t.inner},
        {"Opt", ydl::OptionalType(t.inner)},
        {"Un", t.un},
        {"List", ydl::ListType(ydl::Int64Type())},
        {"Map", ydl::MapType(ydl::StringType(), ydl::StringType())},
        {"Set", ydl::SetType(ydl::StringType())},
        {"Bytes", ydl::ByteListType()},
        {"Arr", ydl::ArrayType(2, ydl::Int16Type())},
        {"When", ydl::ValueOf(base::Time()).Type()},
        {"Named", t.named},
    };
    t.doc = ydl::NamedType("yx/rowtest.Doc", ydl::StructType(fields));
    fields.push_back({"Any", ydl::AnyType()});
    t.docAny = ydl::NamedType("yx/rowtest.DocAny", ydl::StructType(fields));
    return t;
  }();
  return t;
}

inline void SetField(Value& s, std::string_view name, const Value& v) {
  s.AssignField(s.Type()->FieldByName(name).second, v);
}

inline Value Str(const ydl::Type* t, std::string s) { return ydl::StringValue(t, std::move(s)); }

inline Value Num(const ydl::Type* t, double x) {
  Value v = ydl::ZeroValue(t);
  switch (t->Kind()) {
    case ydl::Kind::kFloat32:
    case ydl::Kind::kFloat64:
      v.AssignFloat(x);
      break;
    case ydl::Kind::kByte:
    case ydl::Kind::kUint16:
    case ydl::Kind::kUint32:
    case ydl::Kind::kUint64:
      v.AssignUint(static_cast<uint64_t>(x));
      break;
    default:
      v.AssignInt(static_cast<int64_t>(x));
  }
  return v;
}

// A full row of the type t; i varies the values.
inline Value FullDoc(const ydl::Type* t, int i) {
  Value d = ydl::ZeroValue(t);
  SetField(d, "Name", Str(nullptr, "n" + std::to_string(i)));
  SetField(d, "Age", Num(ydl::Int64Type(), i * 20));
  SetField(d, "I8", Num(ydl::Int8Type(), -i));
  SetField(d, "U16", Num(ydl::Uint16Type(), 65535));
  Value u = ydl::ZeroValue(ydl::Uint64Type());
  u.AssignUint(i % 2 == 0 ? std::numeric_limits<uint64_t>::max() : 7);
  SetField(d, "U64", u);
  SetField(d, "B", Num(ydl::ByteType(), 200));
  SetField(d, "F32", Num(ydl::Float32Type(), 0.5));
  SetField(d, "F64", Num(ydl::Float64Type(), i == 2 ? std::nan("") : 1.25 * i));
  SetField(d, "Flag", ydl::ValueOf(i % 2 == 1));
  Value c = ydl::ZeroValue(T().color);
  c.AssignEnumIndex(i % 3);
  SetField(d, "Color", c);
  Value in = ydl::ZeroValue(T().inner);
  SetField(in, "X", Num(ydl::Int32Type(), i * 20));
  SetField(in, "S", Str(nullptr, i == 1 ? "" : "s"));
  if (i == 1) {
    Value deep = ydl::ZeroValue(T().deep);
    SetField(deep, "Y", Num(ydl::Int64Type(), 9));
    SetField(in, "Deep", ydl::OptionalValue(deep));
  }
  SetField(d, "Inner", in);
  if (i != 2) SetField(d, "Opt", ydl::OptionalValue(in));
  Value un = ydl::ZeroValue(T().un);
  if (i == 2) {
    un.AssignField(1, Str(nullptr, "x"));
  } else {
    un.AssignField(0, Num(ydl::Int64Type(), 3));
  }
  SetField(d, "Un", un);
  SetField(d, "List", ydl::ValueOf(std::vector<int64_t>{1, 2, i}));
  SetField(d, "Map", ydl::ValueOf(std::map<std::string, std::string>{{"a", "x"}}));
  SetField(d, "Set", ydl::ValueOf(std::set<std::string>{"s"}));
  Value bytes = ydl::ZeroValue(ydl::ByteListType());
  bytes.AssignBytes(std::string("\x01\x02", 2));
  SetField(d, "Bytes", bytes);
  Value arr = ydl::ZeroValue(ydl::ArrayType(2, ydl::Int16Type()));
  arr.Index(1).AssignInt(-4);
  SetField(d, "Arr", arr);
  SetField(d, "When", ydl::ValueOf(base::Date(2015, 3, 3, 10, 20, 30, 0)));
  SetField(d, "Named", Str(T().named, "n" + std::to_string(i)));
  if (t == T().docAny) SetField(d, "Any", ydl::ValueOf(int64_t{5}));
  return d;
}

struct TestRow {
  std::string k;
  yom::RawBytes raw;
};

// The rows: zero, full and partial values of both types, values that are
// not records, and raw values the decoder reads otherwise than they stand
// or refuses.
inline std::vector<TestRow> Rows() {
  std::vector<TestRow> rows;
  rows.push_back({"a0", yom::RawBytesOf(ydl::ZeroValue(T().doc))});
  for (int i = 1; i <= 3; ++i) {
    rows.push_back({"a" + std::to_string(i), yom::RawBytesOf(FullDoc(T().doc, i))});
    rows.push_back({"b" + std::to_string(i), yom::RawBytesOf(FullDoc(T().docAny, i))});
  }
  rows.push_back({"c1", yom::RawBytesOf(Str(nullptr, "plain"))});
  rows.push_back({"c2", yom::RawBytesOf(ydl::ValueOf(int64_t{41}))});
  rows.push_back({"c3", yom::RawBytesOf(ydl::OptionalValue(FullDoc(T().doc, 1).StructField(10)))});
  rows.push_back({"c4", yom::RawBytes()});

  // Name and Age, written by hand.
  auto raw = [](std::string data) {
    yom::RawBytes r;
    r.Type = T().doc;
    r.Data = std::move(data);
    return r;
  };
  // Age 3 in a number form longer than needed: read as it stands.
  rows.push_back({"d1", raw(std::string("\x01\xff\x06\xe1", 4))});
  // Fields out of order (Age, then Name): the decoder reads them.
  rows.push_back({"d2", raw(std::string("\x01\x08\x00\x01z\xe1", 6))});
  // The same field twice: the decoder keeps the last.
  rows.push_back({"d3", raw(std::string("\x01\x08\x01\x0a\xe1", 5))});
  // An int8 beyond its width (I8 = 300), and a byte beyond 255.
  rows.push_back({"d4", raw(std::string("\x02\xfe\x02\x58\xe1", 5))});
  rows.push_back({"d5", raw(std::string("\x05\xfe\x01\x2c\xe1", 5))});
  // An enum label out of range, a bool that is a control byte.
  rows.push_back({"d6", raw(std::string("\x09\x05\xe1", 3))});
  rows.push_back({"d7", raw(std::string("\x08\x90\xe1", 3))});
  // Cut short, bytes left over, a field index beyond the type.
  rows.push_back({"d8", raw(std::string("\x00\x05"
                                        "ab",
                                        4))});
  rows.push_back({"d9", raw(std::string("\x01\x08\xe1\x00", 4))});
  rows.push_back({"da", raw(std::string("\x7f\x01\xe1", 3))});
  // A float32 field holding a value no float32 has.
  rows.push_back({"db", raw(std::string("\x06\xf8\x9a\x99\x99\x99\x99\x99\xb9\x3f\xe1", 11))});
  // A type missing.
  yom::RawBytes untyped = raw(std::string("\xe1", 1));
  untyped.Type = nullptr;
  rows.push_back({"dc", untyped});
  return rows;
}

inline const char* const kColumns[] = {
    "k",
    "v",
    "v.Name",
    "v.Age",
    "v.I8",
    "v.U16",
    "v.U64",
    "v.B",
    "v.F32",
    "v.F64",
    "v.Flag",
    "v.Color",
    "v.Inner",
    "v.Inner.X",
    "v.Inner.S",
    "v.Inner.Deep",
    "v.Inner.Deep.Y",
    "v.Opt",
    "v.Opt.X",
    "v.Opt.Deep.Y",
    "v.Un",
    "v.Un.A",
    "v.Un.B",
    "v.List",
    "v.List[1]",
    "v.Map[\"a\"]",
    "v.Set[\"s\"]",
    "v.Bytes",
    "v.Arr",
    "v.When",
    "v.Named",
    "v.Any",
    "v.Missing",
    "v.Inner.Missing",
    "v.Name.X",
    "v.Age.X",
    "Len(v.Name)",
    "Str(v.Age)",
    "Split(v.Name, \"1\")",
    "Lowercase(v.Color)",
};

inline const char* const kWheres[] = {
    "v.Age > 40",
    "v.Age = 40.0",
    "v.Age < 3.5",
    "v.Age <> 0",
    "v.Age >= 20 and v.Age <= 40",
    "v.Age = v.Inner.X",
    "v.Age = \"40\"",
    "v.Age = true",
    "v.U64 > 5",
    "v.U64 = -1",
    "v.U16 >= 60000",
    "v.I8 < 0",
    "v.B = 200",
    "v.F32 = 0.5",
    "v.F64 <> v.F64",
    "v.F64 = v.F64",
    "v.F64 > 1",
    "v.F64 < 3",
    "v.Name = \"n1\"",
    "v.Name like \"n%\"",
    "v.Name not like \"n_\"",
    "v.Name < \"n2\"",
    "v.Name >= \"\"",
    "v.Name = 5",
    "v.Name = v.Named",
    "v.Name is nil",
    "v.Name is not nil",
    "v.Flag = true",
    "v.Flag <> false",
    "v.Flag = 1",
    "v.Flag = 1.0",
    "v.F64 <> true",
    "v.Color = \"Green\"",
    "v.Color like \"%e%\"",
    "v.Color = 1",
    "v.Inner.X = 20",
    "v.Inner.S is nil",
    "v.Inner.S = \"\"",
    "v.Inner.Deep is nil",
    "v.Inner.Deep.Y = 9",
    "v.Inner.Deep.Y is not nil",
    "v.Opt is nil",
    "v.Opt.X > 0",
    "v.Opt.Deep.Y = 0",
    "v.Opt = v.Opt",
    "v.Un.A = 3",
    "v.Un.B = \"x\"",
    "v.Un.A is nil",
    "v.Missing is nil",
    "v.Missing = 1",
    "v.Inner.Missing is nil",
    "v.Any = 5",
    "v.Any is nil",
    "v.List[1] = 2",
    "v.Set[\"s\"] = true",
    "v.Map[\"a\"] = \"x\"",
    "v.When > v.When",
    "v.Arr[1] = -4",
    "v = v",
    "v is nil",
    "v > 40",
    "v = \"plain\"",
    "v.Name.X is nil",
    "k >= \"a2\" and v.Age > 0",
    "k like \"a%\" or v.Flag = true",
    "k = \"c1\"",
    "Len(v.Name) = 2",
    "Str(v.Age) = \"40\"",
    "1 = 1",
    "1 = 1.0",
    "\"a\" < \"b\"",
};

// "" when the statement gives the same over the row read lazily and
// decoded whole: the WHERE clause, and every projected column byte for
// byte; else what differs.
inline std::string DiffLazyAndDecoded(datasource::Database& db,
                                      const internal::query_parser::SelectStatement& s,
                                      const std::string& k, const yom::RawBytes& raw) {
  internal::Row lazy, decoded;
  lazy.Reset(&k, &raw);
  decoded.Reset(&k, &raw, /*decodeOnly=*/true);
  if (s.Where) {
    const bool want = internal::Eval(db, decoded, *s.Where->Expr);
    if (internal::Eval(db, lazy, *s.Where->Expr) != want) {
      return "WHERE " + s.Where->String() + ": lazy " + (want ? "false" : "true");
    }
  }
  std::vector<yom::RawBytes> want = internal::ComposeProjection(db, decoded, *s.Select);
  std::vector<yom::RawBytes> got = internal::ComposeProjection(db, lazy, *s.Select);
  for (size_t i = 0; i < want.size(); ++i) {
    if (!(got[i] == want[i])) {
      return "column " + std::to_string(i) + ": lazy " + got[i].String() + ", decoded " +
             want[i].String();
    }
  }
  return "";
}

}  // namespace y42::query::engine::testing

#endif  // Y42_QUERY_ENGINE_INTERNAL_ROW_TESTUTIL_H_
