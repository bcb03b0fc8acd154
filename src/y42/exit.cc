/*
 * Keeps one process-wide exit hook behind a mutex and ends the process through it.
 */
#include "y42/exit.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace y42 {
namespace {

std::mutex& hookMu() {
  static auto* mu = new std::mutex;  // never destroyed: exits may come late
  return *mu;
}

ExitHook& hook() {
  static auto* h = new ExitHook;
  return *h;
}

}  // namespace

ExitHook SetExitHook(ExitHook h) {
  std::lock_guard<std::mutex> lock(hookMu());
  return std::exchange(hook(), std::move(h));
}

void Exit(int code) {
  ExitHook h;
  {
    // Copying the hook lets it run unlocked, so it may itself call SetExitHook.
    std::lock_guard<std::mutex> lock(hookMu());
    h = hook();
  }
  if (h) h(code);
  std::_Exit(code);
}

}  // namespace y42
