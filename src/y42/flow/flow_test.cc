/*
 * Checks the protocol table and the flow error constructors. A fake transport logs its calls as
 * text, so the tests can tell which object was reached and with which protocol name. The table
 * tests register fakes and read them back, the death test covers a missing entry, and the last
 * test inspects the id, action and text of three errors. Entries stay in the table after a test
 * ends, since nothing removes them.
 */
#include "y42/flow/flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace y42::flow {
namespace {

// A transport that records the protocol names it is handed.
class recordingProtocol final : public Protocol {
 public:
  base::Result<std::shared_ptr<Conn>> Dial(const context::Ptr&, const std::string& protocol,
                                           const std::string& address, base::Duration) override {
    calls.push_back("Dial " + protocol + " " + address);
    return base::NewError("no dialing here");
  }
  base::Result<std::shared_ptr<Listener>> Listen(const context::Ptr&, const std::string& protocol,
                                                 const std::string& address) override {
    calls.push_back("Listen " + protocol + " " + address);
    return base::NewError("no listening here");
  }
  base::Result<ResolveResult> Resolve(const context::Ptr&, const std::string& protocol,
                                      const std::string& address) override {
    calls.push_back("Resolve " + protocol + " " + address);
    // Succeeds, unlike Dial and Listen, and echoes the name it was handed, so a test can see that
    // name in the result too.
    return ResolveResult{protocol, {address}};
  }
  std::vector<std::string> calls;
};

// The table is process-wide: every test uses names of its own.

TEST(ProtocolTableTest, RegisterReplacesAndReportsEarlierEntry) {
  auto first = std::make_shared<recordingProtocol>();
  auto second = std::make_shared<recordingProtocol>();
  EXPECT_FALSE(RegisterProtocol("t1-tcp", first, {"t1-tcp", "t1-tcp4"}));
  // The second call finds the entry of the first, so it returns true; the new names replace the
  // old list and are not merged with it.
  EXPECT_TRUE(RegisterProtocol("t1-tcp", second, {"t1-tcp6"}));
  RegisteredProtocolEntry e = RegisteredProtocol("t1-tcp");
  EXPECT_EQ(e.Protocol, second);
  EXPECT_EQ(e.Names, std::vector<std::string>{"t1-tcp6"});
}

TEST(ProtocolTableTest, Lookups) {
  auto p = std::make_shared<recordingProtocol>();
  RegisterProtocol("t2-tcp4", p);  // no names: its own
  RegisterProtocol("t2-ws", p, {"t2-ws", "t2-ws4", "t2-ws6"});
  struct Case {
    std::string name;
    bool found;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"t2-tcp4", true, {"t2-tcp4"}}, {"t2-ws", true, {"t2-ws", "t2-ws4", "t2-ws6"}},
      {"t2-ws4", false, {}},  // a fall-back name is no entry of its own
      {"t2-never", false, {}},        {"T2-TCP4", false, {}},  // names are exact
  };
  for (const Case& c : cases) {
    RegisteredProtocolEntry e = RegisteredProtocol(c.name);
    // A missing entry comes back as a null transport with empty names, so both fields are checked
    // for every case.
    EXPECT_EQ(e.Protocol != nullptr, c.found) << c.name;
    EXPECT_EQ(e.Names, c.names) << c.name;
  }
}

TEST(ProtocolTableTest, UnknownProtocolServesEmptyNameAsTheGivenOne) {
  auto wsh = std::make_shared<recordingProtocol>();
  RegisterProtocol("wsh", wsh, {"wsh", "wsh4", "wsh6"});
  auto wrapped = std::make_shared<recordingProtocol>();
  RegisterUnknownProtocol("wsh", wrapped);

  RegisteredProtocolEntry e = RegisteredProtocol("");
  ASSERT_NE(e.Protocol, nullptr);
  EXPECT_EQ(e.Names, (std::vector<std::string>{"wsh", "wsh4", "wsh6"}));
  EXPECT_FALSE(e.Protocol->Dial(nullptr, "", "h:1", base::Duration()).ok());
  // The wrapper ignores even a non-empty name: "other" is logged as "Listen wsh h:2".
  EXPECT_FALSE(e.Protocol->Listen(nullptr, "other", "h:2").ok());
  base::Result<ResolveResult> r = e.Protocol->Resolve(nullptr, "", "h:3");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Protocol, "wsh");
  // The transport given, not the one registered as "wsh", with that name.
  EXPECT_EQ(wrapped->calls,
            (std::vector<std::string>{"Dial wsh h:1", "Listen wsh h:2", "Resolve wsh h:3"}));
  EXPECT_TRUE(wsh->calls.empty());
}

TEST(ProtocolTableDeathTest, UnknownProtocolMustBeRegistered) {
  // The statement runs in a child process, which has to die with this message on stderr; the
  // parent's table is untouched.
  EXPECT_DEATH(RegisterUnknownProtocol("t3-nope", std::make_shared<recordingProtocol>()),
               "t3-nope not registered");
}

TEST(FlowErrorsTest, Constructors) {
  Init();
  base::Error cause = base::NewError("boom");
  struct Case {
    base::Error err;
    std::string id;
  };
  const std::vector<Case> cases = {
      {NewErrNetwork(nullptr, cause), "yx/y42/flow.Network"},
      {NewErrBadArg(nullptr, cause), "yx/y42/flow.BadArg"},
      {NewErrBadState(nullptr, cause), "yx/y42/flow.BadState"},
  };
  for (const Case& c : cases) {
    // An error's id is the package path, a dot and the definition's name.
    EXPECT_EQ(yerror::IDOf(c.err), c.id);
    EXPECT_EQ(yerror::ActionOf(c.err), yerror::NoRetry);
    // The cause's text has to close the message, here ": boom" from NewError("boom").
    EXPECT_TRUE(c.err.ToString().ends_with(": boom")) << c.err.ToString();
  }
}

}  // namespace
}  // namespace y42::flow
