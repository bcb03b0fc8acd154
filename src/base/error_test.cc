/*
 * Checks that errors compare by identity, that a SingletonError yields one object even when
 * threads race for it, and that Result holds either a value or a real error. The death tests cover
 * the misuses that stop the process.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace base {
namespace {

TEST(ErrorTest, EmptyMeansSuccessAndIdentityDecidesEquality) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.ToString(), "<nil>");

  Error a = NewError("boom");
  Error b = NewError("boom");
  EXPECT_TRUE(a);
  EXPECT_EQ(a.ToString(), "boom");
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b) << "same text, different objects";
  EXPECT_EQ(EndOfStream(), EndOfStream());
  EXPECT_EQ(EndOfStream().ToString(), "EOF");
}

TEST(SingletonErrorTest, EveryCallerGetsTheSameError) {
  // Static, so the thread lambdas can use it without a capture. Nothing calls it before the
  // threads start, so they compete to make the error.
  static const SingletonError err{"x: stuck"};
  std::vector<Error> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size already, so the references stay valid and each thread writes its
  // own element.
  for (Error& e : seen) threads.emplace_back([&e] { e = err(); });
  for (std::thread& t : threads) t.join();
  for (const Error& e : seen) EXPECT_EQ(e, err());
  EXPECT_EQ(err().ToString(), "x: stuck");
  EXPECT_NE(err(), NewError("x: stuck"));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.error().ok());

  Result<int> e = NewError("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().ToString(), "bad");
  EXPECT_EQ(e.value_or(3), 3);
}

struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Square : Shape {
  int Sides() const override { return 4; }
};

Result<std::string> Name(bool fail) {
  if (fail) return NewError("no name");
  return "x";
}
// The returned pointer is to a Square, so this needs a conversion to the Result's value type as
// well as the wrapping.
Result<std::shared_ptr<const Shape>> MakeShape() { return std::make_shared<Square>(); }

TEST(ResultTest, BuiltFromAnythingConvertibleToItsValue) {
  EXPECT_EQ(*Name(false), "x");
  EXPECT_EQ(Name(true).error().ToString(), "no name");
  EXPECT_EQ((*MakeShape())->Sides(), 4);
}

TEST(ResultDeathTest, ValueOfErrorStops) {
  Result<int> e = NewError("bad");
  EXPECT_DEATH((void)*e, "value of an error: bad");
  // An empty Error would leave the Result with neither value nor error, so constructing it must
  // abort.
  EXPECT_DEATH(
      {
        Result<int> r{Error{}};
        (void)r;
      },
      "empty error");
}

}  // namespace
}  // namespace base
