#include "y42/logging/logger.h"

namespace y42::logging {

std::shared_ptr<const InfoLog> DiscardingLogger::DoVI(const Site&, int) const { return Discard(); }
std::shared_ptr<const InfoLog> DiscardingLogger::DoVIDepth(const Site&, int, int) const {
  return Discard();
}

const std::shared_ptr<const Logger>& Discard() {
  // Never destroyed: loggers are used until the process ends.
  static const auto* discard =
      new std::shared_ptr<const Logger>(std::make_shared<DiscardingLogger>());
  return *discard;
}

}  // namespace y42::logging
