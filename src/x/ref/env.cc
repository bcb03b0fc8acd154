/*
 * Collects namespace roots in one pass over "name=value" texts, which the second function copies
 * from the process environment before handing them to the first.
 */
#include "x/ref/env.h"

#include <unistd.h>

#include <string_view>

namespace x::ref {

std::pair<std::map<std::string, std::string>, std::vector<std::string>> EnvNamespaceRootsOf(
    const std::vector<std::string>& env) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> roots;
  for (const std::string& kv : env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(kv).substr(0, eq);
    std::string value = kv.substr(eq + 1);
    // The match is case-sensitive and by prefix, so "Y42_NAMESPACE_Z" counts and "y42_namespace"
    // does not.
    if (!name.starts_with(kEnvNamespacePrefix) || value.empty()) continue;
    // Copied before the next line moves the value away. A repeated name adds a root each time, but
    // the map keeps its last value.
    roots.push_back(value);
    byName[std::string(name)] = std::move(value);
  }
  return {std::move(byName), std::move(roots)};
}

std::pair<std::map<std::string, std::string>, std::vector<std::string>> EnvNamespaceRoots() {
  std::vector<std::string> env;
  // The array ends with a null pointer, and environ itself may be null.
  for (char** e = ::environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  return EnvNamespaceRootsOf(env);
}

}  // namespace x::ref
