// The begin and end lines of a syncgroup or blob operation: the first when
// the operation starts, the second on every return, both with the same
// arguments and at the same verbosity.
//
//   opLog log(ctx, 2, "sync: GetBlob: begin br %v", "sync: GetBlob: end br %v", br);
#ifndef X_REF_SERVICES_TIDESTORE_YSYNC_OP_LOG_H_
#define X_REF_SERVICES_TIDESTORE_YSYNC_OP_LOG_H_

#include <tuple>

#include "y42/context/context.h"

namespace x::ref::services::tidestore::ysync {

template <typename... Args>
class opLog {
 public:
  // The arguments are kept by reference: they must outlive the log.
  opLog(const y42::context::Ptr& ctx, int level, const char* begin, const char* end,
        const Args&... args)
      : ctx_(ctx), level_(level), end_(end), args_(args...) {
    ctx_->VI(level_)->Infof(begin, args...);
  }
  ~opLog() {
    std::apply([this](const Args&... a) { ctx_->VI(level_)->Infof(end_, a...); }, args_);
  }
  opLog(const opLog&) = delete;
  opLog& operator=(const opLog&) = delete;

 private:
  const y42::context::Ptr& ctx_;
  const int level_;
  const char* const end_;
  const std::tuple<const Args&...> args_;
};

// The end line alone, at verbosity 2, for an operation whose begin line
// says more than its end line:
//
//   endLog end(ctx, "sync: CreateSyncgroup: end: %s", sgId);
template <typename... Args>
class endLog {
 public:
  // The arguments are kept by reference: they must outlive the log.
  endLog(const y42::context::Ptr& ctx, const char* format, const Args&... args)
      : ctx_(ctx), format_(format), args_(args...) {}
  ~endLog() {
    std::apply([this](const Args&... a) { ctx_->VI(2)->Infof(format_, a...); }, args_);
  }
  endLog(const endLog&) = delete;
  endLog& operator=(const endLog&) = delete;

 private:
  const y42::context::Ptr& ctx_;
  const char* const format_;
  const std::tuple<const Args&...> args_;
};

}  // namespace x::ref::services::tidestore::ysync

#endif  // X_REF_SERVICES_TIDESTORE_YSYNC_OP_LOG_H_
