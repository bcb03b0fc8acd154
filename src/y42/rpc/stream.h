// Typed streams over the untyped stream calls of call_model.h, for the
// streaming methods of interfaces declared with YRPC_INTERFACE (interface.h).
//
// Server side, for a method that sends S and receives R (void for a
// direction that carries nothing):
//   TypedServerCall<S, R>  what the implementation receives: the ServerCall
//                          accessors, SendStream() (S not void) and
//                          RecvStream() (R not void);
//   ServerCallStub<S, R>   the call stub the invoker makes for every call and
//                          binds with Init before the method runs.
//
//   base::Error Scan(const context::Ptr& ctx, CollectionScanServerCall& call, ...) {
//     for (const KeyValue& kv : rows)
//       if (base::Error err = call.SendStream().Send(kv)) return err;
//     return base::Error();
//   }
//   // receiving:
//   auto& in = call.RecvStream();
//   while (in.Advance()) Use(in.Value());
//   return in.Err();              // none when the client ended its stream
//
// Client side, ClientCallStub<S, R> does the same over a ClientCall, plus
// CloseSend and Finish.
//
// A call stub belongs to one call. Its sender allows whatever concurrency
// the underlying call allows; its receiver is for one reader at a time.
#ifndef Y42_RPC_STREAM_H_
#define Y42_RPC_STREAM_H_

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "y42/rpc/call_model.h"
#include "y42/ydl/reflect.h"

namespace y42::rpc {

template <typename T>
class Sender {
 public:
  virtual ~Sender() = default;
  // Sends one item; the stream call's error unchanged.
  virtual base::Error Send(const T& item) = 0;
};

template <typename T>
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Reads the next item; false at the end of the stream or on a failure.
  virtual bool Advance() = 0;
  // The item of the last successful Advance.
  virtual const T& Value() const = 0;
  // None at a clean end of the stream (and before the first Advance), else
  // the read's error.
  virtual base::Error Err() const = 0;
};

namespace internal {

// T, as a type that depends on D.
template <typename T, typename D>
struct Dep {
  using type = T;
};

template <typename S>
class SendSide {
 public:
  virtual ~SendSide() = default;
  virtual Sender<S>& SendStream() = 0;
};
template <>
class SendSide<void> {};

template <typename R>
class RecvSide {
 public:
  virtual ~RecvSide() = default;
  virtual Receiver<R>& RecvStream() = 0;
};
template <>
class RecvSide<void> {};

// Reads one item into `slot`: a record is reset to its zero first, a byte
// string is replaced by the read. Returns the read's error.
template <typename R>
base::Error RecvInto(Stream& s, R* slot) {
  if constexpr (requires { R::kYDLForm; }) {
    if constexpr (R::kYDLForm == ydl::internal::kFormRecord) *slot = R{};
  }
  return s.Recv(ydl::ReflectValue::Of(*slot));
}

// The receiver over a stream, with the last item and the last read's error.
template <typename R>
class StreamReceiver final : public Receiver<R> {
 public:
  void Bind(Stream* s) { s_ = s; }
  bool Advance() override {
    errRecv = RecvInto(*s_, &valRecv);
    return !errRecv;
  }
  const R& Value() const override { return valRecv; }
  base::Error Err() const override {
    if (errRecv == base::EndOfStream()) return base::Error();
    return errRecv;
  }

  R valRecv{};
  base::Error errRecv;

 private:
  Stream* s_ = nullptr;
};

template <typename S>
class StreamSender final : public Sender<S> {
 public:
  void Bind(Stream* s) { s_ = s; }
  base::Error Send(const S& item) override { return s_->Send(ydl::ReflectValue::Of(item)); }

 private:
  Stream* s_ = nullptr;
};

template <typename T>
using SenderSlot = std::conditional_t<std::is_void_v<T>, std::monostate*, StreamSender<T>>;
template <typename T>
using ReceiverSlot = std::conditional_t<std::is_void_v<T>, std::monostate*, StreamReceiver<T>>;

}  // namespace internal

