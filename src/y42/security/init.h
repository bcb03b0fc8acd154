// Start-up of the security module: errors, schema types, caveat kinds and
// the standard validators. Idempotent and thread-safe; every entry point
// that needs the registries expects it to have run.
#ifndef Y42_SECURITY_INIT_H_
#define Y42_SECURITY_INIT_H_

namespace y42::security {

void Init();

namespace internal {
void RegisterStandardValidators();
}  // namespace internal

}  // namespace y42::security

#endif  // Y42_SECURITY_INIT_H_
