// What the error module's source files share; not for other modules.
#ifndef Y42_YERROR_YERROR_INTERNAL_H_
#define Y42_YERROR_YERROR_INTERNAL_H_

#include <string>
#include <string_view>

#include "base/any.h"
#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"

namespace y42::yerror::internal {

// Frames kept of a captured stack.
inline constexpr int kMaxFrames = 40;

// Language, component name and operation name of a call; the names held as
// the text parameters an error takes them as (so that every error of a call
// shares them).
struct CallData {
  std::string lang;
  base::Any component;
  base::Any operation;
};

// A text parameter; every empty one shares one value.
base::Any TextParam(std::string_view text);
// The text of a name held by CallData.
std::string_view TextOf(const base::Any& name);

// From the context (which may be null): the language ("en-US" when none),
// the component name (the program name when none) and the current span's
// name.
CallData DataFromContext(const context::Ptr& ctx);

// Makes an E from the given values and the caller's parameters: chains the
// stack of the last framework-error parameter, puts the two names in front
// of the parameters and formats the message when the language is not empty.
base::Error MakeInternal(const IDAction& id_action, std::string_view lang,
                         const base::Any& component, const base::Any& operation, PCs stack,
                         ParamList params);

// The E that a parameter holds as a base::Error, or nullptr.
const E* FrameworkError(const base::Any& param);

// A parameter in its dynamic form and back, as ydl::Convert takes them
// (directly for text and numbers).
base::Error ParamToValue(const base::Any& p, ydl::Value* v);
base::Error ParamFromValue(const ydl::Value& v, base::Any* p);

// The identifier whose format an error with identifier `id` uses.
inline const ID& FormatID(const ID& id) { return id.empty() ? ErrUnknown.ID : id; }

}  // namespace y42::yerror::internal

#endif  // Y42_YERROR_YERROR_INTERNAL_H_
