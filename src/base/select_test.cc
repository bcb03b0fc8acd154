#include "base/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace base {
namespace {

constexpr Duration kHang = 30 * Second;

TEST(SelectTest, DefaultRunsOnlyWhenNothingIsReady) {
  Chan<int> ch(1);
  int got = 0;
  bool defaulted = false;
  auto sel = [&] {
    got = 0;
    defaulted = false;
    return Select()
        .Recv(ch, [&](std::optional<int> v) { got = v.value_or(-1); })
        .OnSignal(nullptr, [] { ADD_FAILURE() << "null signal fired"; })
        .Recv(Chan<int>::Nil(), [](std::optional<int>) { ADD_FAILURE() << "nil channel"; })
        .Default([&] { defaulted = true; })
        .Run();
  };
  EXPECT_EQ(sel(), 3);
  EXPECT_TRUE(defaulted);
  ch.Send(5);
  EXPECT_EQ(sel(), 0);
  EXPECT_EQ(got, 5);
  ch.Close();
  EXPECT_EQ(sel(), 0);  // a closed channel is ready, with the end
  EXPECT_EQ(got, -1);
}

TEST(SelectTest, ChoosesAmongReadyCasesAtRandom) {
  Chan<int> a(1), b(1);
  SignalPtr closed = ClosedSignal();
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    int n = Select()
                .Recv(a, [](std::optional<int>) {})
                .Recv(b, [](std::optional<int>) {})
                .OnSignal(closed)
                .Run();
    ++counts[n];
  }
  for (int c : counts) EXPECT_GT(c, 600);  // about 1000 each
}

TEST(SelectTest, SendCases) {
  Chan<int> ch(1);
  bool sent = false;
  EXPECT_EQ(Select().Send(ch, 1, [&] { sent = true; }).Default().Run(), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(Select().Send(ch, 2, [&] { sent = true; }).Default().Run(), 1);  // full
  EXPECT_EQ(ch.Recv(), 1);
  ch.Close();
  bool ok = true;
  EXPECT_EQ(Select().Send(ch, 3, [&](bool s) { ok = s; }).Run(), 0);
  EXPECT_FALSE(ok);  // closed: ready, but not sent

  // A select cannot meet itself on an unbuffered channel.
  Chan<int> u;
  EXPECT_EQ(Select().Send(u, 1).Recv(u).Default().Run(), 2);
}

TEST(SelectTest, BlockedSelectIsWokenByEachKindOfCase) {
  // Receive: another thread sends on the second channel.
  {
    Chan<int> a, b;
    std::thread t([b] { b.Send(42); });
    int got = 0;
    EXPECT_EQ(Select()
                  .Recv(a, [](std::optional<int>) {})
                  .Recv(b, [&](std::optional<int> v) { got = *v; })
                  .Run(),
              1);
    EXPECT_EQ(got, 42);
    t.join();
  }
  // Send: a plain receive takes the value the select offers.
  {
    Chan<int> a;
    std::thread t([a] { EXPECT_EQ(a.Recv(), 7); });
    EXPECT_EQ(Select().Send(a, 7).Run(), 0);
    t.join();
  }
  // Signal.
  {
    SignalPtr s = NewSignal();
    std::thread t([s] { s->Close(); });
    EXPECT_EQ(Select().Recv(Chan<int>()).OnSignal(s).Run(), 1);
    t.join();
  }
  // Close of a channel.
  {
    Chan<int> a;
    std::thread t([a] { a.Close(); });
    std::optional<int> got = 1;
    EXPECT_EQ(Select().Recv(a, [&](std::optional<int> v) { got = v; }).Run(), 0);
    EXPECT_FALSE(got);
    t.join();
  }
}

// A select is run once: Run takes an rvalue, and a second run stops.
template <typename S>
concept Runnable = requires(S s) {
  static_cast<S&&>(s).Run();
};
static_assert(Runnable<Select&&>);
static_assert(!Runnable<Select&>, "a select in a variable is run with std::move");

TEST(SelectTest, BuiltInAVariableRunsOnce) {
  Chan<int> ch(1);
  ch.Send(4);
  int got = 0;
  Select sel;
  sel.Recv(ch, [&](std::optional<int> v) { got = *v; });
  sel.Default();
  EXPECT_EQ(std::move(sel).Run(), 0);
  EXPECT_EQ(got, 4);
  EXPECT_DEATH((void)std::move(sel).Run(), "run twice");
}

TEST(SelectTest, AfterFiresWhenNothingElseDoes) {
  Chan<int> never;
  EXPECT_EQ(Select().Recv(never).After(Millisecond).Run(), 1);
  EXPECT_EQ(Select().Recv(never).After(-Second).Default().Run(), 1);  // due at once
  // The earliest of two timeouts wins.
  EXPECT_EQ(Select().After(kHang).After(Millisecond).Run(), 1);
}

TEST(SelectTest, AfterOnAFakeClock) {
  FakeClock clock;
  std::atomic<int> chosen{-1};
  std::thread t([&] { chosen = Select().Recv(Chan<int>()).After(Minute, nullptr, &clock).Run(); });
  clock.WaitForTimers(1);
  clock.Advance(Minute - Nanosecond);
  EXPECT_EQ(chosen, -1);
  clock.Advance(Nanosecond);
  t.join();
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // A chosen other case disarms the timer.
  Chan<int> ready(1);
  ready.Send(1);
  EXPECT_EQ(Select().Recv(ready).After(Minute, nullptr, &clock).Run(), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Selects on both ends of the same unbuffered channels, from several
// threads at once, together with plain operations: every item is delivered
// exactly once and nobody hangs.
TEST(SelectTest, SelectsMeetingSelectsStress) {
  constexpr int kPerSender = 2000;
  Chan<int> a, b;
  SignalPtr stop = NewSignal();
  std::atomic<int64_t> received_sum{0};
  std::atomic<int> received{0};
  auto receiver = [&] {
    for (;;) {
      bool done = false;
      Select()
          .Recv(a, [&](std::optional<int> v) { received_sum += *v, ++received; })
          .Recv(b, [&](std::optional<int> v) { received_sum += *v, ++received; })
          .OnSignal(stop, [&] { done = true; })
          .Run();
      if (done) return;
    }
  };
  auto sender = [&](int base) {
    for (int i = 1; i <= kPerSender; ++i) {
      if (i % 3 == 0) {
        a.Send(base + i);
      } else {
        Select().Send(a, base + i).Send(b, base + i).Run();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(receiver);
  // One plain receiver on b as well.
  std::thread plain([&] {
    for (;;) {
      bool done = false;
      Select()
          .Recv(b, [&](std::optional<int> v) { received_sum += *v, ++received; })
          .OnSignal(stop, [&] { done = true; })
          .Run();
      if (done) return;
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) senders.emplace_back(sender, s * kPerSender);
  for (auto& t : senders) t.join();
  stop->Close();
  for (auto& t : threads) t.join();
  plain.join();
  int64_t n = 3 * kPerSender;
  EXPECT_EQ(received, n);
  EXPECT_EQ(received_sum, n * (n + 1) / 2);
}

}  // namespace
}  // namespace base
