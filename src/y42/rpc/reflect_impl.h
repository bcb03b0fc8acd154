// The templates that build a served type's operation table (reflect.h):
// included only by the .cc files that define tables, with
// YRPC_DEFINE_OPERATIONS or YRPC_DEFINE_INTERFACE (interface_impl.h).
#ifndef Y42_RPC_REFLECT_IMPL_H_
#define Y42_RPC_REFLECT_IMPL_H_

#include <algorithm>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "y42/context/context.h"
#include "y42/glob/glob.h"
#include "y42/rpc/reflect.h"
#include "y42/ydl/native.h"

namespace y42::rpc::internal {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<base::Result<T>> : std::true_type {
  using value_type = T;
};
template <typename T>
struct IsTuple : std::false_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// Takes a member function pointer apart into its result and its parameters, without the receiver.
// Only the plain and const forms are specialized, so an operation declared noexcept or with a
// ref-qualifier does not compile here.
template <typename F>
struct MemberFn;
template <typename C, typename R, typename... P>
struct MemberFn<R (C::*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
};
template <typename C, typename R, typename... P>
struct MemberFn<R (C::*)(P...) const> {
  using Result = R;
  using Params = std::tuple<P...>;
};

// The tables store the address of this function, so a type's description is looked up when the
// pointer is called, not while the table is built.
template <typename T>
const ydl::ReflectType* ReflectOf() {
  return ydl::ReflectTypeOf<T>();
}

// True for ServerCall, for a class derived from it and for a pointer to either. The test needs
// complete types, so a class taken as an argument must be defined where the table is defined.
template <typename T>
constexpr bool kIsServerCallType =
    std::is_base_of_v<ServerCall, T> || std::is_base_of_v<ServerCall, std::remove_pointer_t<T>>;

// The shapes the typed streaming call checks look for, as named concepts
// (clang 16 fails on requires-expressions inside the lambdas of templates).
template <typename U>
concept HasInit = requires {
  &U::Init;
};
template <typename U>
concept HasRecvStream = requires {
  &U::RecvStream;
};
template <typename U>
concept HasSendStream = requires {
  &U::SendStream;
};
template <typename X>
concept HasSend = requires {
  &X::Send;
};
template <typename X>
concept ReceiverShape = std::is_polymorphic_v<X> && requires(X& x) {
  { x.Advance() } -> std::same_as<bool>;
  x.Value();
  { x.Err() } -> std::same_as<base::Error>;
};
// Looser than init_ok, which compares the exact member type: an Init that returns a value or is
// inherited from a base passes here and still leaves init_ok false.
template <typename U>
concept InitTakesCall = requires(U& u, StreamServerCall& c) {
  u.Init(c);
};

// The shared_ptr<void> keeps the deleter of U and holds the address of the U itself, which CallOf
// casts straight back to the parameter's pointer type. A stub such as ServerCallStub keeps only a
// pointer to the call, so the call must outlive it.
template <typename U>
std::shared_ptr<void> MakeCallStub(StreamServerCall& call) {
  auto s = std::make_shared<U>();
  s->Init(call);
  return s;
}

// The typed streaming call checks, made on the parameter type P.
template <typename P>
TypedCallInfo MakeTypedCallInfo() {
  TypedCallInfo t;
  using U = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<P>>>;
  // A reference such as TypedServerCall<S, R>& is stripped to its class too, but it is no pointer
  // to a concrete class, so it gets false here and no make function.
  constexpr bool kRecordPointer =
      std::is_pointer_v<std::remove_cvref_t<P>> && std::is_class_v<U> && !std::is_abstract_v<U>;
  t.name = base::TypeName<U>();
  t.is_record_pointer = kRecordPointer;
  if constexpr (HasInit<U>) {
    t.has_init = true;
    t.init_ok = std::is_same_v<decltype(&U::Init), void (U::*)(StreamServerCall&)>;
  }
  if constexpr (HasRecvStream<U>) {
    t.has_recv = true;
    using F = MemberFn<decltype(&U::RecvStream)>;
    using R = typename F::Result;
    // has_recv with recv_ok still false marks a RecvStream of the wrong shape, for instance one
    // that returns its receiver by value or takes a parameter.
    if constexpr (std::tuple_size_v<typename F::Params> == 0 && std::is_reference_v<R>) {
      using X = std::remove_cvref_t<R>;
      if constexpr (ReceiverShape<X>) {
        t.recv_ok = true;
        t.recv_type = &ReflectOf<std::remove_cvref_t<decltype(std::declval<X&>().Value())>>;
      }
    }
  }
  if constexpr (HasSendStream<U>) {
    t.has_send = true;
    using F = MemberFn<decltype(&U::SendStream)>;
    using R = typename F::Result;
    if constexpr (std::tuple_size_v<typename F::Params> == 0 && std::is_reference_v<R>) {
      using X = std::remove_cvref_t<R>;
      if constexpr (std::is_polymorphic_v<X> && HasSend<X>) {
        using S = MemberFn<decltype(&X::Send)>;
        if constexpr (std::tuple_size_v<typename S::Params> == 1 &&
                      std::is_same_v<typename S::Result, base::Error>) {
          t.send_ok = true;
          t.send_type =
              &ReflectOf<std::remove_cvref_t<std::tuple_element_t<0, typename S::Params>>>;
        }
      }
    }
  }
  if constexpr (kRecordPointer && InitTakesCall<U>) t.make = &MakeCallStub<U>;
  return t;
}

template <typename P>
const TypedCallInfo* TypedCallInfoOf() {
  static const TypedCallInfo info = MakeTypedCallInfo<P>();
  return &info;
}

template <typename P>
ParamInfo ParamOf() {
  using D = std::remove_cvref_t<P>;
  ParamInfo p;
  // The exact types are tested before kIsServerCallType, which ServerCall itself would also
  // satisfy and so be taken for a typed call. The pointee's const is kept, so const glob::Glob*
  // matches below while glob::Glob* ends as kValue.
  if constexpr (std::is_same_v<D, context::Ptr>) {
    p.kind = ParamKind::kContext;
  } else if constexpr (std::is_same_v<D, ServerCall>) {
    p.kind = ParamKind::kServerCall;
  } else if constexpr (std::is_same_v<D, StreamServerCall>) {
    p.kind = ParamKind::kStreamServerCall;
  } else if constexpr (std::is_same_v<D, GlobServerCall>) {
    p.kind = ParamKind::kGlobServerCall;
  } else if constexpr (std::is_same_v<D, GlobChildrenServerCall>) {
    p.kind = ParamKind::kGlobChildrenServerCall;
  } else if constexpr (kIsServerCallType<D>) {
    p.kind = ParamKind::kTypedCall;
    p.call = TypedCallInfoOf<P>();
  } else if constexpr (std::is_same_v<D, const glob::Glob*>) {
    p.kind = ParamKind::kGlobPtr;
  } else if constexpr (std::is_same_v<D, const glob::Element*>) {
    p.kind = ParamKind::kElementPtr;
  } else {
    p.kind = ParamKind::kValue;
    p.type = &ReflectOf<D>;
  }
  return p;
}

template <typename R>
ResultInfo ResultOfType() {
  ResultInfo r;
  if constexpr (std::is_same_v<R, bool>) {
    r.kind = ResultKind::kBool;
    r.type = &ReflectOf<bool>;
  } else if constexpr (std::is_same_v<R, std::shared_ptr<GlobState>>) {
    r.kind = ResultKind::kGlobStatePtr;
  } else if constexpr (std::is_same_v<R, std::vector<InterfaceDesc>>) {
    r.kind = ResultKind::kDescList;
  } else {
    r.kind = ResultKind::kValue;
    r.type = &ReflectOf<R>;
  }
  return r;
}

// Lists the results with the final error last: base::Result<int64_t> gives kValue, kError;
// base::Result<std::tuple<std::string, bool>> gives kValue, kBool, kError; base::Error gives
// kError alone. A plain int gives kValue with no kError after it, which shows that the method has
// no final error.
template <typename R>
void ResultsOf(std::vector<ResultInfo>* out) {
  if constexpr (std::is_void_v<R>) {
    // none
  } else if constexpr (std::is_same_v<R, base::Error>) {
    out->push_back({ResultKind::kError, nullptr});
  } else if constexpr (IsResult<R>::value) {
    using V = typename IsResult<R>::value_type;
    if constexpr (IsTuple<V>::value) {
      [&]<typename... T>(std::tuple<T...>*) {
        (out->push_back(ResultOfType<T>()), ...);
      }(static_cast<V*>(nullptr));
    } else {
      out->push_back(ResultOfType<V>());
    }
    out->push_back({ResultKind::kError, nullptr});
  } else {
    out->push_back(ResultOfType<R>());
  }
}

// Hands a result value over as a base::Any.
template <typename T>
void PushResult(std::vector<base::Any>* results, T&& v) {
  results->push_back(base::Any(std::forward<T>(v)));
}

// The call of an operation whose shape is (context, call, values...) with a
// final error; nullptr for any other shape.
template <typename Self, auto M>
OperationCall CallOf() {
  using F = MemberFn<decltype(M)>;
  using Params = typename F::Params;
  using R = typename F::Result;
  constexpr bool kErrorLast = std::is_same_v<R, base::Error> || IsResult<R>::value;
  if constexpr (std::tuple_size_v<Params> < 2 || !kErrorLast) {
    return nullptr;
  } else {
    using P0 = std::tuple_element_t<0, Params>;
    using P1 = std::tuple_element_t<1, Params>;
    using D1 = std::remove_cvref_t<P1>;
    // A typed call counts only as a pointer, since the made stub arrives as typed_call; an
    // operation taking TypedServerCall<S, R>& is described by ParamOf but gets no call.
    constexpr bool kCallOk = std::is_same_v<D1, ServerCall> ||
                             std::is_same_v<D1, StreamServerCall> ||
                             (std::is_pointer_v<D1> && kIsServerCallType<D1>);
    if constexpr (!std::is_same_v<std::remove_cvref_t<P0>, context::Ptr> || !kCallOk) {
      return nullptr;
    } else {
      return [](void* obj, const context::Ptr& ctx, StreamServerCall& call, void* typed_call,
                std::vector<ydl::NewValue>& args, std::vector<base::Any>* results) -> base::Error {
        // A cast from void* adjusts nothing, so obj must be the address of the Self object and not
        // of one of its bases.
        Self* self = static_cast<Self*>(obj);
        auto invoke = [&]<size_t... I>(std::index_sequence<I...>)->R {
          auto&& c = [&]() -> decltype(auto) {
            if constexpr (std::is_pointer_v<D1>) {
              return static_cast<D1>(typed_call);
            } else {
              return static_cast<P1>(call);
            }
          }();
          // I + 2 skips the context and the call: for (ctx, call, const int64_t& n), args[0] is
          // read as an int64_t. The cast is unchecked, so args must hold at least kN values in
          // parameter order, each of exactly the stripped parameter type.
          return (self->*M)(ctx, c,
                            *static_cast<std::remove_cvref_t<std::tuple_element_t<I + 2, Params>>*>(
                                args[I].get())...);
        };
        constexpr size_t kN = std::tuple_size_v<Params> - 2;
        if constexpr (std::is_same_v<R, base::Error>) {
          return invoke(std::make_index_sequence<kN>());
        } else {
          R r = invoke(std::make_index_sequence<kN>());
          // On failure, results stays as it was passed in.
          if (!r.ok()) return r.error();
          using V = typename IsResult<R>::value_type;
          if constexpr (IsTuple<V>::value) {
            // The comma fold runs left to right, so the values are appended in tuple order, each
            // moved out of r.
            std::apply([&](auto&&... v) { (PushResult(results, std::move(v)), ...); },
                       std::move(*r));
          } else {
            PushResult(results, std::move(*r));
          }
          return base::Error();
        }
      };
    }
  }
}

template <typename Self, auto M>
OperationInfo OperationOf(std::string_view name) {
  using F = MemberFn<decltype(M)>;
  OperationInfo op;
  // Only a view is kept, so the characters must outlive the table; YRPC_INTERNAL_OPERATION passes
  // a string literal.
  op.name = name;
  [&]<typename... P>(std::tuple<P...>*) {
    (op.params.push_back(ParamOf<P>()), ...);
  }(static_cast<typename F::Params*>(nullptr));
  ResultsOf<typename F::Result>(&op.results);
  op.call = CallOf<Self, M>();
  return op;
}

// The table of T, sorted by name.
template <typename T>
TypeInfo MakeTypeInfo() {
  TypeInfo t;
  t.name = T::kYRPCTypeName;
  T::YRPCOperations(&t.operations);
  // Names compare by character code, so operations declared as Reset, Add end up as Add, Reset;
  // equal names keep their declaration order.
  std::stable_sort(t.operations.begin(), t.operations.end(),
                   [](const OperationInfo& a, const OperationInfo& b) { return a.name < b.name; });
  return t;
}

}  // namespace y42::rpc::internal

// The function-local static is built on the first call, once even under concurrent calls, and
// later calls return the same object, so the address ObjectOf stores stays valid. The closing
// static_assert takes the semicolon written after the macro.
#define YRPC_DEFINE_OPERATIONS(Class)                                                     \
  const ::y42::rpc::TypeInfo& Class::YRPCTypeInfo() {                                     \
    static const ::y42::rpc::TypeInfo info = ::y42::rpc::internal::MakeTypeInfo<Class>(); \
    return info;                                                                          \
  }                                                                                       \
  static_assert(true)

#endif  // Y42_RPC_REFLECT_IMPL_H_
