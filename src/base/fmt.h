// Printf-style formatting of the project's values: the one implementation of
// the verbs that messages, log lines and error texts are written with. Other
// text (no verbs to honour exactly) can use libfmt.
//
//   std::string s = base::Sprintf("%s: %d items, %v", name, n, list);   // "a: 3 items, [x y]"
//   std::string t = base::Sprint("a", 1, 2, "b");                       // "a1 2b"
//   base::Error err = base::Errorf("bad key %q", key);
//
// Verbs: %v (default form), %+v, %d %b %o %O %x %X %c %q %U (integers),
// %e %E %f %F %g %G %b %x %X (floats), %s %q %x %X (text and byte lists),
// %t (bools), %T (type name), %p (address), %% (a percent sign); width,
// precision, "*" (width or precision from an int operand), "[n]" operand
// indexes and the flags "+ - # 0 space". %#v is %v. Mistakes show up in the
// text: "%!d(string=hi)", "%!v(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)",
// "%!(BADWIDTH)", "%!(BADPREC)", "%!d(BADINDEX)".
//
// Default forms (%v): text as is; integers in decimal (uint8_t too: bytes
// are numbers, a `char` is a character); floats with the fewest digits that
// read back exactly (float digits for a float), in exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1e-05", "100000",
// "0.5"), and "+Inf", "-Inf", "NaN"; complex numbers (std::complex of float
// or double) as "(1+2i)", each part in the float form of its precision and
// the imaginary part always signed ("(1-2i)", "(NaN+Infi)"), the float verbs,
// width and precision applying to each part in turn; bools true/false;
// base::Error by its text; lists (vector, array, span, deque, set...) as
// "[a b]"; maps as "map[k:v k2:v2]" in key order; pairs and tuples as
// "{a b}"; std::optional, raw and smart pointers print their pointee, not an
// address, and "<nil>" under any verb when absent (%p prints the address,
// "0x..."); a pointer to a type with no text form prints its address. Byte lists (uint8_t, char,
// std::byte elements) print as text under %s, %q, %x, %X. No value at all
// (an empty base::Error or base::Any, nullptr) is "<nil>" under %v and %T
// and a mistake under other verbs ("%!s(<nil>)").
//
// Extension points for a type of your own, checked in this order:
//   - `void FormatValue(base::FormatState& f, const T& v)` in T's namespace
//     (found by argument-dependent lookup): full control of every verb;
//   - a method `base::FmtArg AsFmtArg() const` for a type that stands for
//     another value (base::Any): every verb, %T included, sees that value;
//   - a method `std::string String() const` (or `std::string Message() const`,
//     as error objects have): used for %v %s %q %x %X; other verbs report a
//     mistake, as for text.
// A type with no form at all fails to compile. Besides, a method
// `const std::string& FmtTypeName() const` gives each value its own %T name,
// for a C++ type that stands for values of many types (FmtTableValue).
//
// Code that keeps its types' operations in tables already (base::Any's
// table form, ydl's descriptors) formats their values as FmtTableValue
// operands: one shared table function formats them all, and no type has
// formatting code of its own compiled for it.
//
// Type names (%T): bool, int, int8 ... int64, uint, uint8 ... uint64,
// float32, float64, complex64, complex128, string, char, error, "[]T" for
// lists, "[N]T" for fixed arrays, "map[K]V", "*T" for pointers and
// optionals; a type may specialise base::TypeNameOf<T> (a static
// `std::string Name()`) or declare `static constexpr std::string_view
// kTypeName`; the demangled C++ name otherwise.
#ifndef BASE_FMT_H_
#define BASE_FMT_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

class FormatState;
class FmtArg;

// A list of operands of any type, as virtual functions take them.
using FmtArgs = std::span<const FmtArg>;

// Specialise with `static std::string Name()` to give a type its %T name.
template <typename T>
struct TypeNameOf {};

template <typename T>
const std::string& TypeName();

