// The process-wide tree of named statistics. Every module exports its
// figures into it by name; the statistics service reads them one by name
// (Value), many by glob pattern (Glob), and removes them (Delete).
//
//   auto requests = stats::NewInteger("rpc/server/requests");
//   requests->Incr(1);
//   base::Result<stats::StatsValue> v = stats::Value("rpc/server/requests");
//   for (stats::GlobIterator it = stats::Glob("rpc", "...", base::Time(), true);
//        it.Advance();) {
//     Show(it.Value().Key, it.Value().Value);
//   }
//
// Names are sequences of elements separated by "/"; empty elements are
// dropped, so "a/b", "/a/b" and "a//b/" name the same node, and "" and "/"
// name the root. Elements compare byte by byte; there is no escaping.
//
// A node holds a statistic object or none (then it only groups its
// children). Objects are shared between the tree and the module that made
// them: removing a node does not stop its owner from using the object.
//
// Locks. One reader/writer lock (the tree lock) guards the structure of the
// whole tree: lookups and whole glob walks take it shared; constructors,
// Delete and the parts of a map statistic that add or remove nodes take it
// exclusively. Each object guards its own state with a lock of its own.
// Lock order: the tree lock before an object's lock, never after. A glob
// holds the tree lock while it reads objects, so no object operation may
// wait for the tree lock while holding its own lock. Updates of an existing
// statistic never touch the tree lock.
#ifndef X_REF_LIB_STATS_STATS_H_
#define X_REF_LIB_STATS_STATS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "x/ref/lib/stats/stats_value.h"

namespace x::ref::lib::stats {

// Everything stored in the tree.
class StatsObject {
 public:
  virtual ~StatsObject() = default;
  // The time of the object's last change; the zero time when it never
  // changed.
  virtual base::Time LastUpdate() const = 0;
  // The object's current value.
  virtual StatsValue Value() const = 0;
};

// One glob result: the node's name relative to the glob's root, and its
// value (absent when values were not asked for or the node holds no object).
struct KeyValue {
  std::string Key;
  StatsValue Value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// The results of a glob: a finished snapshot that holds no lock and no
// reference into the tree.
//
//   for (auto it = Glob(...); it.Advance();) Use(it.Value());
//   if (base::Error err = it.Err(); err) ...
class GlobIterator {
 public:
  GlobIterator() = default;

  // Moves to the next record; false when none remains.
  bool Advance();
  // The record of the last successful Advance.
  const KeyValue& Value() const { return next_; }
  // The error of the glob (it then has no results), or none.
  base::Error Err() const { return err_; }

 private:
  friend GlobIterator Glob(std::string_view root, std::string_view pattern,
                           base::Time updated_since, bool include_values);

  std::vector<KeyValue> results_;  // those from pos_ on are not yet delivered
  size_t pos_ = 0;
  KeyValue next_;
  base::Error err_;
};

// The object at the name; yerror::ErrNoExist with the name as given when
// there is no such node or it holds no object.
base::Result<std::shared_ptr<StatsObject>> GetStatsObject(std::string_view name);

// The current value of the object at the name (read after the tree lock is
// released), or GetStatsObject's error.
base::Result<StatsValue> Value(std::string_view name);

// Removes the node and everything below it. The empty name, and a name whose
// parent does not exist, fail with yerror::ErrNoExist; a missing last
// element is success.
base::Error Delete(std::string_view name);

// The nodes below `root` (which must exist) that the glob pattern selects,
// sorted by key. With a zero updated_since every selected node is reported,
// object-less ones included; otherwise only nodes whose object changed at or
// after that time. Values are read during the walk when include_values is
// set. A pattern that does not parse, or a missing root, gives an iterator
// whose Err() tells why.
GlobIterator Glob(std::string_view root, std::string_view pattern, base::Time updated_since,
                  bool include_values);

// The wall clock that statistics stamp their updates with and that values
// on demand time their wait on. Replaceable for tests (null restores the
// system clock); returns the previous clock (null for the system clock).
base::Time TimeNow();
base::Clock* SetClock(base::Clock* clock);

// Module start-up (idempotent): the histogram error, the record hooks.
void Init();

}  // namespace x::ref::lib::stats

#endif  // X_REF_LIB_STATS_STATS_H_
