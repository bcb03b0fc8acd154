// Watch streams of a database: the present state of the rows a filter
// selects (when the resume marker is empty), then every committed change of
// them, one committed batch of the change log at a time. Every change of a
// batch but the last carries Continued; the last carries the resume marker
// just after the batch, from which a later watch continues exactly.
//
//   watchBatchSender sender([&](const watch::Change& c) { return stream.Send(c); });
//   return watchWithFilter(*d, ctx, call, sender, marker, *f);   // returns only with an error
//
// A watch runs on the thread that serves its call, with no lock of its own.
// It holds a use of the database (database.h) from start to end, so the
// store stays open under it; destroying the database wakes it and ends it
// with NoExist. It waits on the store's commit signal, the call's context and
// the database's destruction, whichever comes first.
//
// Access: a watch sends only rows the caller may Read. Each collection is
// judged by its permissions (the caller must hold Read there, whatever the
// watch method's own tag), as they stand when the initial state is read, or when a
// logged batch is read (one snapshot per batch, each collection decoded
// once per batch). A refused collection, and a logged change of a
// collection destroyed since, are skipped without a word.
#ifndef X_REF_SERVICES_TIDESTORE_SERVER_WATCH_H_
#define X_REF_SERVICES_TIDESTORE_SERVER_WATCH_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "x/ref/services/tidestore/server/filter/filter.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/model.h"
#include "y42/services/watch/watch.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::server {

class database;

// Gives each batch its Continued flags and closing marker by holding back
// one change: the last of a batch is known only when the batch ends.
class watchBatchSender {
 public:
  using SendFn = std::function<base::Error(const y42::services::watch::Change&)>;
  explicit watchBatchSender(SendFn send) : send_(std::move(send)) {}

  // Sends the staged change as continued, then stages this one. A failed
  // send is returned and nothing new is staged.
  base::Error addChange(std::string name, int32_t state, y42::yom::RawBytes value);
  // Sends the staged change as the last of its batch, with the marker.
  // Nothing staged: nothing sent. A failed send keeps the change staged.
  base::Error finishBatch(const std::string& marker);

 private:
  const SendFn send_;
  std::optional<y42::services::watch::Change> staged_;
};

// The watch: the initial phase (marker "" sends the present state, "now"
// starts at the end of the log, any other marker is used as given), then the
// log. Returns only with the error that ended it: the context's, NoExist
// (database absent or destroyed), Aborted (store closed), a send's, or
// UnknownResumeMarker.
base::Error watchWithFilter(database& d, const y42::context::Ptr& ctx,
                            const y42::rpc::ServerCall& call, watchBatchSender& sender,
                            const std::string& resumeMarker,
                            const filter::CollectionRowFilter& filter);

// A context whose watches call fn once their starting point is fixed:
// the position after which every commit will be delivered (with an empty
// marker, the snapshot whose state is sent). fn runs on the watch's thread
// before anything is sent, so a caller can wait for it without waiting on
// its own stream. A watch that fails earlier never calls it.
y42::context::Ptr WithWatchStartedFunc(const y42::context::Ptr& ctx, std::function<void()> fn);

namespace internal {
// Test hook: runs when a watch has found the log read out and is about to
// wait. Set only while no watch runs.
extern std::function<void()> watchBeforeWaitForTest;
}  // namespace internal

}  // namespace x::ref::services::tidestore::server

#endif  // X_REF_SERVICES_TIDESTORE_SERVER_WATCH_H_
