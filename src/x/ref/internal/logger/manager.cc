#include "x/ref/internal/logger/manager.h"

#include "y42/context/context.h"

namespace x::ref::internal::logger {
namespace {

class placeholderManager final : public ManageLog {
 public:
  base::Error ConfigureFromFlags() const override { return {}; }
  std::map<std::string, std::string> ExplicitlySetFlags() const override { return {}; }
  std::string LogDir() const override { return ""; }
  LogStats Stats() const override { return {}; }
};

const std::shared_ptr<const ManageLog>& Placeholder() {
  static const auto* const p =
      new std::shared_ptr<const ManageLog>(std::make_shared<placeholderManager>());
  return *p;
}

}  // namespace

std::shared_ptr<const ManageLog> Manager(
    const std::shared_ptr<const y42::logging::Logger>& logger) {
  // A chain of contexts each holding the next ends at a logger that is not a
  // context; walk it without recursion.
  std::shared_ptr<const y42::logging::Logger> l = logger;
  while (l != nullptr) {
    if (auto m = std::dynamic_pointer_cast<const ManageLog>(l)) return m;
    auto ctx = std::dynamic_pointer_cast<const y42::context::T>(l);
    if (ctx == nullptr) break;
    l = ctx->LoggerImplementation();
  }
  return Placeholder();
}

}  // namespace x::ref::internal::logger
