// The reflection invoker: turns a served object (an Object of reflect.h,
// whose type names its operations) into an Invoker. It finds which
// operations are RPC methods, with their argument, result and stream types,
// takes each method's tags from the object's interface descriptions
// (Describe__), and builds the interface signatures the reserved signature
// methods report. The work is done once per type and kept in a process-wide
// registry; an invoker only pairs the object with its type's entry.
//
//   rpc::Init();
//   auto inv = rpc::ReflectInvoker(rpc::ObjectOf(tidestore::RowServer(row)));
//   std::vector<ydl::NewValue> args;
//   std::vector<ydl::Value> tags;
//   (*inv)->Prepare(ctx, "Get", 1, &args, &tags);    // tags: the access tag "Read"
//   ... decode into args[i].rv() ...
//   std::vector<base::Any> results;
//   base::Error err = (*inv)->Invoke(ctx, call, "Get", args, &results);
//
// Thread safety: any number of threads may make and use invokers at once;
// the registry is guarded by a reader/writer lock and its entries, like the
// invokers, never change once made.
#ifndef Y42_RPC_INVOKER_H_
#define Y42_RPC_INVOKER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "y42/rpc/model.h"
#include "y42/rpc/reflect.h"
#include "y42/ydlroot/signature/signature.h"

namespace y42::rpc {

// The invoker of obj; an empty object fails with errReflectInvokerNil, a
// type with a malformed operation with errAbortedDetail, one that serves
// nothing and answers no glob with errNoCompatibleMethods, inconsistent tags
// with errTagError.
base::Result<std::shared_ptr<Invoker>> ReflectInvoker(const Object& obj);
// The same; a failure is a programming error that stops the process.
std::shared_ptr<Invoker> ReflectInvokerOrDie(const Object& obj);

// For every operation of the object's type, none when it qualifies as an RPC
// method with consistent tags, else the reason. Empty for no operations.
std::map<std::string, base::Error> TypeCheckMethods(const Object& obj);

// An invoker that serves no method and whose glob lists `children` (those
// the matcher matches, in order).
std::shared_ptr<Invoker> ChildrenGlobberInvoker(std::vector<std::string> children);

}  // namespace y42::rpc

#endif  // Y42_RPC_INVOKER_H_
