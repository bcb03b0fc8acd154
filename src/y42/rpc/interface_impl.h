// The definition half of the interface form (interface.h): included by the
// one .cc file that defines an interface with
//   YRPC_DEFINE_INTERFACE(X, LIST);
// in the namespace of the declaration. It compiles the description table,
// the stub, its operation table and the client stub's methods.
#ifndef Y42_RPC_INTERFACE_IMPL_H_
#define Y42_RPC_INTERFACE_IMPL_H_

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

// A stub needs blessings and endpoints complete (stream.h); the interface
// headers do not include them.
#include "y42/naming/endpoint.h"
#include "y42/rpc/interface.h"
#include "y42/rpc/reflect_impl.h"
#include "y42/security/blessings.h"
#include "y42/ydl/convert.h"

namespace y42::rpc::internal {

// V cannot be deduced from the argument, so a caller has to spell it out; T alone decides how the
// value is converted.
template <typename V, typename T>
ydl::Value Tag(const T& t) {
  return ydl::ValueOf(t);
}

// Maps a list of interfaces to a tuple with one shared stub per interface, in list order.
// EmbedTarget relies on that order: tuple index K is the K-th embed.
template <typename L>
struct EmbedStubs;
template <typename... Y>
struct EmbedStubs<List<Y...>> {
  using type = std::tuple<std::shared_ptr<typename Y::ServerStub>...>;
};

// The innermost layer of a stub: what it holds, Describe__ and Globber.
template <typename I>
class StubBase : public I::ServerStub {
 public:
  std::vector<InterfaceDesc> Describe__() const override {
    std::vector<InterfaceDesc> out{I::Desc()};
    std::apply([&](const auto&... e) { (Append(&out, e->Describe__()), ...); }, embeds_);
    return out;
  }
  std::shared_ptr<GlobState> Globber() const override { return gs_; }

  // These fields are public because ImplTarget, EmbedTarget and NewStub reach them from outside
  // the class. NewStub fills them after construction, so a stub must not be called before NewStub
  // has returned it.
  std::shared_ptr<typename I::ServerMethods> impl_;
  typename EmbedStubs<typename I::Embeds>::type embeds_;
  std::shared_ptr<GlobState> gs_;

 private:
  static void Append(std::vector<InterfaceDesc>* out, std::vector<InterfaceDesc> more) {
    for (InterfaceDesc& d : more) out->push_back(std::move(d));
  }
};

// Tells a forwarder where its calls go: here, to the implementation. The pointer returned is still
// owned by the stub. Self must not be const, since the static_cast could not drop the qualifier.
template <typename I>
struct ImplTarget {
  template <typename Self>
  static auto* Get(Self* self) {
    return static_cast<StubBase<I>*>(self)->impl_.get();
  }
};
// The same for an embedded interface: calls go to the K-th embedded stub, where K counts from 0 in
// I::Embeds.
template <typename I, size_t K>
struct EmbedTarget {
  template <typename Self>
  static auto* Get(Self* self) {
    return std::get<K>(static_cast<StubBase<I>*>(self)->embeds_).get();
  }
};

// The embedded forwarders of I over B, the K-th embed to its stub.
template <typename I, typename B, typename L, size_t K>
struct EmbedChain;
// End of the recursion: with no embeds left, the class built so far is used unchanged.
template <typename I, typename B, size_t K>
struct EmbedChain<I, B, List<>, K> {
  using type = B;
};
// The first embed ends up outermost. For embeds Y0 and Y1 the result is Y0's AllForward with
// target 0, applied to Y1's AllForward with target 1, applied to B.
template <typename I, typename B, typename Y, typename... Ys, size_t K>
struct EmbedChain<I, B, List<Y, Ys...>, K> {
  using type = typename Y::template AllForward<typename EmbedChain<I, B, List<Ys...>, K + 1>::type,
                                               EmbedTarget<I, K>>;
};

// Adds nothing of its own: the layers are StubBase, then the forwarders for I's own methods, then
// those for its embeds.
template <typename I>
class Stub final : public EmbedChain<I, typename I::template OwnForward<StubBase<I>, ImplTarget<I>>,
                                     typename I::Embeds, 0>::type {};

template <typename I>
std::shared_ptr<typename I::ServerStub> NewStub(std::shared_ptr<typename I::ServerMethods> impl) {
  auto s = std::make_shared<Stub<I>>();
  // Each embedded stub over the same implementation, in declaration order.
  [&]<typename... Y>(List<Y...>*) {
    // The null List pointer only carries the pack Y and is never dereferenced. Each embedded stub
    // gets its own reference to impl, and without embeds the tuple is empty.
    s->embeds_ = std::make_tuple(Y::NewStub(impl)...);
  }(static_cast<typename I::Embeds*>(nullptr));
  // No stub answers a glob method, so the glob state is the implementation's.
  s->gs_ = GlobStateOf(impl);
  // This move must come last, because the embedded stubs and the glob state above are still made
  // from impl.
  s->impl_ = std::move(impl);
  return s;
}

template <typename I>
TypeInfo MakeStubTypeInfo() {
  using S = typename I::ServerStub;
  TypeInfo t;
  t.name = S::kYRPCTypeName;
  I::template Operations<S>(&t.operations);
  // The invoker treats these two names as reserved: it checks their shape but does not serve them
  // as methods.
  t.operations.push_back(OperationOf<S, &S::Describe__>("Describe__"));
  t.operations.push_back(OperationOf<S, &S::Globber>("Globber"));
  // The sort is stable, so operations with equal names keep the order they were added in. That
  // matters because the invoker's method map keeps the first of them.
  std::stable_sort(t.operations.begin(), t.operations.end(),
                   [](const OperationInfo& a, const OperationInfo& b) { return a.name < b.name; });
  return t;
}

// A client stub method's call.
template <typename Rt, typename S, typename R, typename... A>
ClientRet<Rt, S, R> ClientInvoke(const ClientStubBase& stub, const context::Ptr& ctx,
                                 const char* method, const CallOpts& opts, const A&... args) {
  // Arguments are passed on in declaration order, whichever of the three forms of call follows.
  std::vector<ydl::ReflectValue> in{ydl::ReflectValue::Of(args)...};
  if constexpr (kStreaming<S, R>) {
    auto call = stub.client()->StartCall(ctx, stub.name(), method, std::move(in), opts);
    if (!call.ok()) return call.error();
    return std::make_unique<ClientCallStub<S, R>>(std::move(*call));
  } else if constexpr (std::is_same_v<Rt, base::Error>) {
    // A method that returns only an error has no results to place, hence the empty list.
    return stub.client()->Call(ctx, stub.name(), method, std::move(in), {}, opts);
  } else {
    using V = typename IsResult<Rt>::value_type;
    // The results are written through places into out. A tuple gives one place per element, so a
    // method with two results passes two places in order; a single result gives one.
    V out{};
    std::vector<ydl::ReflectValue> places;
    if constexpr (IsTuple<V>::value) {
      std::apply([&](auto&... v) { (places.push_back(ydl::ReflectValue::Of(v)), ...); }, out);
    } else {
      places.push_back(ydl::ReflectValue::Of(out));
    }
    base::Error err =
        stub.client()->Call(ctx, stub.name(), method, std::move(in), std::move(places), opts);
    // After a failed call the caller gets only the error, and whatever reached out is dropped.
    if (err) return err;
    return out;
  }
}

}  // namespace y42::rpc::internal

