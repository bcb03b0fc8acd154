// The one declarative form of RPC interfaces. An interface is declared once,
// in the module's header, as a list of its methods and one YRPC_INTERFACE
// line; one of the module's .cc files defines it with YRPC_DEFINE_INTERFACE
// (interface_impl.h). README.md in this folder has a worked example.
//
//   // The method list: a macro of two parameters, one M(...) per method
//   // (the line continuations are left out here).
//   #define EXAMPLE_COUNTER(M, X)
//     M(X, Add, "// Add adds n and returns the sum.", (access::Write),
//       ((int64_t, n)), ((int64_t, sum)), NOSTREAM)
//     M(X, Watch, "// Watch sends every new sum.", (access::Read), (), (),
//       STREAM(int64_t, void))
//   YRPC_INTERFACE(Counter, "yx/example", "// Counter counts.", (), EXAMPLE_COUNTER);
//
// Each entry is M(X, Name, Doc, (tags...), ((InType, name)...),
// ((OutType, name)...), stream), stream being NOSTREAM or STREAM(S, R): the
// server sends items of S and receives items of R (void for a direction that
// carries nothing). An unnamed result leaves its name empty: ((bool, )).
// Types with commas need an alias: a pair that is not two items fails with
// one static_assert naming the method. The fifth argument of YRPC_INTERFACE
// lists embedded interfaces, as (Base, other::Base). A list (tags, arguments,
// results, embedded interfaces) holds at most 16 items.
//
// For interface X the declaration gives:
//   X##ServerMethods       what the implementation provides: per method
//                          Ret N(const context::Ptr& ctx, Call call, const In&... in),
//                          Call being const rpc::ServerCall& or, for a
//                          streaming method, X##N##ServerCall& (stream.h); Ret
//                          is base::Error, base::Result<Out> or
//                          base::Result<std::tuple<Out...>>. Embedded
//                          interfaces' methods come from their ServerMethods.
//   X##ServerStubMethods   the same, with the call stub X##N##ServerCallStub*
//                          for a streaming method;
//   X##ServerStub          X##ServerStubMethods plus Describe__ and Globber:
//                          what the reflection invoker serves (invoker.h);
//   X##Server(impl)        the stub over an implementation: forwards every
//                          call unchanged; embedded interfaces' methods go
//                          through their own stubs; Describe__ gives X##Desc()
//                          then each embedded stub's list; Globber gives the
//                          implementation's glob state;
//   X##Desc()              the description table (desc.h), built once;
//   X##ClientStub          per method N(ctx, in..., opts) over an rpc::Client;
//                          a streaming method gives a ClientCallStub<S, R>;
//   X##Interface           the traits the definition and embedding use.
//
// The header compiles no method bodies: the tables, stubs and client calls
// are templates instantiated only by the definition.
//
// A table is built on its first use (its tags are typed values, so the tag
// type must be registered first): the module's Init calls X##Desc() so that
// it happens at start-up. Tables never change once built, and a stub never
// changes after its constructor: both are shared by concurrent calls without
// locks. A call stub belongs to one call (stream.h).
#ifndef Y42_RPC_INTERFACE_H_
#define Y42_RPC_INTERFACE_H_

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/call_model.h"
#include "y42/rpc/desc.h"
#include "y42/rpc/reflect.h"
#include "y42/rpc/stream.h"
#include "y42/ydl/record.h"

