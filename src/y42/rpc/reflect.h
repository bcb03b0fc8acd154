// What the reflection invoker (invoker.h) knows of a served type: its
// operations in name order, each with the shape of its parameters and
// results and a type-erased call. C++ has no run-time reflection, so a
// serving class names its operations once, in its declaration, and one .cc
// file defines the table:
//
//   // counter.h
//   class Counter {
//    public:
//     base::Result<int64_t> Add(const context::Ptr& ctx, const rpc::ServerCall& call,
//                               const int64_t& n);
//     YRPC_OPERATIONS(Counter, Add)
//   };
//
//   // counter.cc
//   #include "y42/rpc/reflect_impl.h"
//   YRPC_DEFINE_OPERATIONS(Counter);
//
//   rpc::Object obj = rpc::ObjectOf(std::make_shared<Counter>());
//
// Interfaces declared with YRPC_INTERFACE (interface.h) get their stub's
// table this way without naming anything again.
//
// Shapes: the parameters after the receiver are the context
// (const context::Ptr&), the call (const ServerCall&, StreamServerCall&, or
// a pointer to a typed call stub, stream.h), then the positional arguments
// (taken as const T&). The result is base::Error (no results),
// base::Result<T> (one), base::Result<std::tuple<T...>> (several); any other
// return type is described as it is, and the invoker refuses the operation.
// An operation whose name does not begin with an upper-case letter counts as
// not exported.
#ifndef Y42_RPC_REFLECT_H_
#define Y42_RPC_REFLECT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/rpc/call_model.h"
#include "y42/ydl/record.h"
#include "y42/ydl/reflect.h"

namespace y42::rpc {

// What a parameter after the receiver is.
enum class ParamKind {
  kContext,                 // const context::Ptr&
  kServerCall,              // const ServerCall&
  kStreamServerCall,        // StreamServerCall&
  kGlobServerCall,          // GlobServerCall&
  kGlobChildrenServerCall,  // GlobChildrenServerCall&
  kTypedCall,               // any other type offering the ServerCall operations
  kGlobPtr,                 // const glob::Glob*
  kElementPtr,              // const glob::Element*
  kValue,                   // a value of a type with a native form
};

// What a result is; a final error comes out of base::Error or base::Result.
enum class ResultKind {
  kError,
  kBool,
  kValue,
  kGlobStatePtr,  // std::shared_ptr<GlobState>
  kDescList,      // std::vector<InterfaceDesc>
};

// The shape of a typed streaming call parameter, and how to make one.
struct TypedCallInfo {
  std::string name;  // the call type's name, for errors
  bool is_record_pointer = false;
  bool has_init = false;
  bool init_ok = false;  // void Init(StreamServerCall&)
  bool has_recv = false;
  bool recv_ok = false;  // a receiver with bool Advance(), Value(), base::Error Err()
  ydl::ReflectTypeFn recv_type = nullptr;
  bool has_send = false;
  bool send_ok = false;  // a sender with base::Error Send(item)
  ydl::ReflectTypeFn send_type = nullptr;
  // A fresh call stub bound to the call (Init called), and its address.
  std::shared_ptr<void> (*make)(StreamServerCall& call) = nullptr;
};

struct ParamInfo {
  ParamKind kind = ParamKind::kValue;
  ydl::ReflectTypeFn type = nullptr;    // kValue
  const TypedCallInfo* call = nullptr;  // kTypedCall
};

struct ResultInfo {
  ResultKind kind = ResultKind::kValue;
  ydl::ReflectTypeFn type = nullptr;  // kValue
};

// Calls the operation on `obj` (the served type's address) with the
// context, the call (`typed_call` for a typed streaming call) and the
// values in the argument places; fills `results` with the results before
// the final error and returns that error.
using OperationCall = base::Error (*)(void* obj, const context::Ptr& ctx, StreamServerCall& call,
                                      void* typed_call, std::vector<ydl::NewValue>& args,
                                      std::vector<base::Any>* results);

struct OperationInfo {
  std::string_view name;
  std::vector<ParamInfo> params;  // after the receiver
  std::vector<ResultInfo> results;
  // Set when the shape is a callable RPC method (context, call, values;
  // a final error).
  OperationCall call = nullptr;
};

struct TypeInfo {
  std::string_view name;
  std::vector<OperationInfo> operations;  // in name order
};

namespace internal {
// The description of operation M of Self (reflect_impl.h).
template <typename Self, auto M>
OperationInfo OperationOf(std::string_view name);
}  // namespace internal

// The Object of a served value; an empty one for nullptr. T names its
// operations (YRPC_OPERATIONS, or an interface stub of YRPC_INTERFACE); when
// T is polymorphic, the serving interfaces it derives from are found.
template <typename T>
Object ObjectOf(std::shared_ptr<T> p) {
  Object o;
  if (p == nullptr) return o;
  o.Type = &T::YRPCTypeInfo();
  if constexpr (std::is_polymorphic_v<T>) {
    o.Invoker = std::dynamic_pointer_cast<rpc::Invoker>(p);
    o.Describer = std::dynamic_pointer_cast<rpc::Describer>(p);
    o.Globber = std::dynamic_pointer_cast<rpc::HasGlobber>(p);
    o.AllGlobber = std::dynamic_pointer_cast<rpc::AllGlobber>(p);
    o.ChildrenGlobber = std::dynamic_pointer_cast<rpc::ChildrenGlobber>(p);
  }
  o.Ptr = std::move(p);
  return o;
}

// The glob state of an object by the serving interfaces it answers: one
// holding it as AllGlobber and/or ChildrenGlobber, or nullptr for neither.
std::shared_ptr<GlobState> GlobStateOf(std::shared_ptr<AllGlobber> all,
                                       std::shared_ptr<ChildrenGlobber> children);
template <typename T>
std::shared_ptr<GlobState> GlobStateOf(const std::shared_ptr<T>& p) {
  return GlobStateOf(std::dynamic_pointer_cast<AllGlobber>(p),
                     std::dynamic_pointer_cast<ChildrenGlobber>(p));
}

}  // namespace y42::rpc

// In a serving class: names its operations. The table is a template, built
// only by YRPC_DEFINE_OPERATIONS (reflect_impl.h) in one .cc file.
#define YRPC_OPERATIONS(Class, ...)                                                          \
 public:                                                                                     \
  static const ::y42::rpc::TypeInfo& YRPCTypeInfo();                                         \
  template <typename Self = Class>                                                           \
  static void YRPCOperations([[maybe_unused]] std::vector<::y42::rpc::OperationInfo>* out) { \
    YDL_PP_MAP(YRPC_INTERNAL_OPERATION, Self, __VA_ARGS__)                                   \
  }                                                                                          \
  static constexpr std::string_view kYRPCTypeName = #Class;

#define YRPC_INTERNAL_OPERATION(Self, op) \
  out->push_back(::y42::rpc::internal::OperationOf<Self, &Self::op>(#op));

#endif  // Y42_RPC_REFLECT_H_
