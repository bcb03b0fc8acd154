// base::Error: the one error type of the project. A cheap, copyable handle to
// an immutable error object; the empty handle means success.
//
//   base::Error err = store->Put(key, value);
//   if (err) return err;
//
// Kinds of error objects derive from ErrorObject: a plain text error
// (NewError), identified errors (y42::yerror::E), and process-wide singletons
// that callers compare by identity (EndOfStream, the context errors).
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace base {

class ErrorObject {
 public:
  virtual ~ErrorObject() = default;
  // The error's text.
  virtual std::string Message() const = 0;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorObject> obj) : obj_(std::move(obj)) {}

  // True when there is no error.
  bool ok() const { return obj_ == nullptr; }
  // True when there is an error, so that `if (err) return err;` reads well.
  explicit operator bool() const { return obj_ != nullptr; }

  // The error's text; "<nil>" for no error, as %v prints it.
  std::string ToString() const { return obj_ ? obj_->Message() : "<nil>"; }

  const std::shared_ptr<const ErrorObject>& object() const { return obj_; }

  // The error object as a T, or nullptr when it is not one.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(obj_.get());
  }

  // Marks a deliberately dropped error.
  void IgnoreError() const {}

  // Identity: two errors are equal when they hold the same object.
  friend bool operator==(const Error& a, const Error& b) { return a.obj_ == b.obj_; }

 private:
  std::shared_ptr<const ErrorObject> obj_;
};

// A plain error that carries only its text.
Error NewError(std::string text);

// A process-wide plain error that callers compare by identity. Declared as
// a constant (constant-initialised, so usable at any time) and read by
// calling it; the error is made on the first call and never destroyed, as
// errors may be returned and compared while the process exits.
//
//   inline const base::SingletonError ErrEmptyStack{"x: empty stack"};
//   ...
//   return ErrEmptyStack();
//   if (err == ErrEmptyStack()) ...
class SingletonError {
 public:
  constexpr explicit SingletonError(const char* text) : text_(text) {}
  SingletonError(const SingletonError&) = delete;
  SingletonError& operator=(const SingletonError&) = delete;

  const Error& operator()() const;

 private:
  const char* const text_;
  mutable std::atomic<const Error*> err_{nullptr};
};

// The process-wide end-of-stream error, text "EOF".
inline const SingletonError EndOfStream{"EOF"};
// A stream that ended inside a unit that was to be read whole (a header, a
// message), text "unexpected EOF".
inline const SingletonError UnexpectedEndOfStream{"unexpected EOF"};

}  // namespace base

#endif  // BASE_ERROR_H_
