// The call vocabulary of remote procedure calls: the interfaces through
// which a program calls remote objects (Client, ClientCall) and serves them
// (Dispatcher, Invoker, the server calls and globbers), and the option
// markers. The interface form (interface.h), the reflection records
// (reflect.h) and the typed streams (stream.h) need only these; model.h
// adds the records that say where a server listens and how it is doing.
//
// Values of any type cross these interfaces as ydl::ReflectValue (a typed
// pointer: settable where something is written into it), owned argument
// places as ydl::NewValue, and results as base::Any.
//
//   base::Error err = client->Call(ctx, "a/b", "Get", {ydl::ReflectValue::Of(bh)},
//                                  {ydl::ReflectValue::Of(out)}, {});
//
// Blessings and endpoints are only declared here, to keep this header cheap:
// include y42/security/blessings.h and y42/naming/endpoint.h where they are
// made or used.
//
// Everything here is an interface or a plain value; thread safety is the
// implementation's, and is stated where an implementation lives.
#ifndef Y42_RPC_CALL_MODEL_H_
#define Y42_RPC_CALL_MODEL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/signal_fwd.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/desc.h"
#include "y42/ydl/reflect.h"

namespace y42::glob {
class Glob;
class Element;
}  // namespace y42::glob

namespace y42::naming {
class Endpoint;
class GlobReply;
class GlobChildrenReply;
}  // namespace y42::naming

namespace y42::flow {
// A connection kept open to a named server (the connection layer's).
class PinnedConn;
}  // namespace y42::flow

namespace y42::security {
class Blessings;
class Call;
class Authorizer;
}  // namespace y42::security

namespace y42::ydlroot::signature {
struct Interface;
struct Method;
}  // namespace y42::ydlroot::signature