// The typed streams of a streaming method, without the call.
template <typename S, typename R>
class TypedServerStream : public internal::SendSide<S>, public internal::RecvSide<R> {};

// The typed call of a streaming method.
template <typename S, typename R>
class TypedServerCall : public ServerCall, public TypedServerStream<S, R> {};

namespace internal {

// The layers of a call stub that offer its streams.
template <typename S, typename Base>
class StubSend : public Base {
 public:
  Sender<S>& SendStream() override { return send_; }

 protected:
  void BindStreams(Stream* s) {
    send_.Bind(s);
    Base::BindStreams(s);
  }

 private:
  StreamSender<S> send_;
};
template <typename Base>
class StubSend<void, Base> : public Base {};

template <typename R, typename Base>
class StubRecv : public Base {
 public:
  Receiver<R>& RecvStream() override { return recv_; }

 protected:
  void BindStreams(Stream* s) {
    recv_.Bind(s);
    Base::BindStreams(s);
  }

 private:
  StreamReceiver<R> recv_;
};
template <typename Base>
class StubRecv<void, Base> : public Base {};

template <typename S, typename R>
class StubRoot : public TypedServerCall<S, R> {
 protected:
  void BindStreams(Stream*) {}
};

}  // namespace internal

// The call stub of a streaming method: bound to the stream call by Init; the
// underlying call's accessors and untyped Send and Recv are offered
// unchanged.
template <typename S, typename R>
class ServerCallStub final
    : public internal::StubSend<S, internal::StubRecv<R, internal::StubRoot<S, R>>> {
 public:
  void Init(StreamServerCall& call) {
    call_ = &call;
    this->BindStreams(&call);
  }

  // (Typed through S, so that blessings and endpoints need to be complete
  // only where a stub is made.)
  typename internal::Dep<security::Blessings, S>::type GrantedBlessings() const override {
    return this->call()->GrantedBlessings();
  }
  typename internal::Dep<naming::Endpoint, S>::type LocalEndpoint() const override {
    return this->call()->LocalEndpoint();
  }
  typename internal::Dep<naming::Endpoint, S>::type RemoteEndpoint() const override {
    return this->call()->RemoteEndpoint();
  }
  std::shared_ptr<const security::Call> Security() const override { return call_->Security(); }
  std::shared_ptr<rpc::Server> Server() const override { return call_->Server(); }
  std::string Suffix() const override { return call_->Suffix(); }
  base::Error Send(ydl::ReflectValue item) { return call_->Send(item); }
  base::Error Recv(ydl::ReflectValue item) { return call_->Recv(item); }

 private:
  template <typename Self = ServerCallStub>
  const StreamServerCall* call() const {
    return static_cast<const Self*>(this)->call_;
  }
  StreamServerCall* call_ = nullptr;
};

// The client's side of a streaming call; S and R name the items as the
// server sees them: the client receives S and sends R.
template <typename S, typename R>
class ClientCallStub {
 public:
  explicit ClientCallStub(std::shared_ptr<ClientCall> call) : call_(std::move(call)) {
    if constexpr (!std::is_void_v<R>) send_.Bind(call_.get());
    if constexpr (!std::is_void_v<S>) recv_.Bind(call_.get());
  }

  Sender<R>& SendStream() requires(!std::is_void_v<R>) { return send_; }
  Receiver<S>& RecvStream() requires(!std::is_void_v<S>) { return recv_; }
  // Ends the client's side of the stream.
  base::Error CloseSend() { return call_->CloseSend(); }
  // Waits for the call's end and decodes its results into `results`.
  base::Error Finish(std::vector<ydl::ReflectValue> results = {}) {
    return call_->Finish(std::move(results));
  }
  ClientCall& call() { return *call_; }

 private:
  std::shared_ptr<ClientCall> call_;
  [[no_unique_address]] internal::SenderSlot<R> send_{};
  [[no_unique_address]] internal::ReceiverSlot<S> recv_{};
};

}  // namespace y42::rpc

#endif  // Y42_RPC_STREAM_H_
