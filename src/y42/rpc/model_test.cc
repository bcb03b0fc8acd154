/*
 * Compares the texts of the model records with exact strings, including empty records and state
 * numbers outside the enums.
 */
#include "y42/rpc/model.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time.h"

namespace y42::rpc {
namespace {

TEST(ModelText, ListenSpec) {
  struct Case {
    ListenSpec spec;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{{"tcp", ":0"}}, "", nullptr}, R"(("tcp", ":0"))"},
      {{{}, "proxy-name", nullptr}, "proxy(proxy-name)"},
      {{{{"tcp", ":0"}, {"ws", "a\"b"}}, "p", nullptr}, R"(("tcp", ":0") ("ws", "a\"b") proxy(p))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.spec.String(), c.want);

  // The copy owns its address list: adding to b leaves a with one address.
  ListenSpec a{{{"tcp", ":0"}}, "p", nullptr};
  ListenSpec b = a.Copy();
  b.Addrs.push_back({"tcp", ":1"});
  EXPECT_EQ(a.Addrs.size(), 1u);
  EXPECT_EQ(b.Proxy, "p");
}

TEST(ModelText, States) {
  EXPECT_EQ(ServerState(ServerState::Active).String(), "Active");
  EXPECT_EQ(ServerState(ServerState::Stopped).String(), "Stopped");
  // 3 is the first number past Stopped, as 4 below is past Unmounting.
  EXPECT_EQ(ServerState(3).String(), "%!s(rpc.ServerState=3)");
  EXPECT_EQ(PublisherState(PublisherState::Unmounting).String(), "Unmounting");
  EXPECT_EQ(PublisherState(4).String(), "Unknown");
}

TEST(ModelText, PublisherEntry) {
  base::Time t = base::FromUnix(1500000000, 500000000);
  PublisherEntry e;
  EXPECT_EQ(e.String(), "");
  e.LastUnmount = t;
  EXPECT_EQ(e.String(), "Unmounted @ " + t.String());
  e.LastUnmountErr = base::NewError("gone");
  e.LastMount = t;
  // 80,000,000,000 nanoseconds are 80 seconds, printed as 1m20s.
  e.TTL = base::Duration::FromNanoseconds(80'000'000'000);
  e.LastMountErr = base::NewError("late");
  // The mount part comes first although it was set last and both times are equal.
  EXPECT_EQ(e.String(),
            "Mounted @ " + t.String() + " TTL 1m20s late Unmounted @ " + t.String() + " gone");
}

}  // namespace
}  // namespace y42::rpc