namespace y42::rpc::internal {

// The result type of a method with results Out...
template <typename... Out>
struct RetOf {
  using type = base::Result<std::tuple<Out...>>;
};
template <>
struct RetOf<> {
  using type = base::Error;
};
template <typename T>
struct RetOf<T> {
  using type = base::Result<T>;
};
template <typename... Out>
using Ret = typename RetOf<Out...>::type;

template <typename S, typename R>
constexpr bool kStreaming = !std::is_void_v<S> || !std::is_void_v<R>;

// The call parameter of a server method, and of a stub method.
template <typename S, typename R>
using CallParam = std::conditional_t<kStreaming<S, R>, TypedServerCall<S, R>&, const ServerCall&>;
template <typename S, typename R>
using StubCallParam =
    std::conditional_t<kStreaming<S, R>, ServerCallStub<S, R>*, const ServerCall&>;

// The result of a client stub method whose server method returns Rt.
template <typename Rt, typename S, typename R>
using ClientRet =
    std::conditional_t<kStreaming<S, R>, base::Result<std::unique_ptr<ClientCallStub<S, R>>>, Rt>;

// Description pieces (interface.cc).
MethodDesc MethodDescOf(const char* name, const char* doc, std::initializer_list<const char*> ins,
                        std::initializer_list<const char*> outs, std::vector<ydl::Value> tags);
EmbedDesc EmbedOf(const InterfaceDesc& d);
// A tag as a typed value (interface_impl.h); V defers the work to the
// definition.
template <typename V, typename T>
ydl::Value Tag(const T& t);

// A call stub handed on: to an implementation as the typed call, to an
// embedded stub as itself.
template <typename P>
struct CallArg {
  P* p;
  operator P*() const { return p; }  // NOLINT: implicit, as the stub
  template <typename U>
  requires std::is_base_of_v<U, P>
  operator U&() const { return *p; }  // NOLINT
};
template <typename P>
CallArg<P> PassCall(P* p) {
  return {p};
}
inline const ServerCall& PassCall(const ServerCall& c) { return c; }

template <typename... T>
struct List {};

// R, named through the forwarders' target T: a forwarder's result type is
// then completed only where the stub is instantiated, not in every file that
// includes a declaration (a base::Result is a std::variant, costly to
// complete).
template <typename T, typename R>
struct DeferredOf {
  using type = R;
};
template <typename T, typename R>
using Deferred = typename DeferredOf<T, R>::type;

// The bases of a server-method interface: its embedded interfaces'.
template <typename... T>
class Bases : public T... {
 public:
  ~Bases() override = default;
};
template <>
class Bases<> {
 public:
  virtual ~Bases() = default;
};

// What every client stub holds.
class ClientStubBase {
 public:
  ClientStubBase(std::shared_ptr<Client> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}
  virtual ~ClientStubBase() = default;
  const std::shared_ptr<Client>& client() const { return client_; }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
};

// The forwarders of interface I and of all it embeds, to target T.
template <typename L, typename B, typename T>
struct ChainAll;
template <typename B, typename T>
struct ChainAll<List<>, B, T> {
  using type = B;
};
template <typename Y, typename... Ys, typename B, typename T>
struct ChainAll<List<Y, Ys...>, B, T> {
  using type = typename Y::template AllForward<typename ChainAll<List<Ys...>, B, T>::type, T>;
};

// Adds the operations of the interfaces of L to `out`, for stub type S.
template <typename S, typename L>
struct EmbedOps;
template <typename S, typename... Y>
struct EmbedOps<S, List<Y...>> {
  static void Add([[maybe_unused]] std::vector<OperationInfo>* out) {
    (Y::template Operations<S>(out), ...);
  }
};

}  // namespace y42::rpc::internal

// ---------------------------------------------------------------------------
// The declaration.

#define YRPC_I_CAT(a, b) YRPC_I_CAT_(a, b)
#define YRPC_I_CAT_(a, b) a##b
#define YRPC_I_STR(...) #__VA_ARGS__
#define YRPC_I_XSTR(...) YRPC_I_STR(__VA_ARGS__)
#define YRPC_I_FIRST(a, ...) a
#define YRPC_I_SECOND(a, ...) __VA_ARGS__
#define YRPC_I_SR_NOSTREAM void, void
#define YRPC_I_SR_STREAM(S, R) S, R
#define YRPC_I_KIND_NOSTREAM NOSTREAM, void, void
#define YRPC_I_KIND_STREAM(S, R) STREAM, S, R
#define YRPC_I_APPLY(m, ...) m(__VA_ARGS__)

// Maps over the short lists of a declaration (pairs, tags, embeds) by
// counting them, one macro layer per item: YDL_PP_MAP rescans its argument
// 256 times, and the compiler keeps a record of every token of every scan.
#define YRPC_I_COUNT(...) \
  YRPC_I_COUNT_(__VA_ARGS__, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, )
#define YRPC_I_COUNT_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, n, \
                      ...)                                                                      \
  n
#define YRPC_I_MCAT(a, b) YRPC_I_MCAT_(a, b)
#define YRPC_I_MCAT_(a, b) a##b
#define YRPC_I_MAP(m, d, ...) \
  __VA_OPT__(YRPC_I_MCAT(YRPC_I_MAP_, YRPC_I_COUNT(__VA_ARGS__))(m, d, YRPC_I_NOSEP, __VA_ARGS__))
#define YRPC_I_MAP_COMMA(m, d, ...) \
  __VA_OPT__(YRPC_I_MCAT(YRPC_I_MAP_, YRPC_I_COUNT(__VA_ARGS__))(m, d, YRPC_I_COMMA, __VA_ARGS__))
