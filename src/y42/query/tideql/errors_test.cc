/*
 * Checks that the tideql error constructors fill an error's parameter list and message, and that a
 * sample of the error identifiers are distinct and marked as not retryable.
 */
#include "y42/query/tideql/errors.h"

#include <gtest/gtest.h>

#include <set>

#include "y42/context/context.h"
#include "y42/query/engine/internal/memdb_testutil.h"

namespace y42::query::tideql {
namespace {

TEST(ErrorsTest, ParametersAndMessages) {
  engine::testing::InitForTest();
  auto [ctx, cancel] = context::RootContext();
  ctx = yerror::WithComponentName(ctx, "comp");
  base::Error err = NewErrExpectedFrom(ctx, 7, "x");
  const auto* e = err.As<yerror::E>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, "yx/y42/query/tideql.ExpectedFrom");
  // Two entries precede the caller's own arguments: the component name is at 0, so 7 and "x" land
  // at 2 and 3.
  ASSERT_EQ(e->ParamList.size(), 4u);
  EXPECT_EQ(*e->ParamList[0].Get<std::string>(), "comp");
  EXPECT_EQ(*e->ParamList[2].Get<int64_t>(), 7);
  EXPECT_EQ(*e->ParamList[3].Get<std::string>(), "x");
  EXPECT_NE(e->Msg().find("[7]Expected 'from', found x."), std::string::npos) << e->Msg();

  base::Error nf = NewErrPreparedStatementNotFound(ctx);
  // With no arguments of its own, the error keeps just those two leading entries.
  EXPECT_EQ(nf.As<yerror::E>()->ParamList.size(), 2u);
  EXPECT_NE(nf.ToString().find("[0]Prepared statement not found."), std::string::npos);
  cancel();
}

TEST(ErrorsTest, IdentifiersAreDistinct) {
  std::set<std::string> ids;
  for (const yerror::IDAction* id : std::initializer_list<const yerror::IDAction*>{
           &ErrBadFieldInWhere, &ErrComplexConversionError, &ErrOperationNotSupported,
           &ErrNotWritable, &ErrExpectedFrom, &ErrOffsetMustBeGe0}) {
    // insert reports false for an ID already in the set, so a duplicate fails here.
    EXPECT_TRUE(ids.insert(id->ID).second);
    EXPECT_EQ(id->Action, yerror::NoRetry);
  }
}

}  // namespace
}  // namespace y42::query::tideql
