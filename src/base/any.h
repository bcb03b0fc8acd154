// base::Any: an owning, copyable, immutable value of any type.
//
//   base::Any a(int64_t{5});
//   if (const int64_t* n = a.Get<int64_t>()) Use(*n);
//   base::Sprintf("%v %T", a, a);   // "5 int64"
//
// Copies share the held value, which never changes. Text (string literals,
// `const char*`, std::string_view) is stored as std::string, so that an Any
// never points into a caller's buffer: Any("x").Is<std::string>() is true.
//
// Two Anys are equal when both are empty, or when they hold values of the
// same type that compare equal with ==; values of a type without == are
// equal only to copies of the same Any.
//
// An Any formats like the value it holds (%v, %q, %T...); an empty Any, like
// a missing value, prints "<nil>". A held type with no text form prints as
// its type name followed by "{...}".
//
// Code that keeps its types' operations in tables already (ydl's native
// descriptors) makes an Any from a table of the held type's operations
// (AnyOps, FromOps): the result behaves as one made from the value itself,
// and each held type then compiles a table of four small functions (and a
// text form shared through FmtTable) rather than a holder class of its own.
#ifndef BASE_ANY_H_
#define BASE_ANY_H_

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/fmt.h"

namespace base {

class Any;

namespace any_internal {

template <typename T>
concept NotAny = !std::is_same_v<std::decay_t<T>, Any>;

// Stands for a held value that has no text form of its own.
template <typename T>
struct Opaque {
  friend void FormatValue(FormatState& f, const Opaque&) {
    f.Write(TypeName<T>());
    f.Write("{...}");
  }
};

}  // namespace any_internal

// The operations of one held type, for Any::FromOps. A constant table.
struct AnyOps {
  const std::type_info& (*type)();
  void* (*clone)(const void* p);  // a new copy, freed by destroy
  void (*destroy)(void* p);
  // Called only with two values of the type; nullptr when the type has no
  // ==, and then values are equal only to copies of the same Any.
  bool (*equal)(const void* a, const void* b);
  // How the value formats, as a FmtTableValue operand.
  FmtTable fmt;
};

class Any {
 public:
  // The empty value.
  Any() = default;

  template <any_internal::NotAny T>
  explicit Any(T&& value)
      : holder_(std::make_shared<const Holder<Stored<T>>>(Stored<T>(std::forward<T>(value)))) {}

  // A copy of *value, of the type ops describes; ops outlives the copies.
  static Any FromOps(const AnyOps& ops, const void* value);

  bool Empty() const { return holder_ == nullptr; }

  template <typename T>
  bool Is() const {
    return holder_ != nullptr && holder_->type == typeid(T);
  }

  // The held value, or nullptr when it is not a T.
  template <typename T>
  const T* Get() const {
    if (!Is<T>()) return nullptr;
    return static_cast<const T*>(holder_->Ptr());
  }

  // The held value's type; typeid(void) when empty.
  std::type_index type() const { return holder_ ? holder_->type : std::type_index(typeid(void)); }

  // The held value's address; nullptr when empty.
  const void* ptr() const { return holder_ ? holder_->Ptr() : nullptr; }

  friend bool operator==(const Any& a, const Any& b) {
    if (a.holder_ == b.holder_) return true;
    if (a.holder_ == nullptr || b.holder_ == nullptr) return false;
    if (a.holder_->type != b.holder_->type) return false;
    return a.holder_->Equal(*b.holder_);
  }

  // Formatting sees the held value.
  FmtArg AsFmtArg() const {
    static constexpr std::nullptr_t kNothing = nullptr;
    return holder_ ? holder_->Arg() : FmtArg(kNothing);
  }

 private:
  template <typename T>
  using Stored =
      std::conditional_t<fmt_internal::kIsText<std::decay_t<T>>, std::string, std::decay_t<T>>;

  struct HolderBase {
    explicit HolderBase(std::type_index t) : type(t) {}
    virtual ~HolderBase() = default;
    virtual const void* Ptr() const = 0;
    virtual FmtArg Arg() const = 0;
    // Called only when both hold the same type (in holders of either kind).
    virtual bool Equal(const HolderBase& other) const = 0;
    const std::type_index type;
  };

  template <typename T>
  struct Holder final : HolderBase {
    template <typename U>
    explicit Holder(U&& v) : HolderBase(typeid(T)), value(std::forward<U>(v)) {}
    const void* Ptr() const override { return &value; }
    FmtArg Arg() const override {
      if constexpr (fmt_internal::Formattable<T>()) {
        return FmtArg(value);
      } else {
        static constexpr any_internal::Opaque<T> kOpaque{};
        return FmtArg(kOpaque);
      }
    }
    bool Equal(const HolderBase& other) const override {
      if constexpr (std::equality_comparable<T>) {
        return value == *static_cast<const T*>(other.Ptr());
      } else {
        return this == &other;
      }
    }
    const T value;
  };
  struct TableHolder;

  std::shared_ptr<const HolderBase> holder_;
};

// The %T of an opaque held value is its own type's name.
template <typename T>
struct TypeNameOf<any_internal::Opaque<T>> {
  static std::string Name() { return TypeName<T>(); }
};

}  // namespace base

#endif  // BASE_ANY_H_
