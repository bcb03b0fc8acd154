/*
 * Keeps the process-wide choice of log back end behind a mutex and implements two of them, one
 * passing entries to syslog and one storing them in memory. Callers receive a shared_ptr copy, so
 * they write without holding the registry's lock, and a replaced service lives until its last
 * holder lets go. A null entry in the registry stands for the default.
 */
#include "platform/log_service.h"

#include <syslog.h>

#include <utility>

namespace platform {

namespace {

class SyslogService : public LogService {
 public:
  int write(int32_t priority, const char* tag, const char* text) override {
    // The text is an operand, never the format: entries are outside data.
    syslog(LOG_USER | Level(priority), "%s: %s", tag != nullptr ? tag : "",
           text != nullptr ? text : "");
    // syslog reports no result, so there is no failure to pass on.
    return 0;
  }

 private:
  static int Level(int32_t priority) {
    switch (priority) {
      case 4:
        return LOG_INFO;
      case 5:
        return LOG_WARNING;
      case 6:
        return LOG_ERR;
      default:
        return priority < 4 ? LOG_DEBUG : LOG_CRIT;
    }
  }
};

struct Registry {
  base::Mutex mu;
  std::shared_ptr<LogService> current GUARDED_BY(mu);
};

// Created once, never destroyed: loggers write until the process ends.
Registry& TheRegistry() {
  static Registry* const r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<LogService> DefaultLogService() {
  // The heap-allocated pointer is never deleted, so the default service stays usable during static
  // destruction.
  static const std::shared_ptr<LogService>* const service =
      new std::shared_ptr<LogService>(std::make_shared<SyslogService>());
  return *service;
}

std::shared_ptr<LogService> GetLogService() {
  Registry& r = TheRegistry();
  {
    base::MutexLock lock(r.mu);
    if (r.current != nullptr) return r.current;
  }
  return DefaultLogService();
}

void SetLogService(std::shared_ptr<LogService> service) {
  Registry& r = TheRegistry();
  base::MutexLock lock(r.mu);
  r.current = std::move(service);
}

int RecordingLogService::write(int32_t priority, const char* tag, const char* text) {
  // The strings are copied before locking, which keeps that work out of the critical section.
  Entry e{priority, tag != nullptr ? tag : "", text != nullptr ? text : ""};
  base::MutexLock lock(mu_);
  entries_.push_back(std::move(e));
  return 0;
}

std::vector<RecordingLogService::Entry> RecordingLogService::Entries() const {
  base::MutexLock lock(mu_);
  return entries_;
}

void RecordingLogService::Clear() {
  base::MutexLock lock(mu_);
  entries_.clear();
}

}  // namespace platform
