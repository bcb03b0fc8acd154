// The one way the framework ends the process on its own account (a stop that
// no waiter receives, a forced stop, misuse of the root API). A host that
// embeds the library (the native bridge) replaces the hook, so that the
// library never ends a program that did not ask for it.
//
//   y42::SetExitHook([](int code) { ReportToHost(code); std::_Exit(code); });
//   y42::Exit(1);   // runs the hook; never returns
//
// The default hook flushes nothing and calls std::_Exit. A hook must not
// return; if it does, Exit ends the process with std::_Exit anyway.
#ifndef Y42_EXIT_H_
#define Y42_EXIT_H_

#include <functional>

namespace y42 {

using ExitHook = std::function<void(int code)>;

// Replaces the process's exit hook; an empty hook restores the default.
// Returns the hook it replaced (the default as an empty function). Safe from
// any thread.
ExitHook SetExitHook(ExitHook hook);

// Ends the process with the given status through the current hook.
[[noreturn]] void Exit(int code);

}  // namespace y42

#endif  // Y42_EXIT_H_
