// Stack capture and symbolization.
//
// Capturing is cheap (a walk over the frames with the unwinding rule of each
// return address, read once from the call frame information and cached; no
// symbol lookup), so errors and log lines may capture on every call;
// resolving a code address to its function and object file happens only when
// a stack is shown, and is cached.
//
// Frame counting. `skip` counts frames above the caller of the function that
// calls CaptureStack (or CallerFrame). With
//
//   void Handler() { Fail(); }                       // (a)
//   [[gnu::noinline]] Error Fail() {
//     PCs pcs = CaptureStack(0, 40);                  // pcs[0] is in Handler, at (a)
//     Frame f = CallerFrame(0);                       // the same place, resolved
//     ...
//   }
//
// CaptureStack(0, n) called from Fail starts with the call site in Handler:
// "the first frame is the caller of Fail". CaptureStack(1, n) starts with the
// caller of Handler, and so on. Functions that count frames this way must not
// be inlined: mark them [[gnu::noinline]]. The build keeps frame pointers and
// disables sibling calls so that the counts are exact.
#ifndef BASE_STACK_H_
#define BASE_STACK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Return addresses, innermost first.
using PCs = std::vector<uintptr_t>;

// Up to `max` return addresses of the calling thread, innermost first; the
// first is the call site in the caller of CaptureStack's caller when skip is 0
// (see the header comment). A negative skip counts as 0. Never symbolizes.
PCs CaptureStack(int skip, int max);

// A resolved code address, from the symbol tables of the loaded objects
// (never from debug information, which is slow to read, nor from the
// network). Unknown parts are function "?", file "?", line 0.
struct Frame {
  std::string function;  // demangled, with namespaces, without parameters
  std::string file;      // path of the executable or library holding the code
  int line = 0;          // symbol tables give none: always 0
};

// Resolves a return address captured by CaptureStack to the call instruction
// just before it. Results are cached for the life of the process; safe to call
// from any thread. Never fails: unknown addresses give "?" and line 0.
Frame ResolvePC(uintptr_t pc);

// A function's name in the form of Frame::function, from the signature that
// a compiler gives (std::source_location::function_name): without return
// type, parameters, qualifiers and template argument list ("[with T = int]").
// Empty for an empty signature.
std::string FunctionName(std::string_view signature);

// The frame of the call site `skip` frames up, counted as CaptureStack counts:
// CallerFrame(0) in Fail above is Handler's call of Fail.
Frame CallerFrame(int skip);

// A text dump of the calling thread's stack, starting with the function that
// calls CurrentStackText:
//   thread <tid> [<name>]:
//   <function>
//   \t<file>:<line>
//   ...
std::string CurrentStackText();

// The frames of a captured stack in the form of CurrentStackText, without
// the thread line: resolving them is left until the text is wanted.
std::string StackText(const PCs& pcs);

// A text dump of every thread of the process in the form of
// CurrentStackText, the calling thread first, threads separated by a blank
// line. Other threads are interrupted by a real-time signal (SIGRTMAX - 3,
// handled with SA_RESTART) to record their own stack; a thread that blocks
// that signal, or does not answer within a short wait, is listed with the
// line "\t(no answer)". The wait is bounded, so a dump always ends.
std::string AllStacksText();

namespace internal {
// For tests of the time-out: whether dumps pass over threads that block the
// dump signal without waiting for them (default true).
void SetDumpSkipsBlockedThreads(bool skip);
// For tests of the capture: whether CaptureStack leaves out its fast path
// and asks the general unwinder (default false).
void SetCaptureUsesUnwinderOnly(bool only);
// Whether the calling thread's last CaptureStack was answered by its fast
// path.
bool LastCaptureWalked();
}  // namespace internal

}  // namespace base

#endif  // BASE_STACK_H_
