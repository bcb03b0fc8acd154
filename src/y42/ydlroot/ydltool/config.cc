/*
 * Registers the configuration enums and records with the schema layer, once per process however
 * often Init is called, and derives the types of the collections they use up front.
 * ydl::NativeInit runs ahead of the registrations.
 */
#include "y42/ydlroot/ydltool/config.h"

#include <mutex>

#include "y42/ydl/native.h"

namespace y42::ydlroot::ydltool {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ydl::NativeInit();
    ydl::Register<GenLanguage>();
    ydl::Register<GenKind>();
    ydl::Register<GenZeroMode>();
    ydl::Register<GenZero>();
    ydl::Register<GenImport>();
    ydl::Register<GenType>();
    ydl::Register<PrimaryConfig>();
    ydl::Register<JavaConfig>();
    ydl::Register<WebConfig>();
    ydl::Register<MobileConfig>();
    ydl::Register<Config>();
    (void)ydl::TypeOf<std::vector<GenImport>>();
    (void)ydl::TypeOf<std::map<std::string, GenType>>();
    (void)ydl::TypeOf<std::map<std::string, std::string>>();
    (void)ydl::TypeOf<std::set<GenLanguage>>();
  });
}

}  // namespace y42::ydlroot::ydltool
