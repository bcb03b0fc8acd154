// Module start-up: the one model, which every module follows.
//
// Each module that registers errors, schema types or flags has an `Init`
// function. Init first calls the Init of every module it uses that has one,
// then registers its own errors (yerror::RegisterAll), types
// (ydl::Register<T>) and flags. So a module's Init starts everything it
// needs, in the order of the dependencies, whoever calls it first: a test of
// one library calls the Inits of the modules it tests and nothing more. Init
// runs its body once, however often and from however many threads it is
// called, always with the same idiom:
//
//   void Init() {
//     static std::once_flag once;
//     std::call_once(once, [] {
//       y42::yerror::Init();                      // what the module uses
//       y42::yerror::RegisterAll({&ErrBadPoint});  // then its own
//       y42::ydl::Register<Point>();
//     });
//   }
//
// InitModules below starts the whole program: it calls the Inits that no
// other Init reaches (the top of each library), so that through them every
// module's Init runs. The runtime library links every library that has an
// Init for that. Nothing depends on the order of static initialisation across
// files: definitions only enter themselves in lists made on first use, which
// the start-up test reads (startup_test.cc: after InitModules every error
// definition and every schema type the program links is registered), so a
// module whose Init nothing reaches fails it by name.
#ifndef X_REF_RUNTIME_INTERNAL_MODULES_H_
#define X_REF_RUNTIME_INTERNAL_MODULES_H_

namespace x::ref::runtime::internal {

// Starts every module once. Safe to call again and from several threads.
void InitModules();

}  // namespace x::ref::runtime::internal

#endif  // X_REF_RUNTIME_INTERNAL_MODULES_H_
