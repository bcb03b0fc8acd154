/*
 * Builds the readable texts of the listen, state and publisher records, with a fallback for state
 * numbers outside the enums.
 */
#include "y42/rpc/model.h"

#include <string>

#include "base/fmt.h"
#include "base/strings.h"

namespace y42::rpc {

std::string ListenSpec::String() const {
  std::string s;
  for (const ListenAddr& a : Addrs) s += base::Sprintf("(%q, %q) ", a.Protocol, a.Address);
  if (!Proxy.empty()) s += "proxy(" + Proxy + ") ";
  // Each part ends in a blank; trimming drops the last one.
  return std::string(base::TrimSpace(s));
}

std::string ServerState::String() const {
  switch (v_) {
    case Active:
      return "Active";
    case Stopping:
      return "Stopping";
    case Stopped:
      return "Stopped";
    default:
      // The doubled percent sign prints as one, so 3 gives "%!s(rpc.ServerState=3)".
      return base::Sprintf("%%!s(rpc.ServerState=%d)", v_);
  }
}

std::string PublisherState::String() const {
  switch (v_) {
    case Unmounted:
      return "Unmounted";
    case Mounting:
      return "Mounting";
    case Mounted:
      return "Mounted";
    case Unmounting:
      return "Unmounting";
    default:
      return "Unknown";
  }
}

std::string PublisherEntry::String() const {
  std::string s;
  if (!LastMount.IsZero()) {
    s += "Mounted @ " + LastMount.String() + " TTL " + TTL.String();
    if (LastMountErr) s += " " + LastMountErr.ToString();
  }
  if (!LastUnmount.IsZero()) {
    // Adds the separating blank only after a mount part, so an entry that has only an unmount time
    // starts without one.
    if (!s.empty()) s += " ";
    s += "Unmounted @ " + LastUnmount.String();
    if (LastUnmountErr) s += " " + LastUnmountErr.ToString();
  }
  return s;
}

}  // namespace y42::rpc