// The method name sent is the C++ name itself, through #N, so renaming a method changes what the
// server is asked for. No comma stands before YRPC_I_PARAMS and YRPC_I_ARGS, so their expansions
// must bring a leading comma, or be empty when there are no arguments.
#define YRPC_I_CS_DEF(X, N, Doc, Tags, Ins, Outs, Stream)                                    \
  ::y42::rpc::internal::ClientRet<YRPC_I_RET(Outs), YRPC_I_SR_##Stream> X##ClientStub::N(    \
      const ::y42::context::Ptr& ctx YRPC_I_PARAMS(Ins), const ::y42::rpc::CallOpts& opts) { \
    return ::y42::rpc::internal::ClientInvoke<YRPC_I_RET(Outs), YRPC_I_SR_##Stream>(         \
        *this, ctx, #N, opts YRPC_I_ARGS(Ins));                                              \
  }

// An interface whose declaration failed its pair check (interface.h) has
// nothing to define.
#define YRPC_DEFINE_INTERFACE(X, LIST) \
  YRPC_I_CAT(YRPC_I_DEFINE_INTERFACE_, YRPC_I_PAIRS_OK(LIST, X))(X, LIST)
// The static_assert does nothing but take the semicolon written after the macro.
#define YRPC_I_DEFINE_INTERFACE_0(X, LIST) static_assert(true)
// The description and type tables are function-local statics, built once on first use whatever the
// order of static initialization. The type table's address must stay the same for the whole run,
// because the invoker's registry uses it as its key.
#define YRPC_I_DEFINE_INTERFACE_1(X, LIST)                                                        \
  const ::y42::rpc::InterfaceDesc& X##Desc() {                                                    \
    static const ::y42::rpc::InterfaceDesc d = X##Interface::MakeDesc();                          \
    return d;                                                                                     \
  }                                                                                               \
  const ::y42::rpc::TypeInfo& X##ServerStub::YRPCTypeInfo() {                                     \
    static const ::y42::rpc::TypeInfo t = ::y42::rpc::internal::MakeStubTypeInfo<X##Interface>(); \
    return t;                                                                                     \
  }                                                                                               \
  std::shared_ptr<X##ServerStub> X##Server(std::shared_ptr<X##ServerMethods> impl) {              \
    return ::y42::rpc::internal::NewStub<X##Interface>(std::move(impl));                          \
  }                                                                                               \
  LIST(YRPC_I_CS_DEF, X)                                                                          \
  static_assert(true)

#endif  // Y42_RPC_INTERFACE_IMPL_H_
