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

const Error& EndOfStream() {
  // Never destroyed: callers may compare against it during process exit.
  static const Error* eof = new Error(NewError("EOF"));
  return *eof;
}

}  // namespace base
