// base::Result<T>: a value or an error, in the manner of std::expected.
//
//   base::Result<Type> t = Build();
//   if (!t.ok()) return t.error();
//   Use(*t);
//
// A Result is built from an Error (which must not be empty) or from anything
// convertible to T, so a function returning Result<std::string> may
// `return "x";` and one returning Result<std::shared_ptr<const Base>> may
// `return std::make_shared<Derived>();`.
#ifndef BASE_RESULT_H_
#define BASE_RESULT_H_

#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/fatal.h"

namespace base {

template <typename T>
class Result;

namespace internal {

// What a Result<T> takes as its value: anything convertible to T except an
// Error (which is the other side) and another Result (which is a copy).
template <typename U, typename T>
concept ConvertibleValue =
    std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
    !std::is_same_v<std::remove_cvref_t<U>, Result<T>>;

}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
 public:
  template <internal::ConvertibleValue<T> U = T>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {           // NOLINT: implicit
    if (std::get<1>(v_).ok()) Fatal("base::Result built from an empty error");
  }

  bool ok() const { return v_.index() == 0; }
  // The error; the empty error when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & { return Get(); }
  const T& value() const& { return const_cast<Result*>(this)->Get(); }
  T&& value() && { return std::move(Get()); }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  T& operator*() & { return Get(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(Get()); }
  T* operator->() { return &Get(); }
  const T* operator->() const { return &value(); }

 private:
  T& Get() {
    if (!ok()) Fatal("base::Result: value of an error: " + std::get<1>(v_).ToString());
    return std::get<0>(v_);
  }

  std::variant<T, Error> v_;
};

}  // namespace base

#endif  // BASE_RESULT_H_