namespace fmt_internal {

// Operand traits reported by an operand at run time.
inline constexpr int kTraitString = 1;  // text: Sprint puts no blank next to it
inline constexpr int kTraitError = 2;   // a non-empty error (%w in Errorf)
inline constexpr int kTraitNil = 4;     // no value at all (empty Error or Any, nullptr)

// What FmtArg knows about the operand it refers to.
struct ArgVTable {
  void (*format)(FormatState& f, const void* p);
  const std::string& (*type_name)(const void* p);
  int (*traits)(const void* p);
  // Integers only (nullptr otherwise): the value, for "*" widths.
  bool (*to_int)(const void* p, int64_t* out);
  // Pointer-like operands only (nullptr otherwise): the address, for %p.
  uintptr_t (*address)(const void* p);
};

std::string Demangle(const char* mangled);

template <typename T>
inline constexpr bool kAlwaysFalse = false;

template <typename T, template <typename...> class Tmpl>
struct IsSpecialization : std::false_type {};
template <template <typename...> class Tmpl, typename... A>
struct IsSpecialization<Tmpl<A...>, Tmpl> : std::true_type {};
template <typename T, template <typename...> class Tmpl>
inline constexpr bool kIsSpecialization = IsSpecialization<T, Tmpl>::value;

// std::complex of the two float widths that have a text form, told by its
// shape (a float or double value_type, real() and imag()), so that this
// header needs no <complex>.
template <typename T>
concept ComplexShape = requires(const T& v) {
  typename T::value_type;
  { v.real() } -> std::same_as<typename T::value_type>;
  { v.imag() } -> std::same_as<typename T::value_type>;
};
template <typename T>
consteval bool IsComplex() {
  if constexpr (ComplexShape<T>) {
    return std::is_same_v<typename T::value_type, float> ||
           std::is_same_v<typename T::value_type, double>;
  } else {
    return false;
  }
}
template <typename T>
inline constexpr bool kIsComplex = IsComplex<T>();

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsStdSpan : std::false_type {};
template <typename T, std::size_t N>
struct IsStdSpan<std::span<T, N>> : std::true_type {};

template <typename T>
concept HasFormatValue = requires(FormatState& f, const T& v) {
  FormatValue(f, v);
};
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasMessage = requires(const T& v) {
  { v.Message() } -> std::convertible_to<std::string>;
};
template <typename T>
concept HasAsFmtArg = requires(const T& v) {
  { v.AsFmtArg() } -> std::same_as<FmtArg>;
};
template <typename T>
concept HasFmtTypeName = requires(const T& v) {
  { v.FmtTypeName() } -> std::same_as<const std::string&>;
};
template <typename T>
concept HasKTypeName = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept HasTypeNameOf = requires {
  { TypeNameOf<T>::Name() } -> std::convertible_to<std::string>;
};

template <typename T>
inline constexpr bool kIsCharArray =
    std::is_array_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <typename T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> || kIsCharArray<T>;

template <typename T>
inline constexpr bool kIsByte =
    std::is_same_v<T, unsigned char> || std::is_same_v<T, char> || std::is_same_v<T, std::byte>;

template <typename T>
inline constexpr bool kIsSmartPtr =
    kIsSpecialization<T, std::shared_ptr> || kIsSpecialization<T, std::unique_ptr>;

// Lists: anything std::begin and std::end walk (containers, spans, arrays).
template <typename T>
concept IsList = requires(const T& v) {
  std::begin(v) != std::end(v);
  *std::begin(v);
};
template <typename T>
using ListElem = std::remove_cvref_t<decltype(*std::begin(std::declval<const T&>()))>;
// Lists whose elements lie side by side, with a size.
template <typename T>
concept IsContiguous = requires(const T& v) {
  std::data(v);
  std::size(v);
};

template <typename T>
concept IsMapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&IsList<T>;

// Sorts map entries (pointers to them) by key, for FormatMap (fmt.cc).
void SortEntries(std::vector<const void*>& entries, bool (*less)(const void*, const void*));

template <typename T>
consteval bool Formattable();

template <typename Tuple, std::size_t... I>
consteval bool TupleFormattable(std::index_sequence<I...>) {
  return (Formattable<std::remove_cv_t<std::tuple_element_t<I, Tuple>>>() && ...);
}
template <typename V, std::size_t... I>
consteval bool VariantFormattable(std::index_sequence<I...>) {
  return (Formattable<std::remove_cv_t<std::variant_alternative_t<I, V>>>() && ...);
}

// Whether T has a text form; mirrors the choices of FormatOperand below.
template <typename T>
consteval bool Formattable() {
  if constexpr (HasFormatValue<T> || std::is_arithmetic_v<T> || std::is_enum_v<T> || kIsText<T> ||
                std::is_same_v<T, Error> || HasString<T> || HasMessage<T> || HasAsFmtArg<T> ||
                std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, FmtArg> ||
                std::is_pointer_v<T> || kIsComplex<T>) {
    return true;
  } else if constexpr (kIsSpecialization<T, std::optional>) {
    return Formattable<std::remove_cv_t<typename T::value_type>>();
  } else if constexpr (kIsSmartPtr<T>) {
    return true;
  } else if constexpr (kIsSpecialization<T, std::pair> || kIsSpecialization<T, std::tuple>) {
    return TupleFormattable<T>(std::make_index_sequence<std::tuple_size_v<T>>());
  } else if constexpr (kIsSpecialization<T, std::variant>) {
    return VariantFormattable<T>(std::make_index_sequence<std::variant_size_v<T>>());
  } else if constexpr (IsMapLike<T>) {
    return Formattable<std::remove_cv_t<typename T::key_type>>() &&
           Formattable<std::remove_cv_t<typename T::mapped_type>>();
  } else if constexpr (IsList<T>) {
    return Formattable<ListElem<T>>();
  } else {
    return false;
  }
}

template <typename T>
std::string ComputeTypeName();

// Primitive forms, in fmt.cc.
void FormatBool(FormatState& f, bool v);
void FormatChar(FormatState& f, char c);
void FormatInt(FormatState& f, uint64_t bits, bool is_signed);
void FormatFloat(FormatState& f, double v, int bits);
// bits is the width of each part: 32 or 64.
void FormatComplex(FormatState& f, double re, double im, int bits);
void FormatText(FormatState& f, std::string_view s);
void FormatStringer(FormatState& f, const std::string& s);
void FormatErrorValue(FormatState& f, const Error& err);
void FormatBytes(FormatState& f, std::string_view bytes);
void FormatAbsent(FormatState& f);
void FormatAddress(FormatState& f, uintptr_t address);
bool IsBytesVerb(const FormatState& f);

template <typename T>
void FormatOperand(FormatState& f, const T& v);

template <typename T>
concept NotFmtArg = !std::is_same_v<std::remove_cv_t<T>, FmtArg>;

}  // namespace fmt_internal

