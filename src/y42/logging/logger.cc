#include "y42/logging/logger.h"

namespace y42::logging {
namespace {

class DiscardLogger final : public Logger {
 public:
  void DoError(base::FmtArgs) const override {}
  void DoErrorDepth(int, base::FmtArgs) const override {}
  void DoErrorf(std::string_view, base::FmtArgs) const override {}
  void DoFatal(base::FmtArgs) const override {}
  void DoFatalDepth(int, base::FmtArgs) const override {}
  void DoFatalf(std::string_view, base::FmtArgs) const override {}
  void DoFlushLog() const override {}
  void DoInfo(base::FmtArgs) const override {}
  void DoInfoDepth(int, base::FmtArgs) const override {}
  void DoInfoStack(bool) const override {}
  void DoInfof(std::string_view, base::FmtArgs) const override {}
  void DoPanic(base::FmtArgs) const override {}
  void DoPanicDepth(int, base::FmtArgs) const override {}
  void DoPanicf(std::string_view, base::FmtArgs) const override {}
  bool DoV(int) const override { return false; }
  bool DoVDepth(int, int) const override { return false; }
  std::shared_ptr<const InfoLog> DoVI(int) const override { return Discard(); }
  std::shared_ptr<const InfoLog> DoVIDepth(int, int) const override { return Discard(); }
};

}  // namespace

const std::shared_ptr<const Logger>& Discard() {
  // Never destroyed: loggers are used until the process ends.
  static const auto* discard = new std::shared_ptr<const Logger>(std::make_shared<DiscardLogger>());
  return *discard;
}

}  // namespace y42::logging
