// The scan query matcher: a scan's condition, in the store's query
// language, run as "SELECT v FROM d WHERE <condition>" against a one-row
// table whose key k is the advertisement id's text and whose value v is the
// advertisement.
//
//   base::Result<std::shared_ptr<Matcher>> m =
//       NewMatcher(ctx, "v.InterfaceName = \"yx/a.B\" AND v.Attributes[\"x\"] = \"1\"");
//   (*m)->TargetInterfaceName();  // "yx/a.B": plugins need scan for it only
//   base::Result<bool> ok = (*m)->Match(ad);
//
// A condition on v.Attachments is refused (ErrBadQuery). A matcher belongs
// to one thread at a time (its row is loaded per Match); matchers share
// nothing.
#ifndef X_REF_LIB_DISCOVERY_QUERY_H_
#define X_REF_LIB_DISCOVERY_QUERY_H_

#include <memory>
#include <string>

#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/discovery/discovery.h"

namespace x::ref::lib::discovery {

class Matcher {
 public:
  virtual ~Matcher() = default;
  // Whether the advertisement satisfies the condition; false with the error
  // when it cannot be evaluated.
  virtual base::Result<bool> Match(const ::y42::discovery::Advertisement& ad) = 0;
  // The interface name the condition pins by equality, or "".
  virtual std::string TargetInterfaceName() const = 0;
  // The key (an id's text) the condition pins by equality, or "".
  virtual std::string TargetKey() const = 0;
};

// Compiles the condition once: the empty query matches everything; a
// statement that does not parse or check gives the query engine's error.
base::Result<std::shared_ptr<Matcher>> NewMatcher(const ::y42::context::Ptr& ctx,
                                                  const std::string& query);

}  // namespace x::ref::lib::discovery

#endif  // X_REF_LIB_DISCOVERY_QUERY_H_