// A non-owning, type-erased reference to one operand: two words, no heap
// object. Built implicitly from any formattable value; the value must outlive
// the FmtArg, so make them for a call (Sprintf's operands, MakeFmtArgs in a
// call's argument list) and do not keep them.
class FmtArg {
 public:
  template <fmt_internal::NotFmtArg T>
  FmtArg(const T& v) noexcept  // NOLINT: implicit by design
      : ptr_(std::addressof(v)), vt_(&kVTable<std::remove_cv_t<T>>) {}

  // The operand's %T name.
  const std::string& type_name() const { return vt_->type_name(ptr_); }
  // True for text operands (Sprint puts no blank next to them).
  bool is_string() const { return (vt_->traits(ptr_) & fmt_internal::kTraitString) != 0; }

 private:
  friend class FormatState;
  friend struct FmtAccess;

  template <typename T>
  static void FormatFn(FormatState& f, const void* p) {
    fmt_internal::FormatOperand<T>(f, *static_cast<const T*>(p));
  }
  template <typename T>
  static const std::string& TypeNameFn(const void* p);
  template <typename T>
  static int TraitsFn(const void* p);
  template <typename T>
  static bool ToIntFn(const void* p, int64_t* out) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (std::is_signed_v<T>) {
      *out = static_cast<int64_t>(v);
      return true;
    } else {
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = static_cast<int64_t>(v);
      return true;
    }
  }
  template <typename T>
  static uintptr_t AddressFn(const void* p);
  template <typename T>
  static constexpr fmt_internal::ArgVTable MakeVTable();

  template <typename T>
  static constexpr fmt_internal::ArgVTable kVTable = MakeVTable<T>();

  const void* ptr_;
  const fmt_internal::ArgVTable* vt_;
};

// How the values of a type kept in a table format: format writes the value
// at p (as FormatValue would) and type_name gives its %T name; both get the
// table's data.
struct FmtTable {
  void (*format)(FormatState& f, const void* data, const void* p);
  const std::string& (*type_name)(const void* data, const void* p);
  const void* data;
};

