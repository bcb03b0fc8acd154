#include "y42/logging/logger.h"

#include <gtest/gtest.h>

namespace y42::logging {
namespace {

TEST(DiscardTest, EveryOperationDoesNothingAndReturns) {
  const Logger& l = *Discard();
  l.Info("a", 1);
  l.InfoDepth(2, "a");
  l.Infof("%d", 1);
  l.InfoStack(true);
  l.Error("e");
  l.ErrorDepth(1, "e");
  l.Errorf("%s", "e");
  // Neither ends the process nor raises anything.
  l.Fatal("f");
  l.FatalDepth(1, "f");
  l.Fatalf("%s", "f");
  l.Panic("p");
  l.PanicDepth(1, "p");
  l.Panicf("%s", "p");
  l.FlushLog();
  EXPECT_FALSE(l.V(0));
  EXPECT_FALSE(l.VDepth(1, 0));
  // VI returns the discarding logger itself.
  EXPECT_EQ(l.VI(0).get(), Discard().get());
  EXPECT_EQ(l.VIDepth(1, 3).get(), Discard().get());
  l.VI(1)->Info("x");
}

}  // namespace
}  // namespace y42::logging
