// A small symmetric call layer over unix stream sockets: an endpoint serves
// a table of named methods to whoever is at the other end of its
// connections, and on each connection either end may start calls.
//
//   std::shared_ptr<IPC> ipc = IPC::New();
//   ipc->Serve({MakeMethod<>("Ping", [] { return Reply{}; })});
//   base::Result<std::shared_ptr<IPCConn>> conn = ipc->Connect(path, timeout);
//   std::string key;
//   base::Error err = (*conn)->Call("PublicKey", {}, {Into(&key)});
//
// Each direction of a socket is one stream of the binary encoding: a
// ConnInfo, then messages (a request or response header followed directly
// by its values), written whole under the connection's mutex. A connection
// ends on any failure of its stream, and every call still waiting then gets
// base::EndOfStream(). Its socket is shut down at once but closed only when
// the last holder lets go, so that no thread writes to a reused descriptor.
#ifndef X_REF_SERVICES_AGENT_INTERNAL_IPC_IPC_H_
#define X_REF_SERVICES_AGENT_INTERNAL_IPC_IPC_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::services::agent::internal::ipc {

// Writes one argument or result value; reads one into a caller's place.
using ValueWriter = std::function<base::Error(::y42::yom::Encoder&)>;
using ValueReader = std::function<base::Error(::y42::yom::Decoder&)>;

template <typename T>
ValueWriter Arg(T value) {
  return [v = std::move(value)](::y42::yom::Encoder& enc) { return enc.Encode(v); };
}
template <typename T>
ValueReader Into(T* place) {
  return [place](::y42::yom::Decoder& dec) { return dec.Decode(place); };
}

// What a served method returns: its result values and its error.
struct Reply {
  std::vector<ValueWriter> results;
  base::Error err;
};

// A served method: its name, its number of parameters, and the decoder that
// reads exactly that many argument values and binds them to the method.
struct Method {
  std::string name;
  size_t numParams = 0;
  std::function<base::Result<std::function<Reply()>>(::y42::yom::Decoder&)> decode;
  // Answered on the connection's reader thread, before the next message is
  // read, instead of on a task of its own: a wake-up less per call. Only for
  // methods that never call the other end back (the answer to such a call
  // can only be read by the thread that waits for it) and return soon (the
  // connection reads nothing meanwhile).
  bool onReader = false;
};

// m, answered on the reader thread (see Method::onReader).
inline Method OnReader(Method m) {
  m.onReader = true;
  return m;
}

namespace internal {
void LogDecodeError(size_t index, const base::Error& err);

// Decodes the next values into the elements of t, in order, up to the first
// failure.
template <typename Tuple, size_t... I>
base::Error DecodeAll(::y42::yom::Decoder& dec, Tuple& t, std::index_sequence<I...>) {
  base::Error err;
  [[maybe_unused]] auto one = [&](auto& place, size_t i) {
    if (err) return;
    err = dec.Decode(&place);
    if (err) LogDecodeError(i, err);
  };
  (one(std::get<I>(t), I), ...);
  return err;
}
}  // namespace internal

// A method whose parameters are of the types Args, run as f(args...), which
// returns a Reply.
template <typename... Args, typename F>
Method MakeMethod(std::string name, F f) {
  Method m;
  m.name = std::move(name);
  m.numParams = sizeof...(Args);
  m.decode = [f = std::move(f)](::y42::yom::Decoder& dec) -> base::Result<std::function<Reply()>> {
    auto args = std::make_shared<std::tuple<std::decay_t<Args>...>>();
    if (base::Error err = internal::DecodeAll(dec, *args, std::index_sequence_for<Args...>{})) {
      return err;
    }
    return std::function<Reply()>([f, args] { return std::apply(f, *args); });
  };
  return m;
}

class IPC;

// Requests of one connection served at once, each on a task of its own
// (methods answered on the reader thread take none); a peer that sends more
// before the earlier ones are answered gets an error for the excess.
inline constexpr int kMaxRequestTasks = 64;

// One connection. Any number of threads may call at once.
class IPCConn : public std::enable_shared_from_this<IPCConn> {
 public:
  ~IPCConn();
  IPCConn(const IPCConn&) = delete;
  IPCConn& operator=(const IPCConn&) = delete;

  // Calls method at the other end and waits, without a time-out, for the
  // answer: its results go to the places, in order, and its error is
  // returned; base::EndOfStream() when the connection ends first.
  base::Error Call(std::string_view method, std::vector<ValueWriter> args,
                   std::vector<ValueReader> results);

  // Ends the connection: every waiting call gets base::EndOfStream().
  // Closing twice is harmless.
  void Close();

  // The implementation's (ipc.cc).
  struct State;
  explicit IPCConn(std::unique_ptr<State> s);
  State& state() const { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// An endpoint: the methods it serves, its connections and its listener.
class IPC {
 public:
  static std::shared_ptr<IPC> New();
  ~IPC();
  IPC(const IPC&) = delete;
  IPC& operator=(const IPC&) = delete;

  // Registers methods, in ascending order of their names; a name already
  // registered stops it with "Method %s already registered". Called before
  // the endpoint has connections.
  base::Error Serve(std::vector<Method> methods);

  // Dials the unix socket at path; while no socket exists there yet, tries
  // again every second until the time-out (zero: once).
  base::Result<std::shared_ptr<IPCConn>> Connect(std::string_view path, base::Duration timeout);

  // Listens on a unix socket at path and serves every connection accepted.
  base::Error Listen(std::string_view path);

  std::vector<std::shared_ptr<IPCConn>> Connections();
  // When the endpoint last became free of connections; the zero time while
  // it has some.
  base::Time IdleStartTime();

  // Stops listening and ends every connection, then waits for the
  // endpoint's threads to end (unless called on one of them).
  void Close();

  // The implementation's (ipc.cc).
  struct State;

 private:
  IPC();
  std::shared_ptr<State> s_;
};

}  // namespace x::ref::services::agent::internal::ipc

#endif  // X_REF_SERVICES_AGENT_INTERNAL_IPC_IPC_H_
