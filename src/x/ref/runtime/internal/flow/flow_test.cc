/*
 * Checks, over a table of errors, which ones MaybeWrapError returns untouched and which it wraps
 * as DialFailed, and that no error passes through as none.
 */
#include "x/ref/runtime/internal/flow/flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/flow/flow.h"

namespace x::ref::runtime::internal::flow {
namespace {

namespace yerror = ::y42::yerror;

TEST(MaybeWrapErrorTest, KeepsErrorAndFlowIdentifiers) {
  conn::Init();
  // Has "/message" after "flow" instead of a dot, so it is kept only because the test is on the
  // bare prefix.
  const yerror::IDAction invalidMsg{"yx/y42/flow/message.InvalidMsg", yerror::NoRetry};
  struct Case {
    std::string name;
    base::Error err;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"flow message error", yerror::New(invalidMsg, nullptr), true},
      {"error module", yerror::New(yerror::ErrTimeout, nullptr), true},
      {"flow error", ::y42::flow::NewErrBadState(nullptr, base::NewError("x")), true},
      {"plain", base::NewError("connection reset"), false},
      {"end of stream", base::EndOfStream(), false},
      {"connection error", conn::NewErrSend(nullptr, "Setup", "peer", base::NewError("x")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = MaybeWrapError(::y42::flow::ErrDialFailed, nullptr, c.err);
    if (c.kept) {
      EXPECT_EQ(got, c.err);
      continue;
    }
    // Identifier and action both come from the wrapping ErrDialFailed, not from the cause.
    EXPECT_EQ(yerror::IDOf(got), "yx/y42/flow.DialFailed");
    EXPECT_EQ(yerror::ActionOf(got), yerror::NoRetry);
    const auto* e = got.As<yerror::E>();
    // ASSERT, since e is dereferenced next; a failure here ends the test, and later cases do not
    // run.
    ASSERT_NE(e, nullptr);
    // The cause is the wrapped error's parameter, after component and operation.
    ASSERT_EQ(e->ParamList.size(), 3u);
    const base::Error* cause = e->ParamList[2].Get<base::Error>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(*cause, c.err);
    // The cause's text must stay readable at the end of the wrapped message.
    EXPECT_TRUE(got.ToString().ends_with(": " + c.err.ToString())) << got.ToString();
  }
}

TEST(MaybeWrapErrorTest, NoErrorStaysNoError) {
  EXPECT_TRUE(MaybeWrapError(::y42::flow::ErrNetwork, nullptr, base::Error()).ok());
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow
