// Start-up reaches every module: this test binary links every object of
// every library (src/CMakeLists.txt), so the definitions below are all those
// the program has, and InitModules must have registered each one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "x/ref/runtime/internal/modules.h"
#include "y42/i18n/catalogue.h"
#include "y42/ydl/native.h"
#include "y42/ydl/reflect.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal {
namespace {

namespace yerror = ::y42::yerror;
namespace ydl = ::y42::ydl;

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "\n  " + n;
  return out;
}

TEST(StartupTest, EveryLinkedErrorHasItsEnglishFormat) {
  InitModules();
  std::vector<const yerror::ErrorDefBase*> defs = yerror::internal::LinkedErrorDefs();
  // Far more than the runtime's own calls reach: the whole libraries are in.
  ASSERT_GT(defs.size(), 200u);
  std::vector<std::string> missing;
  for (const yerror::ErrorDefBase* d : defs) {
    std::shared_ptr<const std::string> format = y42::i18n::Cat().LookupFormat("en-US", d->ID);
    if (format == nullptr) {
      missing.push_back(d->ID);
    } else if (*format != d->EnglishFormat) {
      missing.push_back(d->ID + ": has \"" + *format + "\", defined as \"" + d->EnglishFormat +
                        "\"");
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size()
                               << " error definitions lack their English format after "
                                  "InitModules (is the module's Init reached?):"
                               << Join(missing);
}

TEST(StartupTest, EveryDefinedTypeIsRegistered) {
  InitModules();
  std::vector<const ydl::ReflectType*> types = ydl::DefinedTypes();
  ASSERT_GT(types.size(), 100u);
  std::vector<std::string> missing;
  for (const ydl::ReflectType* rt : types) {
    // A decoder meeting the schema name makes the native type; the wire
    // error record instead travels through the error binding.
    const ydl::ReflectInfo* info = rt->schema_name.empty()
                                       ? ydl::ReflectInfoFromType(rt)
                                       : ydl::ReflectInfoFromName(rt->schema_name);
    base::Result<const ydl::NativeInfo*> error_binding = ydl::NativeInfoForError();
    const bool is_bound_error = error_binding.ok() && (*error_binding)->WireType == rt;
    if (!is_bound_error && (info == nullptr || info->Type != rt)) {
      missing.push_back(std::string(rt->declared_name) + " (" + std::string(rt->schema_name) + ")");
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size()
                               << " defined types are not registered after InitModules (is the "
                                  "module's Init reached, and does it register them?):"
                               << Join(missing);
}

}  // namespace
}  // namespace x::ref::runtime::internal
