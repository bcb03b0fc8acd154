// The one ordered list of module start-up functions. Every module that
// registers errors, types or flags has an idempotent Init; this list calls
// them, each after the modules it uses, so that nothing depends on the order
// of static initialisation across files.
#ifndef X_REF_RUNTIME_INTERNAL_MODULES_H_
#define X_REF_RUNTIME_INTERNAL_MODULES_H_

namespace x::ref::runtime::internal {

// Starts every module once. Safe to call again and from several threads.
void InitModules();

}  // namespace x::ref::runtime::internal

#endif  // X_REF_RUNTIME_INTERNAL_MODULES_H_
