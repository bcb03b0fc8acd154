// The management side of a logger: its log directory, its output statistics
// and its configuration from the logging flags. The process logger implements
// ManageLog; Manager finds it behind a request context, and gives a
// placeholder for any other logger.
//
//   auto m = logger::Manager(ctx);   // ctx logs into the process logger
//   if (m->LogDir() == TempDir()) ...
#ifndef X_REF_INTERNAL_LOGGER_MANAGER_H_
#define X_REF_INTERNAL_LOGGER_MANAGER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "y42/logging/logger.h"

namespace x::ref::internal::logger {

// Lines and bytes written at one severity.
struct OutputStats {
  int64_t Lines = 0;
  int64_t Bytes = 0;

  friend bool operator==(const OutputStats&, const OutputStats&) = default;
};

// The statistics a manager reports: INFO, then ERROR (warnings are not
// reported).
struct LogStats {
  OutputStats Info;
  OutputStats Error;

  friend bool operator==(const LogStats&, const LogStats&) = default;
};

// Operations in slot order. Loggers are shared as const objects, so these are
// const too; an implementation synchronises its own configuration.
class ManageLog {
 public:
  virtual ~ManageLog() = default;

  virtual base::Error ConfigureFromFlags() const = 0;
  // Flag name to value text, for the logging flags set on the command line.
  virtual std::map<std::string, std::string> ExplicitlySetFlags() const = 0;
  virtual std::string LogDir() const = 0;
  virtual LogStats Stats() const = 0;
};

// The manager of `logger`: the logger itself when it implements ManageLog;
// for a request context, the manager of the logger the context holds; else a
// placeholder whose LogDir is empty, whose Stats are zero, whose
// ConfigureFromFlags does nothing and succeeds and whose ExplicitlySetFlags
// is empty. Never null.
std::shared_ptr<const ManageLog> Manager(const std::shared_ptr<const y42::logging::Logger>& logger);

}  // namespace x::ref::internal::logger

#endif  // X_REF_INTERNAL_LOGGER_MANAGER_H_
