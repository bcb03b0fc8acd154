#include "x/ref/services/agent/internal/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace x::ref::services::agent::internal::lru {
namespace {

// One step of a case: "put" key value (want: the evicted "key=value", or
// empty), "get" key (want: the value, or "none"), "size" (want: the count).
struct Step {
  std::string op;
  std::string key;
  int value = 0;
  std::string want;
};

struct Case {
  std::string name;
  size_t capacity;
  std::vector<Step> steps;
};

std::string run(Cache<int>& c, const Step& s) {
  if (s.op == "put") {
    auto evicted = c.Put(s.key, s.value);
    return evicted ? evicted->key + "=" + std::to_string(evicted->value) : "";
  }
  if (s.op == "get") {
    auto got = c.Get(s.key);
    return got ? std::to_string(*got) : "none";
  }
  return std::to_string(c.Size());
}

TEST(LruTest, Cases) {
  const std::vector<Case> cases = {
      {"the oldest is evicted; a lookup takes the newest out",
       2,
       {{"put", "a", 1, ""},
        {"put", "a", 2, ""},
        {"put", "b", 3, "a=1"},
        {"size", "", 0, "2"},
        {"get", "a", 0, "2"},
        {"get", "a", 0, "none"},
        {"get", "b", 0, "3"},
        {"size", "", 0, "0"}}},
      // The oldest entry of all is the oldest of its key, not the newest;
      // an entry put back becomes the newest.
      {"equal keys come out newest first",
       3,
       {{"put", "k", 0, ""},
        {"put", "k", 1, ""},
        {"put", "k", 2, ""},
        {"put", "other", 9, "k=0"},
        {"get", "k", 0, "2"},
        {"put", "k", 7, ""},
        {"get", "k", 0, "7"},
        {"get", "k", 0, "1"},
        {"get", "k", 0, "none"},
        {"size", "", 0, "1"}}},
      {"an eviction that empties a key's list forgets the key",
       1,
       {{"put", "a", 1, ""},
        {"put", "b", 2, "a=1"},
        {"get", "a", 0, "none"},
        {"get", "b", 0, "2"},
        {"size", "", 0, "0"}}},
      {"a lookup in an empty cache finds nothing",
       2,
       {{"get", "x", 0, "none"}, {"size", "", 0, "0"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cache<int> c(tc.capacity);
    for (size_t i = 0; i < tc.steps.size(); ++i) {
      const Step& s = tc.steps[i];
      EXPECT_EQ(run(c, s), s.want) << "step " << i << ": " << s.op << " " << s.key;
    }
  }
}

}  // namespace
}  // namespace x::ref::services::agent::internal::lru
