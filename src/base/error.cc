/*
 * Makes plain text errors and, on first use, the process-wide ones.
 */
#include "base/error.h"

namespace base {
namespace {

class TextError final : public ErrorObject {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  const std::string text_;
};

}  // namespace

Error NewError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

const Error& SingletonError::operator()() const {
  const Error* err = err_.load(std::memory_order_acquire);
  if (err != nullptr) return *err;
  auto* made = new Error(NewError(text_));
  // Racing threads may each make an error, but one pointer is installed. A failed exchange loads
  // the winner into err, so callers share one identity.
  if (err_.compare_exchange_strong(err, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *err;
}

}  // namespace base