// One such value, as an operand: FmtArg(FmtTableValue{&table, &value}). It
// refers to both; they must outlive it.
struct FmtTableValue {
  const FmtTable* table;
  const void* value;

  const std::string& FmtTypeName() const { return table->type_name(table->data, value); }
  friend void FormatValue(FormatState& f, const FmtTableValue& v) {
    v.table->format(f, v.table->data, v.value);
  }
};

// Operands as an array that converts to FmtArgs. The array refers to the
// operands: use it within the full expression that holds them.
template <typename... Args>
std::array<FmtArg, sizeof...(Args)> MakeFmtArgs(const Args&... args) {
  return {FmtArg(args)...};
}

// The state of one verb while an operand is formatted: what FormatValue
// implementations read (verb, flags, width, precision) and write to.
class FormatState {
 public:
  FormatState(const FormatState&) = delete;
  FormatState& operator=(const FormatState&) = delete;

  // The verb: 'v', 'd', 's', 'q'... ('v' for Sprint and Sprintln).
  char32_t verb() const { return verb_; }
  // Flags. plus() and sharp() are also true for %+v and %#v.
  bool plus() const { return plus_ || plus_v_; }
  bool minus() const { return minus_; }
  bool sharp() const { return sharp_ || sharp_v_; }
  bool space() const { return space_; }
  bool zero() const { return zero_; }
  bool has_width() const { return wid_present_; }
  int width() const { return wid_present_ ? wid_ : 0; }
  bool has_precision() const { return prec_present_; }
  int precision() const { return prec_present_ ? prec_ : 0; }

  // Appends text as is.
  void Write(std::string_view s) { out_->append(s); }
  // Formats a nested value (a field, an element) with the current verb and
  // flags, as lists format their elements.
  template <typename T>
  void WriteDefault(const T& v) {
    PrintNested(FmtArg(v));
  }
  // Writes the mistake "%!<verb>(<type>=<value>)" for the value being
  // formatted, for a verb the type does not take.
  void WriteBadVerb();

 private:
  friend struct FmtAccess;
  friend std::string SprintfArgs(std::string_view format, FmtArgs args);
  friend std::string SprintArgs(FmtArgs args);
  friend std::string SprintlnArgs(FmtArgs args);
  friend Error ErrorfArgs(std::string_view format, FmtArgs args);

  explicit FormatState(std::string* out) : out_(out) {}
  void PrintNested(const FmtArg& arg);

  std::string* out_;
  const FmtArg* arg_ = nullptr;  // the operand being formatted, for bad verbs
  int depth_ = 0;                // 0 for an operand, more inside lists and the like
  char32_t verb_ = 'v';
  int wid_ = 0;
  int prec_ = 0;
  bool wid_present_ = false;
  bool prec_present_ = false;
  bool plus_ = false;
  bool minus_ = false;
  bool sharp_ = false;
  bool space_ = false;
  bool zero_ = false;
  bool plus_v_ = false;    // %+v
  bool sharp_v_ = false;   // %#v
  bool errorf_ = false;    // inside Errorf: %w takes errors
  bool erroring_ = false;  // writing a bad-verb mistake
};

// printf-style formatting of operands given as FmtArgs.
std::string SprintfArgs(std::string_view format, FmtArgs args);
// Operands in default form, a blank between two neighbours when neither is text.
std::string SprintArgs(FmtArgs args);
// Operands in default form separated by blanks, then a newline.
std::string SprintlnArgs(FmtArgs args);
// A plain error whose text is SprintfArgs(format, args); %w formats an error
// operand like %v.
Error ErrorfArgs(std::string_view format, FmtArgs args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, MakeFmtArgs(args...));
}
template <typename... Args>
std::string Sprint(const Args&... args) {
  return SprintArgs(MakeFmtArgs(args...));
}
template <typename... Args>
std::string Sprintln(const Args&... args) {
  return SprintlnArgs(MakeFmtArgs(args...));
}
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfArgs(format, MakeFmtArgs(args...));
}

// %q of a text: double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, \x..
// for other control characters and for bytes that are not valid UTF-8, \u....
// and \U........ for other non-printable characters.
std::string Quote(std::string_view s);
// As Quote, but every non-ASCII character is escaped too (%+q).
std::string QuoteToASCII(std::string_view s);
// Whether a character is printable: a letter, mark, number, punctuation or
// symbol, or the ASCII space.
bool IsPrint(char32_t c);