#define YRPC_I_NOSEP()
#define YRPC_I_COMMA() ,
#define YRPC_I_MAP_1(m, d, s, a) m(d, a)
#define YRPC_I_MAP_2(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_1(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_3(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_2(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_4(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_3(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_5(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_4(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_6(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_5(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_7(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_6(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_8(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_7(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_9(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_8(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_10(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_9(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_11(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_10(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_12(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_11(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_13(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_12(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_14(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_13(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_15(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_14(m, d, s, __VA_ARGS__)
#define YRPC_I_MAP_16(m, d, s, a, ...) m(d, a) s() YRPC_I_MAP_15(m, d, s, __VA_ARGS__)

// Pieces of one method.
#define YRPC_I_TYPE(d, p) YRPC_I_FIRST p
#define YRPC_I_PARAM(d, p) , const YRPC_I_FIRST p& YRPC_I_SECOND p
#define YRPC_I_ARGNAME(d, p) , YRPC_I_SECOND p
#define YRPC_I_NAMESTR(d, p) YRPC_I_XSTR(YRPC_I_SECOND p)
#define YRPC_I_TAG(d, t) ::y42::rpc::internal::Tag<V>(t)
#define YRPC_I_RET(Outs) \
  ::y42::rpc::internal::Ret<YRPC_I_MAP_COMMA(YRPC_I_TYPE, _, YDL_PP_UNPAREN Outs)>
#define YRPC_I_PARAMS(Ins) YRPC_I_MAP(YRPC_I_PARAM, _, YDL_PP_UNPAREN Ins)
#define YRPC_I_ARGS(Ins) YRPC_I_MAP(YRPC_I_ARGNAME, _, YDL_PP_UNPAREN Ins)

