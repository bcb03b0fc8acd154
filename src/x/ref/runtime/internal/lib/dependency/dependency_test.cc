#include "x/ref/runtime/internal/lib/dependency/dependency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace x::ref::runtime::internal::lib::dependency {
namespace {

// Distinct identities.
char a, b, c;

TEST(DependencyTest, EmptyGraph) {
  Graph g;
  g.CloseAndWait (&a)();  // a done operation that does nothing
  g.CloseAndWaitForAll();
}

TEST(DependencyTest, MissingDependencyChangesNothing) {
  Graph g;
  EXPECT_EQ(g.Depend(&b, {&a}), NotFoundError());
  // b was not registered: closing everything does not wait for it.
  g.CloseAndWaitForAll();
}

TEST(DependencyTest, ClosingObjectTakesNoNewDependents) {
  Graph g;
  ASSERT_FALSE(g.Depend(&a, {}));
  std::function<void()> done = g.CloseAndWait(&a);
  EXPECT_EQ(g.Depend(&b, {&a}), NotFoundError());
  done();
  g.CloseAndWaitForAll();
}

// Closes obj on a thread of its own; `stopped` records each object's stop in
// order, which the closing thread appends when its wait ends.
class Closer {
 public:
  Closer(Graph& g, const void* obj, std::vector<const void*>& stopped, std::mutex& mu)
      : t_([&g, obj, &stopped, &mu] {
          std::function<void()> done = g.CloseAndWait(obj);
          {
            std::lock_guard l(mu);
            stopped.push_back(obj);
          }
          done();
        }) {}
  ~Closer() { t_.join(); }

 private:
  std::thread t_;
};

TEST(DependencyTest, AnObjectStopsAfterItsDependents) {
  // a <- b <- c, each counted as often as it was named.
  for (int repeat : {1, 2}) {
    Graph g;
    ASSERT_FALSE(g.Depend(&a, {}));
    std::vector<Graph::Key> onA(repeat, &a);
    ASSERT_FALSE(g.Depend(&b, onA));
    ASSERT_FALSE(g.Depend(&c, {&b}));
    std::vector<const void*> stopped;
    std::mutex mu;
    {
      // Closing starts in the wrong order; the stops still come right.
      Closer ca(g, &a, stopped, mu);
      Closer cb(g, &b, stopped, mu);
      Closer cc(g, &c, stopped, mu);
      g.CloseAndWaitForAll();
      std::lock_guard l(mu);
      EXPECT_EQ(stopped.size(), 3u);
    }
    EXPECT_EQ(stopped, (std::vector<const void*>{&c, &b, &a})) << repeat;
  }
}

TEST(DependencyTest, RegisteringTwiceAccumulates) {
  Graph g;
  ASSERT_FALSE(g.Depend(&a, {}));
  ASSERT_FALSE(g.Depend(&b, {}));
  ASSERT_FALSE(g.Depend(&b, {&a}));  // one node for b, now depending on a
  std::vector<const void*> stopped;
  std::mutex mu;
  {
    Closer ca(g, &a, stopped, mu);
    Closer cb(g, &b, stopped, mu);
    g.CloseAndWaitForAll();  // b's one done releases both of its registrations
  }
  EXPECT_EQ(stopped, (std::vector<const void*>{&b, &a}));
}

TEST(DependencyTest, ClosingTheGraphRefusesRegistrations) {
  Graph g;
  ASSERT_FALSE(g.Depend(&a, {}));
  std::atomic<bool> allDone = false;
  std::thread all([&] {
    g.CloseAndWaitForAll();
    allDone = true;
  });
  // Wait until the sentinel is gone: a registration naming nothing fails.
  while (true) {
    base::Error err = g.Depend(&c, {});
    if (err) {
      EXPECT_EQ(err, NotFoundError());
      break;
    }
    // Registered before the close began: release it again.
    g.CloseAndWait (&c)();
    std::this_thread::yield();
  }
  EXPECT_FALSE(allDone);
  std::function<void()> done = g.CloseAndWait(&a);
  done();
  all.join();
  EXPECT_TRUE(allDone);
}

}  // namespace
}  // namespace x::ref::runtime::internal::lib::dependency
