// The schema of the configuration that the schema language's code generators
// read for a module: the target languages, and per language how wire types
// map to that language's own types. Here it is only registered, so values of
// it can be encoded and decoded like any other.
#ifndef Y42_YDLROOT_YDLTOOL_CONFIG_H_
#define Y42_YDLROOT_YDLTOOL_CONFIG_H_

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/ydl/record.h"

namespace y42::ydlroot::ydltool {

// A target language: the primary one, Java, a browser scripting language, a
// mobile application language.
YDL_ENUM(GenLanguage, "ydltool.GenLanguage", Primary, Java, Web, Mobile);
// The kind of a target-language type. Written out as YDL_ENUM would make it
// because one label, "String", is also the name of the enum's String()
// method: its constant is String_ (the label stays "String").
class GenKind {
 public:
  enum Label : int64_t { Struct, Bool, Number, String_, Array, Slice, Map, Pointer, Iface };
  static constexpr int kYDLForm = ::y42::ydl::internal::kFormEnum;
  static constexpr std::string_view kYDLName = "ydltool.GenKind";
  static constexpr std::string_view kTypeName = "ydltool.GenKind";
  static constexpr std::string_view kYDLLabels[] = {"Struct", "Bool", "Number",  "String", "Array",
                                                    "Slice",  "Map",  "Pointer", "Iface"};
  constexpr GenKind() = default;
  constexpr GenKind(Label l) : value_(l) {}  // NOLINT: implicit, as the labels
  constexpr operator Label() const { return value_; }
  // The label's index, -1 after a failed Set.
  constexpr int64_t Index() const { return value_; }
  std::string String() const { return ::y42::ydl::internal::EnumLabel(kYDLLabels, value_); }
  ::base::Error Set(std::string_view label) {
    int64_t i = ::y42::ydl::internal::EnumIndex(kYDLLabels, label);
    value_ = static_cast<Label>(i);
    if (i < 0) return ::y42::ydl::internal::UnknownLabel(label, kTypeName);
    return ::base::Error();
  }
  bool YDLIsZero() const { return value_ == 0; }
  ::base::Error YDLWrite(::y42::ydl::Encoder& enc) const {
    return enc.WriteValueString(::y42::ydl::TypeOf<GenKind>(), String());
  }
  ::base::Error YDLRead(::y42::ydl::Decoder& dec) {
    return ::y42::ydl::internal::ReadWhole(dec, this, ::y42::ydl::TypeOf<GenKind>());
  }

 private:
  Label value_ = static_cast<Label>(0);
};
// The mode of a GenZero.
YDL_ENUM(GenZeroMode, "ydltool.GenZeroMode", Unknown, Canonical, Unique);

// How a target-language type's zero value is described.
struct GenZero {
  GenZeroMode Mode;
  std::string IsZero;
  YDL_RECORD(GenZero, "ydltool.GenZero", Mode, IsZero)
};

struct GenImport {
  std::string Path;
  std::string Name;
  YDL_RECORD(GenImport, "ydltool.GenImport", Path, Name)
};

// The primary-language type that stands for a wire type.
struct GenType {
  GenKind Kind;
  std::string Type;  // the type expression
  GenZero Zero;
  std::string ToNative;    // names of the conversion functions
  std::string FromNative;  //
  std::vector<GenImport> Imports;
  YDL_RECORD(GenType, "ydltool.GenType", Kind, Type, Zero, ToNative, FromNative, Imports)
};

// The keys of every map below are wire type names.
struct PrimaryConfig {
  std::map<std::string, GenType> WireToNativeTypes;
  YDL_RECORD(PrimaryConfig, "ydltool.PrimaryConfig", WireToNativeTypes)
};

struct JavaConfig {
  std::map<std::string, std::string> WireToNativeTypes;
  std::map<std::string, std::string> WireTypeRenames;
  YDL_RECORD(JavaConfig, "ydltool.JavaConfig", WireToNativeTypes, WireTypeRenames)
};

// No fields: always zero.
struct WebConfig {
  YDL_RECORD(WebConfig, "ydltool.WebConfig")
};

struct MobileConfig {
  std::map<std::string, std::string> WireToNativeTypes;
  YDL_RECORD(MobileConfig, "ydltool.MobileConfig", WireToNativeTypes)
};

struct Config {
  std::set<GenLanguage> GenLanguages;
  PrimaryConfig Primary;
  JavaConfig Java;
  WebConfig Web;
  MobileConfig Mobile;
  YDL_RECORD(Config, "ydltool.Config", GenLanguages, Primary, Java, Web, Mobile)
};

// Registers the enums and records; idempotent and safe to call from any
// thread.
void Init();

}  // namespace y42::ydlroot::ydltool

#endif  // Y42_YDLROOT_YDLTOOL_CONFIG_H_