// The text %T prints for T.
template <typename T>
const std::string& TypeName() {
  // Computed once per type; never destroyed, so usable during exit.
  static const std::string* const name =
      new std::string(fmt_internal::ComputeTypeName<std::remove_cvref_t<T>>());
  return *name;
}

// ---------------------------------------------------------------------------
// Implementation details.

template <>
struct TypeNameOf<bool> {
  static std::string Name() { return "bool"; }
};
template <>
struct TypeNameOf<char> {
  static std::string Name() { return "char"; }
};
template <>
struct TypeNameOf<signed char> {
  static std::string Name() { return "int8"; }
};
template <>
struct TypeNameOf<short> {
  static std::string Name() { return "int16"; }
};
template <>
struct TypeNameOf<int> {
  static std::string Name() { return "int"; }
};
template <>
struct TypeNameOf<long> {
  static std::string Name() { return "int64"; }
};
template <>
struct TypeNameOf<long long> {
  static std::string Name() { return "int64"; }
};
template <>
struct TypeNameOf<unsigned char> {
  static std::string Name() { return "uint8"; }
};
template <>
struct TypeNameOf<unsigned short> {
  static std::string Name() { return "uint16"; }
};
template <>
struct TypeNameOf<unsigned> {
  static std::string Name() { return "uint"; }
};
template <>
struct TypeNameOf<unsigned long> {
  static std::string Name() { return "uint64"; }
};
template <>
struct TypeNameOf<unsigned long long> {
  static std::string Name() { return "uint64"; }
};
template <>
struct TypeNameOf<char16_t> {
  static std::string Name() { return "uint16"; }
};
template <>
struct TypeNameOf<char32_t> {
  static std::string Name() { return "int32"; }
};
template <>
struct TypeNameOf<float> {
  static std::string Name() { return "float32"; }
};
template <>
struct TypeNameOf<double> {
  static std::string Name() { return "float64"; }
};
template <>
struct TypeNameOf<long double> {
  static std::string Name() { return "float64"; }
};
template <>
struct TypeNameOf<std::byte> {
  static std::string Name() { return "uint8"; }
};
template <>
struct TypeNameOf<std::string> {
  static std::string Name() { return "string"; }
};
template <>
struct TypeNameOf<std::string_view> {
  static std::string Name() { return "string"; }
};
template <>
struct TypeNameOf<const char*> {
  static std::string Name() { return "string"; }
};
template <>
struct TypeNameOf<char*> {
  static std::string Name() { return "string"; }
};
template <>
struct TypeNameOf<Error> {
  static std::string Name() { return "error"; }
};
template <>
struct TypeNameOf<std::nullptr_t> {
  static std::string Name() { return "<nil>"; }
};
template <typename T, typename A>
struct TypeNameOf<std::vector<T, A>> {
  static std::string Name() { return "[]" + TypeName<T>(); }
};
template <typename T, std::size_t N>
struct TypeNameOf<std::span<T, N>> {
  static std::string Name() { return "[]" + TypeName<T>(); }
};
template <typename T, std::size_t N>
struct TypeNameOf<std::array<T, N>> {
  static std::string Name() { return "[" + std::to_string(N) + "]" + TypeName<T>(); }
};
template <typename T, std::size_t N>
struct TypeNameOf<T[N]> {
  static std::string Name() {
    if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
      return "string";  // a string literal
    } else {
      return "[" + std::to_string(N) + "]" + TypeName<T>();
    }
  }
};
template <typename T>
struct TypeNameOf<T*> {
  static std::string Name() { return "*" + TypeName<T>(); }
};
template <typename T>
struct TypeNameOf<std::shared_ptr<T>> {
  static std::string Name() { return "*" + TypeName<T>(); }
};
template <typename T, typename D>
struct TypeNameOf<std::unique_ptr<T, D>> {
  static std::string Name() { return "*" + TypeName<T>(); }
};
template <typename T>
struct TypeNameOf<std::optional<T>> {
  static std::string Name() { return "*" + TypeName<T>(); }
};

