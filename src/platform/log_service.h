// The host platform's log service: one call that writes one entry with a
// priority, a tag and a text. The system's leveled logger sends every line
// of its records here. The default back end is syslog; tests install a
// RecordingLogService.
//
// Priorities: 2 verbose, 3 debug, 4 info, 5 warning, 6 error, 7 fatal.
#ifndef PLATFORM_LOG_SERVICE_H_
#define PLATFORM_LOG_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace platform {

class LogService {
 public:
  virtual ~LogService() = default;
  // Writes one entry. tag and text are zero-terminated; a null pointer reads
  // as the empty text. Returns a status that callers may ignore (negative on
  // failure). Safe to call from any thread.
  virtual int write(int32_t priority, const char* tag, const char* text) = 0;
};

// The syslog back end: each entry goes to syslog with facility LOG_USER as
// "tag: text", at the level of its priority (2 and 3 debug, 4 info,
// 5 warning, 6 error, 7 critical; below 2 as debug, above 7 as critical).
std::shared_ptr<LogService> DefaultLogService();

// The service in use: DefaultLogService() unless replaced.
std::shared_ptr<LogService> GetLogService();

// Replaces the service in use; null restores the default.
void SetLogService(std::shared_ptr<LogService> service);

// The same, under the name tests use.
inline void SetLogServiceForTest(std::shared_ptr<LogService> service) {
  SetLogService(std::move(service));
}

// A service that keeps every entry in memory, for tests.
class RecordingLogService : public LogService {
 public:
  struct Entry {
    int32_t priority;
    std::string tag;
    std::string text;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  int write(int32_t priority, const char* tag, const char* text) override EXCLUDES(mu_);

  // A copy of the entries so far, in the order written.
  std::vector<Entry> Entries() const EXCLUDES(mu_);
  void Clear() EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace platform

#endif  // PLATFORM_LOG_SERVICE_H_
