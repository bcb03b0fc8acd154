// Endpoints: how to reach one server, and their one text form (version 6).
//
//   base::Result<naming::Endpoint> ep = naming::ParseEndpoint("@6@tcp@h:1@@@m@@@");
//   ep->String();        // "@6@tcp@h:1@@00000000000000000000000000000000@m@@@"
//   naming::ParseEndpoint("(a:b)@h:1");   // short form: a mount table at h:1
//
// Endpoints are plain values; the route and blessing lists are copied in and
// out, so values may be passed between threads freely.
#ifndef Y42_NAMING_ENDPOINT_H_
#define Y42_NAMING_ENDPOINT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "y42/naming/routing_id.h"

namespace y42::naming {

inline constexpr int DefaultEndpointVersion = 6;

class Endpoint {
 public:
  std::string Protocol;
  std::string Address;
  naming::RoutingID RoutingID;
  bool ServesMountTable = false;

  // The version-6 text; any other version gives the same text.
  std::string VersionedString(int version) const;
  std::string String() const { return VersionedString(DefaultEndpointVersion); }
  // "/" and the text, cleaned.
  std::string Name() const;

  struct Addr {
    std::string network;
    std::string address;
    const std::string& Network() const { return network; }
    const std::string& String() const { return address; }
  };
  Addr GetAddr() const { return Addr{Protocol, Address}; }

  std::vector<std::string> BlessingNames() const { return blessingNames_; }
  std::vector<std::string> Routes() const { return routes_; }
  Endpoint WithBlessingNames(std::vector<std::string> names) const;
  Endpoint WithRoutes(std::vector<std::string> routes) const;
  bool IsZero() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  friend base::Result<Endpoint> ParseEndpoint(std::string_view input);
  std::vector<std::string> routes_;
  std::vector<std::string> blessingNames_;
};

// Parses the version-6 text or a short form "host:port", "host:port#",
// "(blessing)@host:port". Failures are plain errors.
base::Result<Endpoint> ParseEndpoint(std::string_view input);

}  // namespace y42::naming

#endif  // Y42_NAMING_ENDPOINT_H_
