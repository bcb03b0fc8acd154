// The vocabulary of remote procedure calls: the call vocabulary of
// call_model.h (the interfaces through which a program calls remote objects
// and serves them, and the option markers), and here the records that say
// where a server listens and how it is doing, with the Server that reports
// them. The client, the server and the wire protocol implement these
// elsewhere; the reflection invoker (invoker.h) turns an object declared with
// the interface form (interface.h) into an Invoker.
//
// The interface form includes only call_model.h: these records hold maps,
// costly to compile in every file that includes an interface declaration.
//
// Everything here is an interface or a plain value; thread safety is the
// implementation's, and is stated where an implementation lives.
#ifndef Y42_RPC_MODEL_H_
#define Y42_RPC_MODEL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal_fwd.h"
#include "base/time.h"
#include "y42/rpc/call_model.h"

namespace y42::naming {
class Endpoint;
}  // namespace y42::naming

namespace y42::rpc {

// A network address: its network (the protocol) and its text.
struct NetworkAddress {
  std::string Network;
  std::string Address;
  friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// Chooses which of a listener's candidate addresses a server publishes.
class AddressChooser {
 public:
  virtual ~AddressChooser() = default;
  virtual base::Result<std::vector<NetworkAddress>> ChooseAddresses(
      const std::string& protocol, const std::vector<NetworkAddress>& candidates) const = 0;
};

// ---------------------------------------------------------------------------
// Records of servers.

struct ListenAddr {
  std::string Protocol;
  std::string Address;
  friend auto operator<=>(const ListenAddr&, const ListenAddr&) = default;
};

struct ListenSpec {
  std::vector<ListenAddr> Addrs;
  std::string Proxy;  // the object name of a proxy; empty for none
  std::shared_ptr<rpc::AddressChooser> AddressChooser;

  // `("tcp", ":0") proxy(p)`; the chooser does not appear.
  std::string String() const;
  // Its own copy of the address list, the same proxy and chooser.
  ListenSpec Copy() const { return *this; }
};

class ServerState {
 public:
  enum Value : int { Active = 0, Stopping = 1, Stopped = 2 };
  constexpr ServerState(int v = Active) : v_(v) {}  // NOLINT: implicit, as the constants
  constexpr operator int() const { return v_; }
  // The label, or "%!s(rpc.ServerState=N)" outside them.
  std::string String() const;

 private:
  int v_;
};

class PublisherState {
 public:
  enum Value : int { Unmounted = 0, Mounting = 1, Mounted = 2, Unmounting = 3 };
  constexpr PublisherState(int v = Unmounted) : v_(v) {}  // NOLINT: implicit
  constexpr operator int() const { return v_; }
  // The label, or "Unknown".
  std::string String() const;

 private:
  int v_;
};

// The publishing status of one (name, server) pair.
struct PublisherEntry {
  std::string Name;
  std::string Server;
  base::Time LastMount;
  base::Error LastMountErr;
  base::Duration TTL;
  base::Time LastUnmount;
  base::Error LastUnmountErr;
  PublisherState LastState;
  PublisherState DesiredState;

  // "Mounted @ <time> TTL <duration>[ <error>]", then, after a blank when
  // both are there, "Unmounted @ <time>[ <error>]"; each part only when its
  // time is set.
  std::string String() const;
};

struct ServerStatus {
  ServerState State;
  bool ServesMountTable = false;
  std::vector<PublisherEntry> PublisherStatus;
  std::vector<naming::Endpoint> Endpoints;
  std::map<ListenAddr, base::Error> ListenErrors;
  std::map<std::string, base::Error> ProxyErrors;
  // Closes when the status changes after this snapshot was taken.
  base::SignalPtr Dirty;
};

// A running server.
class Server {
 public:
  virtual ~Server() = default;
  virtual base::Error AddName(const std::string& name) = 0;
  virtual base::SignalPtr Closed() const = 0;
  virtual void RemoveName(const std::string& name) = 0;
  virtual ServerStatus Status() const = 0;
};

}  // namespace y42::rpc

#endif  // Y42_RPC_MODEL_H_