namespace fmt_internal {

template <typename T>
std::string ComputeTypeName() {
  if constexpr (HasTypeNameOf<T>) {
    return TypeNameOf<T>::Name();
  } else if constexpr (kIsComplex<T>) {
    return sizeof(typename T::value_type) == 4 ? "complex64" : "complex128";
  } else if constexpr (HasKTypeName<T>) {
    return std::string(std::string_view(T::kTypeName));
  } else if constexpr (IsMapLike<T>) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsList<T> && !kIsText<T> && !HasString<T>) {
    return "[]" + TypeName<ListElem<T>>();
  } else {
    return Demangle(typeid(T).name());
  }
}

template <typename T>
void FormatList(FormatState& f, const T& list) {
  using E = ListElem<T>;
  if constexpr (kIsByte<E>) {
    if (IsBytesVerb(f)) {
      if constexpr (IsContiguous<T>) {
        FormatBytes(
            f, std::string_view(reinterpret_cast<const char*>(std::data(list)), std::size(list)));
      } else {
        std::string bytes;
        for (const auto& b : list) bytes.push_back(static_cast<char>(b));
        FormatBytes(f, bytes);
      }
      return;
    }
  }
  f.Write("[");
  bool first = true;
  for (const auto& e : list) {
    if (!first) f.Write(" ");
    first = false;
    f.WriteDefault(e);
  }
  f.Write("]");
}

template <typename T>
void FormatMap(FormatState& f, const T& map) {
  using Entry = ListElem<T>;
  std::vector<const void*> entries;
  for (const auto& e : map) entries.push_back(std::addressof(e));
  using K = typename T::key_type;
  if constexpr (requires(const K& a, const K& b) {
                  { a < b } -> std::convertible_to<bool>;
                }) {
    SortEntries(entries, [](const void* a, const void* b) {
      return static_cast<const Entry*>(a)->first < static_cast<const Entry*>(b)->first;
    });
  }
  f.Write("map[");
  bool first = true;
  for (const void* p : entries) {
    const Entry* e = static_cast<const Entry*>(p);
    if (!first) f.Write(" ");
    first = false;
    f.WriteDefault(e->first);
    f.Write(":");
    f.WriteDefault(e->second);
  }
  f.Write("]");
}

template <typename T, std::size_t... I>
void FormatTuple(FormatState& f, const T& t, std::index_sequence<I...>) {
  f.Write("{");
  ((f.Write(I == 0 ? "" : " "), f.WriteDefault(std::get<I>(t))), ...);
  f.Write("}");
}

template <typename T>
void FormatOperand(FormatState& f, const T& v) {
  if constexpr (HasFormatValue<T>) {
    FormatValue(f, v);
  } else if constexpr (HasAsFmtArg<T>) {
    f.WriteDefault(v.AsFmtArg());
  } else if constexpr (std::is_same_v<T, bool>) {
    FormatBool(f, v);
  } else if constexpr (std::is_same_v<T, char>) {
    FormatChar(f, v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      FormatInt(f, static_cast<uint64_t>(static_cast<int64_t>(v)), true);
    } else {
      FormatInt(f, static_cast<uint64_t>(v), false);
    }
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>) {
      FormatInt(f, static_cast<uint64_t>(static_cast<int64_t>(v)), true);
    } else {
      FormatInt(f, static_cast<uint64_t>(v), false);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    FormatFloat(f, v, 32);
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatFloat(f, static_cast<double>(v), 64);
  } else if constexpr (kIsComplex<T>) {
    FormatComplex(f, v.real(), v.imag(), sizeof(typename T::value_type) == 4 ? 32 : 64);
  } else if constexpr (kIsCharArray<T>) {
    FormatText(f, std::string_view(v, strnlen(v, std::extent_v<T>)));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v == nullptr) {
      FormatAbsent(f);
    } else {
      FormatText(f, v);
    }
  } else if constexpr (kIsText<T>) {
    FormatText(f, v);
  } else if constexpr (std::is_base_of_v<std::string, T>) {
    // Named string types (a blessing pattern, a tag) print as their text.
    FormatText(f, std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    FormatErrorValue(f, v);
  } else if constexpr (HasString<T>) {
    FormatStringer(f, v.String());
  } else if constexpr (HasMessage<T>) {
    FormatStringer(f, v.Message());
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    FormatAbsent(f);
  } else if constexpr (kIsSpecialization<T, std::optional>) {
    if (v.has_value()) {
      f.WriteDefault(*v);
    } else {
      FormatAbsent(f);
    }
  } else if constexpr (std::is_pointer_v<T> || kIsSmartPtr<T>) {
    const auto* p = std::to_address(v);
    using P = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    if constexpr (!std::is_void_v<P> && !std::is_function_v<P> && Formattable<P>()) {
      if (p == nullptr) {
        FormatAbsent(f);
      } else {
        f.WriteDefault(*p);
      }
    } else {
      FormatAddress(f, reinterpret_cast<uintptr_t>(p));
    }
  } else if constexpr (kIsSpecialization<T, std::pair> || kIsSpecialization<T, std::tuple>) {
    FormatTuple(f, v, std::make_index_sequence<std::tuple_size_v<T>>());
  } else if constexpr (kIsSpecialization<T, std::variant>) {
    if (v.valueless_by_exception()) {
      FormatAbsent(f);
    } else {
      std::visit([&f](const auto& alt) { f.WriteDefault(alt); }, v);
    }
  } else if constexpr (IsMapLike<T>) {
    FormatMap(f, v);
  } else if constexpr (IsList<T>) {
    FormatList(f, v);
  } else {
    static_assert(kAlwaysFalse<T>,
                  "base::Sprintf: this type has no text form; give it a method "
                  "`std::string String() const` or define "
                  "`void FormatValue(base::FormatState&, const T&)` in its namespace");
  }
}

}  // namespace fmt_internal