// The typed call names of a streaming method.
#define YRPC_I_ALIAS(X, N, Doc, Tags, Ins, Outs, Stream) \
  YRPC_I_APPLY(YRPC_I_ALIAS_K, X, N, YRPC_I_KIND_##Stream)
#define YRPC_I_ALIAS_K(X, N, k, S, R) YRPC_I_ALIAS_##k(X, N, S, R)
#define YRPC_I_ALIAS_NOSTREAM(X, N, S, R)
#define YRPC_I_ALIAS_STREAM(X, N, S, R)                          \
  using X##N##ServerCall = ::y42::rpc::TypedServerCall<S, R>;    \
  using X##N##ServerCallStub = ::y42::rpc::ServerCallStub<S, R>; \
  using X##N##ClientCall = ::y42::rpc::ClientCallStub<S, R>;

#define YRPC_I_SM_DECL(X, N, Doc, Tags, Ins, Outs, Stream) \
  virtual YRPC_I_RET(Outs)                                 \
      N(const ::y42::context::Ptr& ctx,                    \
        ::y42::rpc::internal::CallParam<YRPC_I_SR_##Stream> call YRPC_I_PARAMS(Ins)) = 0;

#define YRPC_I_SSM_DECL(X, N, Doc, Tags, Ins, Outs, Stream) \
  virtual YRPC_I_RET(Outs)                                  \
      N(const ::y42::context::Ptr& ctx,                     \
        ::y42::rpc::internal::StubCallParam<YRPC_I_SR_##Stream> call YRPC_I_PARAMS(Ins)) = 0;

#define YRPC_I_FWD(X, N, Doc, Tags, Ins, Outs, Stream)                                            \
  ::y42::rpc::internal::Deferred<T, YRPC_I_RET(Outs)> N(                                          \
      const ::y42::context::Ptr& ctx,                                                             \
      ::y42::rpc::internal::StubCallParam<YRPC_I_SR_##Stream> call YRPC_I_PARAMS(Ins)) override { \
    return T::Get(this)->N(ctx, ::y42::rpc::internal::PassCall(call) YRPC_I_ARGS(Ins));           \
  }

#define YRPC_I_CS_DECL(X, N, Doc, Tags, Ins, Outs, Stream)                 \
  ::y42::rpc::internal::ClientRet<YRPC_I_RET(Outs), YRPC_I_SR_##Stream> N( \
      const ::y42::context::Ptr& ctx YRPC_I_PARAMS(Ins), const ::y42::rpc::CallOpts& opts = {});

#define YRPC_I_OP(X, N, Doc, Tags, Ins, Outs, Stream) \
  out->push_back(::y42::rpc::internal::OperationOf<S, &S::N>(#N));

#define YRPC_I_MDESC(X, N, Doc, Tags, Ins, Outs, Stream)                  \
  d.Methods.push_back(::y42::rpc::internal::MethodDescOf(                 \
      #N, Doc, {YRPC_I_MAP_COMMA(YRPC_I_NAMESTR, _, YDL_PP_UNPAREN Ins)}, \
      {YRPC_I_MAP_COMMA(YRPC_I_NAMESTR, _, YDL_PP_UNPAREN Outs)},         \
      {YRPC_I_MAP_COMMA(YRPC_I_TAG, _, YDL_PP_UNPAREN Tags)}));

// Pieces of the embedded list.
#define YRPC_I_SM_OF(d, Y) Y##ServerMethods
#define YRPC_I_SSM_OF(d, Y) Y##ServerStubMethods
#define YRPC_I_IF_OF(d, Y) Y##Interface
#define YRPC_I_CS_BASE(d, Y) , public Y##ClientStub
#define YRPC_I_CS_INIT(d, Y) , Y##ClientStub(client, name)
#define YRPC_I_EMBED_DESC(d, Y) d.Embeds.push_back(::y42::rpc::internal::EmbedOf(Y##Desc()));

// The check of the (Type, name) pairs. The preprocessor splits a type with a
// comma in it (std::map<K, V>) into two arguments, and what it then makes of
// the declarations fails in thousands of lines; so each method's pairs are
// counted first, and an interface with a pair of any other size declares
// nothing but one static_assert per such method.
#define YRPC_I_NARG(...) YRPC_I_NARG_(__VA_ARGS__, 9, 8, 7, 6, 5, 4, 3, 2, 1, )
#define YRPC_I_NARG_(a1, a2, a3, a4, a5, a6, a7, a8, a9, n, ...) n
#define YRPC_I_BADPAIR(d, p) YRPC_I_CAT(YRPC_I_BADPAIR_, YRPC_I_NARG p)
#define YRPC_I_BADPAIR_1 bad
#define YRPC_I_BADPAIR_2
#define YRPC_I_BADPAIR_3 bad
#define YRPC_I_BADPAIR_4 bad
#define YRPC_I_BADPAIR_5 bad
#define YRPC_I_BADPAIR_6 bad
#define YRPC_I_BADPAIR_7 bad
#define YRPC_I_BADPAIR_8 bad
#define YRPC_I_BADPAIR_9 bad
#define YRPC_I_BADPAIRS(X, N, Doc, Tags, Ins, Outs, Stream) \
  YRPC_I_MAP(YRPC_I_BADPAIR, _, YDL_PP_UNPAREN Ins)         \
  YRPC_I_MAP(YRPC_I_BADPAIR, _, YDL_PP_UNPAREN Outs)
// 1 when the argument is empty (after expansion), else 0.
#define YRPC_I_EMPTY(...) YRPC_I_EMPTY_(__VA_ARGS__)
#define YRPC_I_EMPTY_(...) YRPC_I_FIRST(__VA_OPT__(0, ) 1)
#define YRPC_I_PAIRCHECK(X, N, Doc, Tags, Ins, Outs, Stream)                                       \
  YRPC_I_CAT(YRPC_I_PAIRCHECK_, YRPC_I_EMPTY(YRPC_I_BADPAIRS(X, N, Doc, Tags, Ins, Outs, Stream))) \
  (X, N)
#define YRPC_I_PAIRCHECK_1(X, N)
#define YRPC_I_PAIRCHECK_0(X, N)                                                                \
  static_assert(false, "YRPC_INTERFACE(" #X "), method " #N                                     \
                       ": each argument and result must be a (Type, name) pair; a type with a " \
                       "comma in it, such as std::map<K, V>, needs an alias (using Name = ...;)");
// 1 when every pair of the list is well formed, else 0.
#define YRPC_I_PAIRS_OK(LIST, X) YRPC_I_EMPTY(LIST(YRPC_I_BADPAIRS, X))

#define YRPC_INTERFACE(X, Pkg_, Doc_, Embeds_, LIST) \
  YRPC_I_CAT(YRPC_I_INTERFACE_, YRPC_I_PAIRS_OK(LIST, X))(X, Pkg_, Doc_, Embeds_, LIST)
#define YRPC_I_INTERFACE_0(X, Pkg_, Doc_, Embeds_, LIST) \
  LIST(YRPC_I_PAIRCHECK, X) static_assert(true)
#define YRPC_I_INTERFACE_1(X, Pkg_, Doc_, Embeds_, LIST)                                           \
  LIST(YRPC_I_ALIAS, X)                                                                            \
  class X##ServerMethods : public ::y42::rpc::internal::Bases<YRPC_I_MAP_COMMA(                    \
                               YRPC_I_SM_OF, _, YDL_PP_UNPAREN Embeds_)> {                         \
   public:                                                                                         \
    LIST(YRPC_I_SM_DECL, X)                                                                        \
  };                                                                                               \
  class X##ServerStubMethods : public ::y42::rpc::internal::Bases<YRPC_I_MAP_COMMA(                \
                                   YRPC_I_SSM_OF, _, YDL_PP_UNPAREN Embeds_)> {                    \
   public:                                                                                         \
    LIST(YRPC_I_SSM_DECL, X)                                                                       \
  };                                                                                               \
  class X##ServerStub : public X##ServerStubMethods,                                               \
                        public ::y42::rpc::Describer,                                              \
                        public ::y42::rpc::HasGlobber {                                            \
   public:                                                                                         \
    static constexpr std::string_view kYRPCTypeName = #X "ServerStub";                             \
    static const ::y42::rpc::TypeInfo& YRPCTypeInfo();                                             \
  };                                                                                               \
  /* The stub over an implementation. */                                                           \
  std::shared_ptr<X##ServerStub> X##Server(std::shared_ptr<X##ServerMethods> impl);                \
  /* The description table. */                                                                     \
  const ::y42::rpc::InterfaceDesc& X##Desc();                                                      \
  class X##ClientStub : public virtual ::y42::rpc::internal::ClientStubBase YRPC_I_MAP(            \
                            YRPC_I_CS_BASE, _, YDL_PP_UNPAREN Embeds_) {                           \
   public:                                                                                         \
    /* Calls the object `name` through `client`. */                                                \
    X##ClientStub(std::shared_ptr<::y42::rpc::Client> client, std::string name)                    \
        : ::y42::rpc::internal::ClientStubBase(client, name)                                       \
              YRPC_I_MAP(YRPC_I_CS_INIT, _, YDL_PP_UNPAREN Embeds_) {}                             \
    LIST(YRPC_I_CS_DECL, X)                                                                        \
  };                                                                                               \
  struct X##Interface {                                                                            \
    using ServerMethods = X##ServerMethods;                                                        \
    using ServerStubMethods = X##ServerStubMethods;                                                \
    using ServerStub = X##ServerStub;                                                              \
    using ClientStub = X##ClientStub;                                                              \
    using Embeds =                                                                                 \
        ::y42::rpc::internal::List<YRPC_I_MAP_COMMA(YRPC_I_IF_OF, _, YDL_PP_UNPAREN Embeds_)>;     \
    static const ::y42::rpc::InterfaceDesc& Desc() { return X##Desc(); }                           \
    /* The stub of an embedding interface makes this one's over the same impl. */                  \
    static constexpr std::shared_ptr<ServerStub> (*NewStub)(std::shared_ptr<ServerMethods>) =      \
        &X##Server;                                                                                \
    /* Own methods forwarded to T::Get(this). */                                                   \
    template <typename B, typename T>                                                              \
    class OwnForward : public B {                                                                  \
     public:                                                                                       \
      LIST(YRPC_I_FWD, X)                                                                          \
    };                                                                                             \
    /* Own and embedded methods forwarded to T::Get(this). */                                      \
    template <typename B, typename T>                                                              \
    using AllForward = OwnForward<typename ::y42::rpc::internal::ChainAll<Embeds, B, T>::type, T>; \
    template <typename S>                                                                          \
    static void Operations(std::vector<::y42::rpc::OperationInfo>* out) {                          \
      LIST(YRPC_I_OP, X)                                                                           \
      ::y42::rpc::internal::EmbedOps<S, Embeds>::Add(out);                                         \
    }                                                                                              \
    template <typename V = void>                                                                   \
    static ::y42::rpc::InterfaceDesc MakeDesc() {                                                  \
      ::y42::rpc::InterfaceDesc d;                                                                 \
      d.Name = #X;                                                                                 \
      d.PkgPath = Pkg_;                                                                            \
      d.Doc = Doc_;                                                                                \
      YRPC_I_MAP(YRPC_I_EMBED_DESC, d, YDL_PP_UNPAREN Embeds_)                                     \
      LIST(YRPC_I_MDESC, X)                                                                        \
      return d;                                                                                    \
    }                                                                                              \
  };                                                                                               \
  static_assert(true)

#endif  // Y42_RPC_INTERFACE_H_
