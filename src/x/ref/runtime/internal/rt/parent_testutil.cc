/*
 * Records the key and value of each Set call in call order, under the mutex, and reports success
 * every time.
 */
#include "x/ref/runtime/internal/rt/parent_testutil.h"

#include "y42/rpc/interface_impl.h"

namespace rttest {

YRPC_DEFINE_INTERFACE(Parent, RT_TEST_PARENT);

base::Error parentObject::Set(const y42::context::Ptr&, const y42::rpc::ServerCall&,
                              const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> l(mu);
  sets.emplace_back(key, value);
  return base::Error();
}

}  // namespace rttest
