// The boundary between the query engine and the rows it reads and deletes.
// Users of the engine implement Database, Table and KeyValueStream; the
// engine describes the key and index ranges a scan may be narrowed to.
//
//   class MyDb : public datasource::Database { ... };
//   auto engine = public_::NewQueryEngine(std::make_shared<MyDb>());
//
// Contract of Table::Scan: the stream may leave a row out only when its key
// lies in none of the key ranges (the first IndexRanges), or, for an index
// the source narrows by, when its indexed value lies in none of that field's
// ranges and is not nil, or is nil while NilAllowed is false. Delivering
// more rows is allowed: the engine evaluates the whole WHERE clause on every
// row. Rows come out in the order the stream delivers them.
#ifndef Y42_QUERY_ENGINE_DATASOURCE_DATASOURCE_H_
#define Y42_QUERY_ENGINE_DATASOURCE_DATASOURCE_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/context/context.h"
#include "y42/ydl/kind.h"
#include "y42/yom/raw_bytes.h"

namespace y42::query::engine::datasource {

// A half-open range of strings in byte order: Start inclusive (empty: from
// the lowest string), Limit exclusive (empty: no upper bound). The range of
// exactly v is {v, v + '\0'}.
struct StringFieldRange {
  std::string Start;
  std::string Limit;
  friend bool operator==(const StringFieldRange&, const StringFieldRange&) = default;
};

// Sorted by Start; the lists the engine builds hold disjoint ranges. An
// empty list means that no value satisfies the condition.
using StringFieldRanges = std::vector<StringFieldRange>;

// Sorts a list by Start in byte order.
void SortStringFieldRanges(StringFieldRanges* ranges);

// A secondary index a table offers.
struct Index {
  std::string FieldName;  // a field path as written in a statement, e.g. "v.Name"
  ydl::Kind Kind = ydl::Kind::kString;
};

// The ranges of one field that a scan may be narrowed to.
struct IndexRanges {
  std::string FieldName;  // segment names joined by "."; "k" for the key
  ydl::Kind Kind = ydl::Kind::kString;
  bool NilAllowed = false;
  std::shared_ptr<StringFieldRanges> StringRanges;  // always set by the engine

  // "IndexRanges{FieldName: k, Kind: string, NilAllowed: true, {,}}".
  std::string String() const;
};

class KeyValueStream {
 public:
  virtual ~KeyValueStream() = default;
  // Stages the next row; false when exhausted, failed or cancelled.
  virtual bool Advance() = 0;
  // Stops the stream early.
  virtual void Cancel() = 0;
  // What ended the stream; none when the rows ran out normally.
  virtual base::Error Err() = 0;
  // The staged row, valid after Advance returned true. The references hold
  // until the next Advance or the stream's end (a source reuses its buffers
  // from row to row): a caller that keeps a row copies it.
  using KeyValueRef = std::pair<const std::string&, const yom::RawBytes&>;
  virtual KeyValueRef KeyValue() = 0;

  // Asks, before the first Advance, for the rows' values as the bytes the
  // source holds, undecoded: true when the source gives them so, from then
  // on through EncodedKeyValue instead of KeyValue. The reader then decodes
  // only what it needs, and a value that does not decode (as yom::Decode
  // reads one into raw bytes) ends the stream with that error, as it would
  // have ended the source's. A source that holds decoded values says false.
  virtual bool StageEncoded() { return false; }
  // The staged row, its value the one-shot encoding of one value; valid as
  // KeyValue's references are.
  using EncodedKeyValueRef = std::pair<const std::string&, std::string_view>;
  virtual EncodedKeyValueRef EncodedKeyValue();
};

class Table {
 public:
  virtual ~Table() = default;
  // Deletes the row; true without error when it was deleted.
  virtual base::Result<bool> Delete(const std::string& k) = 0;
  // The secondary indexes the table can narrow a scan by.
  virtual std::vector<Index> GetIndexFields() = 0;
  // The key's ranges first, then one IndexRanges per index, in order.
  virtual base::Result<std::shared_ptr<KeyValueStream>> Scan(
      const std::vector<IndexRanges>& ranges) = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  // The request's context; every error of a statement is made with it.
  virtual context::Ptr GetContext() = 0;
  // The table of that name; writeAccessReq is true for DELETE.
  virtual base::Result<std::shared_ptr<Table>> GetTable(const std::string& name,
                                                        bool writeAccessReq) = 0;
};

}  // namespace y42::query::engine::datasource

#endif  // Y42_QUERY_ENGINE_DATASOURCE_DATASOURCE_H_
