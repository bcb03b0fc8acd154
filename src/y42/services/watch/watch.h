// The watch schema: a position in a change stream (ResumeMarker), the
// request that starts a glob watch, the record of one change with its state
// constants, and the error for a marker that cannot be used. Init registers
// them. The GlobWatcher interface is in glob_watcher.h.
//
//   watch::Change c;
//   c.Name = "root,c1/row";
//   c.State = watch::StateExists;
//   c.Value = yom::RawBytesOf(store_change);
//   c.Continued = true;   // more changes of the same batch follow
#ifndef Y42_SERVICES_WATCH_WATCH_H_
#define Y42_SERVICES_WATCH_WATCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "y42/ydl/record.h"
#include "y42/yerror/yerror_fwd.h"
#include "y42/yom/raw_bytes.h"

namespace y42::services::watch {

// Opaque to clients; only the issuing service reads it. Empty is the zero
// marker; "now" asks for changes from the present on.
// Held as a byte vector, the form a named []byte takes.
class ResumeMarker : public std::vector<uint8_t> {
 public:
  using std::vector<uint8_t>::vector;
  ResumeMarker() = default;
  explicit ResumeMarker(std::string_view s) : std::vector<uint8_t>(s.begin(), s.end()) {}
  std::string String() const { return std::string(begin(), end()); }
  YDL_NAMED(ResumeMarker, "yx/y42/services/watch.ResumeMarker", std::vector<uint8_t>)
};

struct GlobRequest {
  std::string Pattern;
  ::y42::services::watch::ResumeMarker ResumeMarker;
  YDL_RECORD(GlobRequest, "yx/y42/services/watch.GlobRequest", Pattern, ResumeMarker)
};

inline constexpr int32_t StateExists = 0;
inline constexpr int32_t StateDeleted = 1;

// One change. In a batch every change but the last has Continued true and
// an empty marker.
struct Change {
  std::string Name;
  int32_t State = 0;  // StateExists or StateDeleted; not checked here
  yom::RawBytes Value;
  ::y42::services::watch::ResumeMarker ResumeMarker;
  bool Continued = false;
  YDL_RECORD(Change, "yx/y42/services/watch.Change", Name, State, Value, ResumeMarker, Continued)
};

// Parameter: the marker's text.
extern const yerror::ErrorDef<std::string> ErrUnknownResumeMarker;

// Registers the error, then the three types, then builds the GlobWatcher
// table (its tag is a typed value); idempotent.
void Init();

}  // namespace y42::services::watch

#endif  // Y42_SERVICES_WATCH_WATCH_H_
