/*
 * Defines the identified errors of naming as constants and, in Init, registers their formats with
 * the error module. Init first starts the modules it builds on, then registers the errors, then
 * the glob records. Repeated calls do nothing more.
 */
#include "y42/naming/errors.h"

#include <mutex>

#include "y42/naming/glob_reply.h"
#include "y42/uniqueid/uniqueid.h"
#include "y42/ydlroot/time/time_types.h"

namespace y42::naming {

constexpr yerror::Package kPkg{"yx/y42/naming"};
const yerror::ErrorDef<> errInvalidString{kPkg, "errInvalidString", yerror::NoRetry,
                                          "{1:}{2:} string is of the wrong format and/or size{:_}"};
const yerror::ErrorDef<> errNotARoutingID{kPkg, "errNotARoutingID", yerror::NoRetry,
                                          "{1:}{2:} Not a RoutingID{:_}"};
// Unlike most formats, these begin with "{1} {2} " (blanks, no colons).
const yerror::ErrorDef<> ErrNameExists{kPkg, "nameExists", yerror::NoRetry,
                                       "{1} {2} Name exists {_}"};
// {3} is the first declared parameter, the name, and {1} takes the component name. With component
// "ns", an empty {2} and the name "a/b" the text is "ns  Name a/b doesn't exist ".
const yerror::ErrorDef<std::string> ErrNoSuchName{kPkg, "nameDoesntExist", yerror::NoRetry,
                                                  "{1} {2} Name {3} doesn't exist {_}"};
const yerror::ErrorDef<std::string> ErrNoSuchNameRoot{
    kPkg, "rootNameDoesntExist", yerror::NoRetry,
    "{1} {2} Namespace root name {3} doesn't exist {_}"};
const yerror::ErrorDef<> ErrResolutionDepthExceeded{
    kPkg, "resolutionDepthExceeded", yerror::NoRetry, "{1} {2} Resolution depth exceeded {_}"};
const yerror::ErrorDef<> ErrNoMountTable{kPkg, "noMounttable", yerror::NoRetry,
                                         "{1} {2} No mounttable {_}"};

void Init() {
  static std::once_flag once;
  // A concurrent caller waits here until the first one has finished, so Init returns only once
  // registration is done.
  std::call_once(once, [] {
    yerror::Init();
    uniqueid::Init();
    ydlroot::time::Init();
    // An error added above must be listed here too, or its format is not registered by Init.
    yerror::RegisterAll({&errInvalidString, &errNotARoutingID, &ErrNameExists, &ErrNoSuchName,
                         &ErrNoSuchNameRoot, &ErrResolutionDepthExceeded, &ErrNoMountTable});
    RegisterGlobReplies();
  });
}

}  // namespace y42::naming
