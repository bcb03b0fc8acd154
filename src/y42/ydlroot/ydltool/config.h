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
// The kind of a target-language type. The label "String" would take the name
// of the enum's String() method, so its constant is String_.
YDL_ENUM_LABELS(GenKind, "ydltool.GenKind", (Struct, "Struct"), (Bool, "Bool"), (Number, "Number"),
                (String_, "String"), (Array, "Array"), (Slice, "Slice"), (Map, "Map"),
                (Pointer, "Pointer"), (Iface, "Iface"));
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
