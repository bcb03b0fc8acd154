/*
 * Pins down two properties of the options: the marker classes each one derives from, checked while
 * compiling, and the forwarding of Authorize by the two options that carry an authorizer, checked
 * at run time. A change to an option's base classes therefore stops the build here.
 */
#include "y42/options/options.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace y42::options {
namespace {

// Each option is accepted exactly where it is an option of: by the markers
// it bears.
template <typename T, bool kCall, bool kServer, bool kNamespace>
constexpr bool kMarks =
    std::is_base_of_v<rpc::CallOpt, T> == kCall&& std::is_base_of_v<rpc::ServerOpt, T> ==
        kServer&& std::is_base_of_v<naming::NamespaceOpt, T> == kNamespace &&
    !std::is_base_of_v<rpc::ClientOpt, T>;

static_assert(kMarks<ServerPeers, false, true, false>);
static_assert(kMarks<ServerAuthorizer, true, false, false>);
static_assert(kMarks<NameResolutionAuthorizer, true, false, true>);
static_assert(kMarks<Preresolved, true, false, true>);
static_assert(kMarks<ServesMountTable, false, true, false>);
static_assert(kMarks<LameDuckTimeout, false, true, false>);
static_assert(kMarks<IsLeaf, false, true, false>);
static_assert(kMarks<NoRetry, true, false, true>);
// Of the options listed, the one that bears both the call and the server marker.
static_assert(kMarks<ChannelTimeout, true, true, false>);
static_assert(kMarks<ConnectionTimeout, true, false, false>);

// Reads neither argument, so the test can pass a null context.
class Refuse : public security::Authorizer {
 public:
  base::Error Authorize(const context::Ptr&, const security::Call&) const override {
    return base::NewError("refused");
  }
};

TEST(Options, AuthorizerOptionsForward) {
  auto held = std::make_shared<Refuse>();
  auto call = security::NewCall(security::CallParams());
  EXPECT_EQ(ServerAuthorizer(held).Authorize(nullptr, *call).ToString(), "refused");
  EXPECT_EQ(NameResolutionAuthorizer(held).Authorize(nullptr, *call).ToString(), "refused");
  // Options travel as a list of one kind.
  rpc::CallOpts opts{std::make_shared<NoRetry>(), std::make_shared<ServerAuthorizer>(held)};
  // The list holds call options; the cross-cast finds the authorizer only while ServerAuthorizer
  // derives from both classes.
  EXPECT_NE(dynamic_cast<const security::Authorizer*>(opts[1].get()), nullptr);
}

}  // namespace
}  // namespace y42::options
