/*
 * Builds a sample of the package's errors and checks what a receiver sees of each: its id, its
 * retry action and the end of its message. The fixture runs Init before the test body, which fills
 * a table and puts every row through the same checks.
 */
#include "x/ref/runtime/internal/rpc/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y42/rpc/reserved/errors.h"

namespace x::ref::runtime::internal::rpc {
namespace {

class RPCErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(RPCErrorsTest, Messages) {
  struct Case {
    base::Error err;
    // Compared whole, and it need not follow the C++ name: errPeerAuthorizeFailed has an id ending
    // in errPeerAuthorizedFailed.
    std::string id;
    std::string text;  // the message's end
  };
  namespace reserved = ::y42::rpc::reserved;
  // Parameter order shows in the text: 1, 2 must read "called with 1 args, want 2", so swapped
  // counts fail.
  const std::vector<Case> cases = {
      {newErrBadNumInputArgs(nullptr, "a/b", "Get", 1, 2),
       "yx/x/ref/runtime/internal/rpc.badNumInputArgs",
       " wrong number of input arguments for a/b.Get (called with 1 args, want 2)"},
      {newErrBadAuth(nullptr, "s", "M", base::NewError("no")),
       "yx/x/ref/runtime/internal/rpc.badAuth", " not authorized to call s.M: no"},
      {newErrServerPeersEmpty(nullptr), "yx/x/ref/runtime/internal/rpc.serverPeersEmpty",
       " no peers are authorized to communicate with the server"},
      {yerror::New(errRemainingStreamResults, nullptr),
       "yx/x/ref/runtime/internal/rpc.errRemaingStreamResults",
       "stream closed with remaining stream results"},
      {yerror::New(errPeerAuthorizeFailed, nullptr, "b", base::NewError("e")),
       "yx/x/ref/runtime/internal/rpc.errPeerAuthorizedFailed",
       "failed to authorize flow with remote blessings: b : e"},
      // Raised with the rejected servers attached as sub-errors: none here.
      {yerror::AddSubErrs(yerror::New(errNoCompatibleServers, nullptr), nullptr, {}),
       "yx/x/ref/runtime/internal/rpc.errNoComaptibleServers",
       "failed to find any compatible servers"},
      {yerror::New(errNonRootedName, nullptr, "x"),
       "yx/x/ref/runtime/internal/rpc.errNonRootedName", "x does not appear to contain an address"},
      {reserved::NewErrGlobNotImplemented(nullptr), "yx/y42/rpc/reserved.GlobNotImplemented",
       " Glob not implemented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yerror::IDOf(c.err), c.id);
    // The action is fixed for the whole table; an error with another one needs its own field in
    // Case.
    EXPECT_EQ(yerror::ActionOf(c.err), yerror::NoRetry);
    // Text ahead of the expected ending goes unchecked; a failure prints the full message, which
    // identifies the row.
    EXPECT_TRUE(c.err.ToString().ends_with(c.text)) << c.err.ToString();
  }
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
