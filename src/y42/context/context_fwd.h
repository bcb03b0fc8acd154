// The name of a context without its definition, for headers that only pass
// contexts along: include context.h where a context is made, derived from or
// read.
#ifndef Y42_CONTEXT_CONTEXT_FWD_H_
#define Y42_CONTEXT_CONTEXT_FWD_H_

#include <memory>

namespace y42::context {

class T;
// A context: a shared reference to an immutable node.
using Ptr = std::shared_ptr<const T>;

}  // namespace y42::context

#endif  // Y42_CONTEXT_CONTEXT_FWD_H_
