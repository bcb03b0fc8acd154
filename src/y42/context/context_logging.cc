// Logging through a context: every operation forwards to the node's logger
// and, for informational, error and verbosity operations, to its context
// logger. Each forwards depth + 1 from its own Do* frame, so the line names
// the code that called the context's public operation (see logger.h).
#include <string>

#include "y42/context/context.h"

namespace y42::context {
namespace {

// The info logger that VI and VIDepth return.
class VILogger final : public logging::InfoLog {
 public:
  VILogger(Ptr ctx, std::shared_ptr<const logging::InfoLog> logger,
           std::shared_ptr<const ContextLogger> ctx_logger)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), ctx_logger_(std::move(ctx_logger)) {}

  [[gnu::noinline]] void DoInfo(base::FmtArgs args) const override {
    if (logger_) logger_->DoInfoDepth(1, args);
    if (ctx_logger_) ctx_logger_->InfoDepth(ctx_, 1, args);
  }
  [[gnu::noinline]] void DoInfoDepth(int depth, base::FmtArgs args) const override {
    if (logger_) logger_->DoInfoDepth(depth + 1, args);
    if (ctx_logger_) ctx_logger_->InfoDepth(ctx_, depth + 1, args);
  }
  [[gnu::noinline]] void DoInfoStack(bool all) const override {
    if (logger_) logger_->DoInfoStack(all);
    if (ctx_logger_) ctx_logger_->InfoStack(ctx_, all);
  }
  [[gnu::noinline]] void DoInfof(std::string_view format, base::FmtArgs args) const override {
    std::string text = base::SprintfArgs(format, args);
    auto a = base::MakeFmtArgs(text);
    if (logger_) logger_->DoInfoDepth(1, a);
    if (ctx_logger_) ctx_logger_->InfoDepth(ctx_, 1, a);
  }

 private:
  // All constant after construction.
  const Ptr ctx_;
  const std::shared_ptr<const logging::InfoLog> logger_;
  const std::shared_ptr<const ContextLogger> ctx_logger_;  // may be null
};

}  // namespace

void T::DoError(base::FmtArgs args) const {
  logger_->DoErrorDepth(1, args);
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), 1, args);
}

void T::DoErrorDepth(int depth, base::FmtArgs args) const {
  logger_->DoErrorDepth(depth + 1, args);
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), depth + 1, args);
}

void T::DoErrorf(std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  auto a = base::MakeFmtArgs(text);
  logger_->DoErrorDepth(1, a);
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), 1, a);
}

void T::DoFatal(base::FmtArgs args) const { logger_->DoFatalDepth(1, args); }

void T::DoFatalDepth(int depth, base::FmtArgs args) const {
  logger_->DoFatalDepth(depth + 1, args);
}

void T::DoFatalf(std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  logger_->DoFatalDepth(1, base::MakeFmtArgs(text));
}

void T::DoFlushLog() const { logger_->DoFlushLog(); }

void T::DoInfo(base::FmtArgs args) const {
  logger_->DoInfoDepth(1, args);
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), 1, args);
}

void T::DoInfoDepth(int depth, base::FmtArgs args) const {
  logger_->DoInfoDepth(depth + 1, args);
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), depth + 1, args);
}

void T::DoInfoStack(bool all) const {
  logger_->DoInfoStack(all);
  if (ctx_logger_) ctx_logger_->InfoStack(weak_from_this().lock(), all);
}

void T::DoInfof(std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  auto a = base::MakeFmtArgs(text);
  logger_->DoInfoDepth(1, a);
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), 1, a);
}

void T::DoPanic(base::FmtArgs args) const { logger_->DoPanicDepth(1, args); }

void T::DoPanicDepth(int depth, base::FmtArgs args) const {
  logger_->DoPanicDepth(depth + 1, args);
}

void T::DoPanicf(std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  logger_->DoPanicDepth(1, base::MakeFmtArgs(text));
}

bool T::DoV(int level) const {
  if (logger_->DoVDepth(1, level)) return true;
  return ctx_logger_ && ctx_logger_->VDepth(weak_from_this().lock(), 1, level);
}

bool T::DoVDepth(int depth, int level) const {
  if (logger_->DoVDepth(depth + 1, level)) return true;
  return ctx_logger_ && ctx_logger_->VDepth(weak_from_this().lock(), depth + 1, level);
}

std::shared_ptr<const logging::InfoLog> T::DoVI(int level) const {
  Ptr self = weak_from_this().lock();
  auto l = logger_->DoVIDepth(1, level);
  auto c = ctx_logger_ ? ctx_logger_->VIDepth(self, 1, level) : nullptr;
  return std::make_shared<VILogger>(std::move(self), std::move(l), std::move(c));
}

std::shared_ptr<const logging::InfoLog> T::DoVIDepth(int depth, int level) const {
  Ptr self = weak_from_this().lock();
  auto l = logger_->DoVIDepth(depth + 1, level);
  auto c = ctx_logger_ ? ctx_logger_->VIDepth(self, depth + 1, level) : nullptr;
  return std::make_shared<VILogger>(std::move(self), std::move(l), std::move(c));
}

}  // namespace y42::context
