#include "base/signal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {
namespace {

TEST(SignalTest, CloseCallbacksRunOnceUnlessRemovedOrTooLate) {
  SignalPtr s = NewSignal();
  std::vector<std::string> ran;
  uint64_t a = s->OnClose([&] { ran.push_back("a"); });
  uint64_t b = s->OnClose([&] { ran.push_back("b"); });
  uint64_t c = s->OnClose([&] { ran.push_back("c"); });
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  s->RemoveOnClose(b);
  s->RemoveOnClose(0);  // nothing
  EXPECT_TRUE(ran.empty());
  s->Close();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
  // Fired: nothing more is kept or run, by a later Close or otherwise.
  s->Close();
  EXPECT_EQ(s->OnClose([&] { ran.push_back("late"); }), 0u);
  s->RemoveOnClose(c);
  EXPECT_EQ(ran.size(), 2u);
}

TEST(SignalTest, ACallbackMayTakeALockUnderWhichCallbacksAreRemoved) {
  // The owner's lock is held while it removes its callback, and the
  // callback takes the same lock: Close must not hold the signal meanwhile.
  for (int round = 0; round < 200; ++round) {
    SignalPtr s = NewSignal();
    Mutex mu;
    int fired = 0;
    uint64_t id = s->OnClose([&] {
      MutexLock l(&mu);
      ++fired;
      // The signal is usable from its own callback.
      EXPECT_TRUE(s->Closed());
      EXPECT_EQ(s->OnClose([] {}), 0u);
    });
    std::thread closer([s] { s->Close(); });
    {
      MutexLock l(&mu);
      s->RemoveOnClose(id);
    }
    closer.join();
    MutexLock l(&mu);
    EXPECT_LE(fired, 1);
  }
}

}  // namespace
}  // namespace base
