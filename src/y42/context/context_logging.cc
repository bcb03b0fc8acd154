// Logging through a context: every operation forwards to the node's logger
// and, for informational, error and verbosity operations, to its context
// logger, with the call site and depth it was given (see logger.h).
#include <string>

#include "y42/context/context.h"

namespace y42::context {
namespace {

// The info logger that VI and VIDepth return.
class VILogger final : public logging::InfoLog {
 public:
  // Takes a strong reference to the context, so the node stays alive for as long as the returned
  // info logger is held, even when the caller has dropped its own Ptr.
  VILogger(Ptr ctx, std::shared_ptr<const logging::InfoLog> logger,
           std::shared_ptr<const ContextLogger> ctx_logger)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), ctx_logger_(std::move(ctx_logger)) {}

  void DoInfo(const logging::Site& site, base::FmtArgs args) const override {
    DoInfoDepth(site, 0, args);
  }
  // The other informational operations, DoInfo and DoInfof, end here with depth 0. Each target is
  // tested on its own, so a line goes to both loggers, to one or to neither, depending on which of
  // them accepted the level.
  void DoInfoDepth(const logging::Site& site, int depth, base::FmtArgs args) const override {
    if (logger_) logger_->DoInfoDepth(site, depth, args);
    if (ctx_logger_) ctx_logger_->InfoDepth(ctx_, site, depth, args);
  }
  void DoInfoStack(const logging::Site& site, bool all) const override {
    if (logger_) logger_->DoInfoStack(site, all);
    if (ctx_logger_) ctx_logger_->InfoStack(ctx_, all);
  }
  void DoInfof(const logging::Site& site, std::string_view format,
               base::FmtArgs args) const override {
    // The format is applied once and the result travels on as a single operand, so a percent sign
    // in the finished text is not read as a verb again: "%d%%" with 5 arrives as "5%".
    std::string text = base::SprintfArgs(format, args);
    DoInfoDepth(site, 0, base::MakeFmtArgs(text));
  }

 private:
  // All constant after construction.
  const Ptr ctx_;
  const std::shared_ptr<const logging::InfoLog> logger_;
  const std::shared_ptr<const ContextLogger> ctx_logger_;  // may be null
};

}  // namespace

void T::DoError(const logging::Site& site, base::FmtArgs args) const {
  DoErrorDepth(site, 0, args);
}

// ContextLogger has no error operation, so an error reaches it as an informational line with the
// same site, depth and operands.
void T::DoErrorDepth(const logging::Site& site, int depth, base::FmtArgs args) const {
  logger_->DoErrorDepth(site, depth, args);
  // weak_from_this().lock() yields a null Ptr for a node that no shared_ptr owns, where
  // shared_from_this() would throw.
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), site, depth, args);
}

void T::DoErrorf(const logging::Site& site, std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  DoErrorDepth(site, 0, base::MakeFmtArgs(text));
}

// The fatal and panic operations go to the node's logger alone. Whether they return is up to that
// logger, since nothing here ends the process.
void T::DoFatal(const logging::Site& site, base::FmtArgs args) const {
  logger_->DoFatalDepth(site, 0, args);
}

void T::DoFatalDepth(const logging::Site& site, int depth, base::FmtArgs args) const {
  logger_->DoFatalDepth(site, depth, args);
}

void T::DoFatalf(const logging::Site& site, std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  logger_->DoFatalDepth(site, 0, base::MakeFmtArgs(text));
}

void T::DoFlushLog() const { logger_->DoFlushLog(); }

void T::DoInfo(const logging::Site& site, base::FmtArgs args) const { DoInfoDepth(site, 0, args); }

void T::DoInfoDepth(const logging::Site& site, int depth, base::FmtArgs args) const {
  logger_->DoInfoDepth(site, depth, args);
  if (ctx_logger_) ctx_logger_->InfoDepth(weak_from_this().lock(), site, depth, args);
}

void T::DoInfoStack(const logging::Site& site, bool all) const {
  logger_->DoInfoStack(site, all);
  // InfoStack takes no call site, so the site is passed to the node's logger only.
  if (ctx_logger_) ctx_logger_->InfoStack(weak_from_this().lock(), all);
}

void T::DoInfof(const logging::Site& site, std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  DoInfoDepth(site, 0, base::MakeFmtArgs(text));
}

void T::DoPanic(const logging::Site& site, base::FmtArgs args) const {
  logger_->DoPanicDepth(site, 0, args);
}

void T::DoPanicDepth(const logging::Site& site, int depth, base::FmtArgs args) const {
  logger_->DoPanicDepth(site, depth, args);
}

void T::DoPanicf(const logging::Site& site, std::string_view format, base::FmtArgs args) const {
  std::string text = base::SprintfArgs(format, args);
  logger_->DoPanicDepth(site, 0, base::MakeFmtArgs(text));
}

bool T::DoV(const logging::Site& site, int level) const { return DoVDepth(site, 0, level); }

// The context logger is asked only after the node's logger has said no, so a recording context
// logger sees no VDepth call when the first answer is yes.
bool T::DoVDepth(const logging::Site& site, int depth, int level) const {
  if (logger_->DoVDepth(site, depth, level)) return true;
  return ctx_logger_ && ctx_logger_->VDepth(weak_from_this().lock(), site, depth, level);
}

std::shared_ptr<const logging::InfoLog> T::DoVI(const logging::Site& site, int level) const {
  return DoVIDepth(site, 0, level);
}

// Unlike DoVDepth, this asks both loggers whatever the first one answers, because each result
// decides separately where later lines go. The returned object is never null, even when neither
// logger accepts the level, so callers can log through it without a test.
std::shared_ptr<const logging::InfoLog> T::DoVIDepth(const logging::Site& site, int depth,
                                                     int level) const {
  Ptr self = weak_from_this().lock();
  auto l = logger_->DoVIDepth(site, depth, level);
  // A null result means that the context logger declined the level or that none is installed;
  // VILogger then skips it.
  auto c = ctx_logger_ ? ctx_logger_->VIDepth(self, site, depth, level) : nullptr;
  // The context is moved only here, after VIDepth has read it on the line before.
  return std::make_shared<VILogger>(std::move(self), std::move(l), std::move(c));
}

}  // namespace y42::context