template <typename T>
const std::string& FmtArg::TypeNameFn(const void* p) {
  if constexpr (fmt_internal::HasFmtTypeName<T>) {
    return static_cast<const T*>(p)->FmtTypeName();
  } else if constexpr (fmt_internal::HasAsFmtArg<T> && !fmt_internal::HasTypeNameOf<T>) {
    return static_cast<const T*>(p)->AsFmtArg().type_name();
  } else if constexpr (std::is_same_v<T, Error>) {
    static const std::string* const nil = new std::string("<nil>");
    return static_cast<const Error*>(p)->ok() ? *nil : TypeName<Error>();
  } else {
    return TypeName<T>();
  }
}

template <typename T>
int FmtArg::TraitsFn(const void* p) {
  if constexpr (fmt_internal::HasAsFmtArg<T>) {
    const FmtArg inner = static_cast<const T*>(p)->AsFmtArg();
    return inner.vt_->traits(inner.ptr_);
  } else if constexpr (std::is_same_v<T, Error>) {
    return static_cast<const Error*>(p)->ok() ? fmt_internal::kTraitNil : fmt_internal::kTraitError;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return fmt_internal::kTraitNil;
  } else if constexpr (fmt_internal::kIsText<T>) {
    return fmt_internal::kTraitString;
  } else {
    return 0;
  }
}

template <typename T>
uintptr_t FmtArg::AddressFn(const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_pointer_v<T> || fmt_internal::kIsSmartPtr<T>) {
    return reinterpret_cast<uintptr_t>(std::to_address(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return 0;
  } else {
    // Contiguous lists: the address of the first element.
    return reinterpret_cast<uintptr_t>(std::data(v));
  }
}

template <typename T>
constexpr fmt_internal::ArgVTable FmtArg::MakeVTable() {
  static_assert(fmt_internal::Formattable<T>(),
                "base::Sprintf: this type has no text form; give it a method "
                "`std::string String() const` or define "
                "`void FormatValue(base::FormatState&, const T&)` in its namespace");
  fmt_internal::ArgVTable vt{&FormatFn<T>, &TypeNameFn<T>, &TraitsFn<T>, nullptr, nullptr};
  if constexpr (fmt_internal::HasFormatValue<T> || fmt_internal::HasAsFmtArg<T>) {
    // The type decides.
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    vt.to_int = &ToIntFn<T>;
  } else if constexpr ((std::is_pointer_v<T> && !fmt_internal::kIsText<T>) ||
                       fmt_internal::kIsSmartPtr<T>) {
    vt.address = &AddressFn<T>;
  } else if constexpr (fmt_internal::kIsSpecialization<T, std::vector>) {
    if constexpr (!std::is_same_v<typename T::value_type, bool>) vt.address = &AddressFn<T>;
  } else if constexpr (fmt_internal::IsStdSpan<T>::value) {
    vt.address = &AddressFn<T>;
  }
  return vt;
}

}  // namespace base

#endif  // BASE_FMT_H_
