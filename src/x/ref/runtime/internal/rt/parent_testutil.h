// A launching parent process for tests: the object whose Set the management
// start-up of a child's runtime calls with the name of the child's
// management server. It records every call.
//
//   auto parent = std::make_shared<rttest::parentObject>();
//   WithNewServer(ctx, "", y42::rpc::ObjectOf(rttest::ParentServer(parent)), ...);
//   // Y42_EXEC_CONFIG of the child: MGMT_PARENT_PROCESS_NAME = the server's name, ...
//   parent->sets;   // {{"MGMT_APP_CYCLE_MANAGER_NAME", "<name>"}}, under parent->mu
#ifndef X_REF_RUNTIME_INTERNAL_RT_PARENT_TESTUTIL_H_
#define X_REF_RUNTIME_INTERNAL_RT_PARENT_TESTUTIL_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "y42/rpc/interface.h"

#define RT_TEST_PARENT(M, X)                                                                       \
  M(X, Set, "// Set records a value under a key.", (), ((std::string, key), (std::string, value)), \
    (), NOSTREAM)
namespace rttest {

YRPC_INTERFACE(Parent, "yx/rttest", "// Parent is the test's parent process.", (), RT_TEST_PARENT);

class parentObject final : public ParentServerMethods {
 public:
  base::Error Set(const y42::context::Ptr&, const y42::rpc::ServerCall&, const std::string& key,
                  const std::string& value) override;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sets;  // guarded by mu
};

}  // namespace rttest

#endif  // X_REF_RUNTIME_INTERNAL_RT_PARENT_TESTUTIL_H_