namespace y42::rpc {

// ---------------------------------------------------------------------------
// Option markers. A type is an option of a kind by deriving from its marker;
// the marker operations do nothing.

class CallOpt {
 public:
  virtual ~CallOpt() = default;
  virtual void RPCCallOpt() const {}
};
class ClientOpt {
 public:
  virtual ~ClientOpt() = default;
  virtual void RPCClientOpt() const {}
};
class ServerOpt {
 public:
  virtual ~ServerOpt() = default;
  virtual void RPCServerOpt() const {}
};
using CallOpts = std::vector<std::shared_ptr<const CallOpt>>;
using ClientOpts = std::vector<std::shared_ptr<const ClientOpt>>;
using ServerOpts = std::vector<std::shared_ptr<const ServerOpt>>;

// ---------------------------------------------------------------------------
// Streams and calls.

// A bidirectional stream of typed items. Recv reports the end of the
// stream as base::EndOfStream().
class Stream {
 public:
  virtual ~Stream() = default;
  // Decodes the next item into the settable `item`.
  virtual base::Error Recv(ydl::ReflectValue item) = 0;
  virtual base::Error Send(ydl::ReflectValue item) = 0;
};

// One call in progress on the client side.
class ClientCall : public Stream {
 public:
  // Ends the client's side of the stream.
  virtual base::Error CloseSend() = 0;
  // Waits for the results and decodes them into the settable `results`.
  virtual base::Error Finish(std::vector<ydl::ReflectValue> results) = 0;
  // The server's blessing names and blessings.
  virtual std::pair<std::vector<std::string>, security::Blessings> RemoteBlessings() const = 0;
  virtual std::shared_ptr<const security::Call> Security() const = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // StartCall followed by Finish.
  virtual base::Error Call(const context::Ptr& ctx, const std::string& name,
                           const std::string& method, std::vector<ydl::ReflectValue> in,
                           std::vector<ydl::ReflectValue> results, const CallOpts& opts) = 0;
  virtual void Close() = 0;
  // Closes when the client has shut down.
  virtual base::SignalPtr Closed() const = 0;
  virtual base::Result<std::shared_ptr<flow::PinnedConn>> PinConnection(const context::Ptr& ctx,
                                                                        const std::string& name,
                                                                        const CallOpts& opts) = 0;
  virtual base::Result<std::shared_ptr<ClientCall>> StartCall(const context::Ptr& ctx,
                                                              const std::string& name,
                                                              const std::string& method,
                                                              std::vector<ydl::ReflectValue> args,
                                                              const CallOpts& opts) = 0;
};

class Server;

// What a server method receives besides its arguments.
class ServerCall {
 public:
  virtual ~ServerCall() = default;
  // The blessings the client granted with the request.
  virtual security::Blessings GrantedBlessings() const = 0;
  virtual naming::Endpoint LocalEndpoint() const = 0;
  virtual naming::Endpoint RemoteEndpoint() const = 0;
  virtual std::shared_ptr<const security::Call> Security() const = 0;
  virtual std::shared_ptr<rpc::Server> Server() const = 0;
  // The object name suffix the request was addressed to.
  virtual std::string Suffix() const = 0;
};

// A ServerCall with the stream operations: what an invoker is given for
// every call.
class StreamServerCall : public ServerCall, public Stream {};

// The call of a Glob__ method; SendStream's sender takes naming::GlobReply.
class GlobServerCall : public ServerCall {
 public:
  class Sender {
   public:
    virtual ~Sender() = default;
    virtual base::Error Send(const naming::GlobReply& reply) = 0;
  };
  virtual Sender& SendStream() = 0;
};

// The call of a GlobChildren__ method.
class GlobChildrenServerCall : public ServerCall {
 public:
  class Sender {
   public:
    virtual ~Sender() = default;
    virtual base::Error Send(const naming::GlobChildrenReply& reply) = 0;
  };
  virtual Sender& SendStream() = 0;
};

// ---------------------------------------------------------------------------
// Serving.

// An object that answers a whole glob pattern below itself.
class AllGlobber {
 public:
  virtual ~AllGlobber() = default;
  virtual base::Error Glob__(const context::Ptr& ctx, GlobServerCall& call,
                             const glob::Glob* pattern) = 0;
};

// An object that lists those of its children whose names the matcher matches.
class ChildrenGlobber {
 public:
  virtual ~ChildrenGlobber() = default;
  virtual base::Error GlobChildren__(const context::Ptr& ctx, GlobChildrenServerCall& call,
                                     const glob::Element* matcher) = 0;
};

// What an invoker's Globber returns: the glob walker uses AllGlobber when it
// is set, else ChildrenGlobber.
struct GlobState {
  std::shared_ptr<rpc::AllGlobber> AllGlobber;
  std::shared_ptr<rpc::ChildrenGlobber> ChildrenGlobber;
};

// An object or invoker that supports glob: its Globber() gives the glob
// state, nullptr for none. (C++ forbids a class with a member of its own
// name, so the interface is HasGlobber.)
class HasGlobber {
 public:
  virtual ~HasGlobber() = default;
  virtual std::shared_ptr<GlobState> Globber() const = 0;
};

// An object that describes the RPC interfaces it implements.
class Describer {
 public:
  virtual ~Describer() = default;
  virtual std::vector<InterfaceDesc> Describe__() const = 0;
};

// Serves the methods of one object.
class Invoker : public HasGlobber {
 public:
  // Fresh zero-valued places for the method's positional arguments, into
  // which the server decodes them, and the method's tags. `num_args` is not
  // used: the server checks the count itself.
  virtual base::Error Prepare(const context::Ptr& ctx, const std::string& method, size_t num_args,
                              std::vector<ydl::NewValue>* args,
                              std::vector<ydl::Value>* tags) const = 0;
  // Runs the method over the prepared places; on success `results` holds the
  // results before the final error, in order.
  virtual base::Error Invoke(const context::Ptr& ctx, StreamServerCall& call,
                             const std::string& method, std::vector<ydl::NewValue>& args,
                             std::vector<base::Any>* results) const = 0;
  virtual base::Result<ydlroot::signature::Method> MethodSignature(
      const context::Ptr& ctx, const ServerCall& call, const std::string& method) const = 0;
  virtual base::Result<std::vector<ydlroot::signature::Interface>> Signature(
      const context::Ptr& ctx, const ServerCall& call) const = 0;
};

struct TypeInfo;  // reflect.h

// An object to serve: its address, its type's operations (reflect.h, made
// by ObjectOf), and the serving interfaces it answers. Empty for no object.
struct Object {
  std::shared_ptr<void> Ptr;
  const TypeInfo* Type = nullptr;
  std::shared_ptr<rpc::Invoker> Invoker;
  std::shared_ptr<rpc::Describer> Describer;
  std::shared_ptr<HasGlobber> Globber;
  std::shared_ptr<rpc::AllGlobber> AllGlobber;
  std::shared_ptr<rpc::ChildrenGlobber> ChildrenGlobber;

  bool Empty() const { return Ptr == nullptr; }
};

// Maps a name suffix to the object that serves it and the authorizer that
// guards it.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual base::Result<std::pair<Object, std::shared_ptr<security::Authorizer>>> Lookup(
      const context::Ptr& ctx, const std::string& suffix) const = 0;
};

// A call option that blesses the server for one call.
class Granter : public CallOpt {
 public:
  virtual base::Result<security::Blessings> Grant(const context::Ptr& ctx,
                                                  const security::Call& call) const = 0;
};

}  // namespace y42::rpc

#endif  // Y42_RPC_CALL_MODEL_H_
