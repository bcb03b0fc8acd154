// What the process environment says about the namespace: every variable
// named "Y42_NAMESPACE", or with a longer name beginning with it, gives one
// namespace root.
//
//   auto [byName, roots] = x::ref::EnvNamespaceRoots();
//
// Reads the environment and keeps no state.
#ifndef X_REF_ENV_H_
#define X_REF_ENV_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace x::ref {

inline constexpr char kEnvNamespacePrefix[] = "Y42_NAMESPACE";
inline constexpr char kEnvCredentials[] = "Y42_CREDENTIALS";
inline constexpr char kEnvI18nCatalogue[] = "Y42_I18N_CATALOGUE";

// The roots of the environment: a map from variable name to value, and the
// values in environment order (repetitions kept). Variables with an empty
// value are left out; a value keeps everything after the first "=".
std::pair<std::map<std::string, std::string>, std::vector<std::string>> EnvNamespaceRoots();

// As EnvNamespaceRoots, over "name=value" texts in place of the process
// environment; a text without "=" is skipped.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> EnvNamespaceRootsOf(
    const std::vector<std::string>& env);

}  // namespace x::ref

#endif  // X_REF_ENV_H_
