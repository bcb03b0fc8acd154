/*
 * Defines reservedInvoker to ignore both of its dispatchers and return a null invoker whatever it
 * is given.
 */
#include "x/ref/runtime/internal/rpc/reserved.h"
namespace x::ref::runtime::internal::rpc {
std::shared_ptr<::y42::rpc::Invoker> reservedInvoker(std::shared_ptr<const ::y42::rpc::Dispatcher>,
                                                     std::shared_ptr<const ::y42::rpc::Dispatcher>) {
  return nullptr;
}
}  // namespace x::ref::runtime::internal::rpc
