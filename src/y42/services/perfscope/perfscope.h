// The RPC interface through which an authorized caller inspects the running
// process: its command line, its named profiles, a CPU profile recorded on
// request, and the function names behind program counters. Profile data is a
// stream of byte lists that the caller concatenates.
#ifndef Y42_SERVICES_PERFSCOPE_PERFSCOPE_H_
#define Y42_SERVICES_PERFSCOPE_PERFSCOPE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "y42/rpc/interface.h"
#include "y42/security/access/types.h"
#include "y42/ydl/reflect.h"

namespace y42::services::perfscope {

namespace access = security::access;

using Strings = std::vector<std::string>;
using Counters = std::vector<uint64_t>;

// M is applied once per method and X is handed through to it. The arguments after the name are the
// doc text, the access tags, the inputs, the results and the stream. An input is a (type, name)
// pair, and an unnamed result leaves the name empty, as in (Strings, ). In STREAM the first type
// is what the server sends, and void means that the client sends nothing. Every method here is
// tagged access::Debug, a name that resolves through the namespace alias above, so the list must
// be expanded where that alias is visible. A // comment inside the list would swallow the lines
// continued after it.
#define Y42_PERFSCOPE_PERFSCOPE(M, X)                                                              \
  M(X, CmdLine,                                                                                    \
    "// CmdLine returns the command-line arguments of the server, including\n"                     \
    "// the name of the executable.",                                                              \
    (access::Debug), (), ((::y42::services::perfscope::Strings, )), NOSTREAM)                      \
  M(X, Profiles, "// Profiles returns the list of available profiles.", (access::Debug), (),       \
    ((::y42::services::perfscope::Strings, )), NOSTREAM)                                           \
  M(X, Profile,                                                                                    \
    "// Profile streams the requested profile. The debug parameter enables\n"                      \
    "// additional output. Passing debug=0 includes only the hexadecimal\n"                        \
    "// addresses that perfscope needs. Passing debug=1 adds comments translating\n"               \
    "// addresses to function names and line numbers, so that a programmer\n"                      \
    "// can read the profile without tools.",                                                      \
    (access::Debug), ((std::string, name), (int32_t, debug)), (), STREAM(::y42::ydl::Bytes, void)) \
  M(X, CpuProfile,                                                                                 \
    "// CpuProfile enables CPU profiling for the requested duration and\n"                         \
    "// streams the profile data.",                                                                \
    (access::Debug), ((int32_t, seconds)), (), STREAM(::y42::ydl::Bytes, void))                    \
  M(X, Symbol,                                                                                     \
    "// Symbol looks up the program counters and returns their respective\n"                       \
    "// function names.",                                                                          \
    (access::Debug), ((::y42::services::perfscope::Counters, programCounters)),                    \
    ((::y42::services::perfscope::Strings, )), NOSTREAM)
// The list is passed by name here and again to YRPC_DEFINE_INTERFACE in perfscope.cc, so a method
// added to it reaches both. The empty parentheses mean that no other interface is embedded; Stats
// names watch::GlobWatcher in that place.
YRPC_INTERFACE(Perfscope, "yx/y42/services/perfscope", "", (), Y42_PERFSCOPE_PERFSCOPE);

// Builds the description table; idempotent.
void Init();

}  // namespace y42::services::perfscope

#endif  // Y42_SERVICES_PERFSCOPE_PERFSCOPE_H_
