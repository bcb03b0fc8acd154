/*
 * Checks the trie through its public handle and, where the shape of nodes and edges matters,
 * through a friend class that exposes the root. Most content checks gather a scan into a vector of
 * pairs and compare it with a literal list or a std::map, so order, keys and values are tested in
 * one step. The small tests fix single rules such as splitting, merging, bounds and independence
 * of copies; the random one mixes operations in three persistence modes and verifies the copies
 * only at the end.
 */
#include "x/ref/services/tidestore/store/ptrie/ptrie.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "x/ref/services/tidestore/store/ptrie/ptrie_internal.h"

namespace x::ref::services::tidestore::store::ptrie {

// Reaches the root for the shape checks.
class TrieTestPeer {
 public:
  // The pointer is borrowed: a later change to t may put another root in place, so a test fetches
  // it again after each change it inspects.
  static const internal::pnode* Root(const T& t) { return t.root_.get(); }
};

namespace {

base::Any S(std::string s) { return base::Any(std::move(s)); }

// Collects a scan as pairs. It dereferences each value as a std::string without a check, so it
// suits only tries whose values are strings.
std::vector<std::pair<std::string, std::string>> All(const T& t, std::string_view start = "",
                                                     std::string_view limit = "") {
  std::vector<std::pair<std::string, std::string>> out;
  std::string k;
  for (Stream s = t.Scan(start, limit); s.Advance();) {
    // The key is copied out of the view at once, because k is reused as the buffer on the next
    // round.
    out.emplace_back(std::string(s.Key(&k)), *s.Value().Get<std::string>());
  }
  return out;
}

TEST(PtrieTest, EmptyTrie) {
  T t = New(true);
  EXPECT_TRUE(t.Get("a").Empty());
  t.Delete("a");
  EXPECT_TRUE(t.Empty());
  Stream s = t.Scan("", "");
  EXPECT_FALSE(s.Advance());
}

// The empty key has no bits, so its value sits in the root itself. Deleting "a" leaves a root with
// a value and no edge; only the second delete empties the trie.
TEST(PtrieTest, EmptyKeyAtRoot) {
  T t = New(true);
  t.Put("", S("root"));
  t.Put("a", S("1"));
  EXPECT_EQ(All(t), (std::vector<std::pair<std::string, std::string>>{{"", "root"}, {"a", "1"}}));
  t.Delete("a");
  t.Delete("");
  EXPECT_TRUE(t.Empty());
}

// 'a' (0x61) and 'b' (0x62) share their first 6 bits.
TEST(PtrieTest, SplitAndMergeShapes) {
  // 0x61 is 01100001 and 0x62 is 01100010. The common 011000 becomes one 6-bit edge, and the
  // remaining 01 and 10 become the two 2-bit edges of a node at position 6, which can hold no
  // value because 6 is no multiple of 8.
  T t = New(true);
  t.Put("a", S("1"));
  t.Put("b", S("2"));
  const internal::pnode* root = TrieTestPeer::Root(t);
  ASSERT_TRUE(root->child[0]);
  EXPECT_FALSE(root->child[1]);
  EXPECT_EQ(root->child[0]->bitlen, 6u);
  const internal::pnode* mid = root->child[0]->node.get();
  EXPECT_TRUE(mid->value.Empty());
  ASSERT_TRUE(mid->child[0] && mid->child[1]);
  EXPECT_EQ(mid->child[0]->bitlen, 2u);
  EXPECT_EQ(mid->child[1]->bitlen, 2u);

  // Without "a" the middle node would have no value and one edge, which the invariants forbid. Its
  // 6-bit and 2-bit edges must therefore join into one of 8 bits that leads straight to "b".
  t.Delete("a");
  root = TrieTestPeer::Root(t);
  ASSERT_TRUE(root->child[0]);
  EXPECT_EQ(root->child[0]->bitlen, 8u);
  EXPECT_EQ(*root->child[0]->node->value.Get<std::string>(), "2");
  EXPECT_EQ(All(t), (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
}

TEST(PtrieTest, PrefixKeys) {
  T t = New(true);
  t.Put("ab", S("2"));
  t.Put("a", S("1"));  // ends inside the edge of "ab": splits it
  const internal::pnode* root = TrieTestPeer::Root(t);
  const internal::pnode* a = root->child[0]->node.get();
  EXPECT_EQ(*a->value.Get<std::string>(), "1");
  // The node for "a" may keep a single edge because it holds a value; a valueless node below the
  // root needs both.
  EXPECT_EQ((a->child[0] != nullptr) + (a->child[1] != nullptr), 1);
  t.Delete("ab");
  a = TrieTestPeer::Root(t)->child[0]->node.get();
  EXPECT_FALSE(a->child[0] || a->child[1]);
  EXPECT_EQ(t.Get("a").Get<std::string>() ? *t.Get("a").Get<std::string>() : "", "1");
}

TEST(PtrieTest, CopyIsIndependent) {
  T t = New(true);
  t.Put("a", S("1"));
  t.Put("b", S("2"));
  // Opened before the copy and the changes, so it must still show "a" and "b" when read at the
  // end.
  Stream open = t.Scan("", "");
  T c = t.Copy();
  t.Put("a", S("changed"));
  t.Delete("b");
  // Writes now go both ways: t must not gain "c", and c must keep the old "a" and the deleted "b".
  c.Put("c", S("3"));
  EXPECT_EQ(All(t), (std::vector<std::pair<std::string, std::string>>{{"a", "changed"}}));
  EXPECT_EQ(All(c),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  std::string k;
  std::vector<std::string> seen;
  while (open.Advance()) seen.emplace_back(open.Key(&k));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(PtrieTest, NullValueDeletes) {
  T t = New(true);
  t.Put("a", S("1"));
  t.Put("a", base::Any());
  EXPECT_TRUE(t.Empty());
}

TEST(PtrieTest, ScanBounds) {
  T t = New(true);
  // Each value equals its key, and the cases below compare keys only.
  for (const char* k : {"a", "b", "bb", "d"}) t.Put(k, S(k));
  struct Case {
    std::string start, limit;
    std::vector<std::string> want;
  };
  // A limit equal to or below the start gives an empty range, not an error. The zero-byte start is
  // built with an explicit length, since a plain C string would end at that byte and give an empty
  // start.
  const Case cases[] = {
      {"", "", {"a", "b", "bb", "d"}},
      {"b", "d", {"b", "bb"}},
      {"ba", "", {"bb", "d"}},  // a start between keys begins at the larger
      {"c", "", {"d"}},
      {"e", "", {}},
      {"d", "b", {}},
      {"b", "b", {}},
      {std::string("\x00", 1), "bb", {"a", "b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (auto& [k, v] : All(t, c.start, c.limit)) got.push_back(k);
    EXPECT_EQ(got, c.want) << "[" << c.start << ", " << c.limit << ")";
  }
}

TEST(PtrieTest, Fatals) {
  T t = New(true);
  t.Put("a", S("1"));
  Stream s = t.Scan("", "");
  // A death test runs its statement in a child process, so s is still unadvanced here for the
  // checks that follow.
  EXPECT_DEATH(s.Key(nullptr), "nothing staged");
  ASSERT_TRUE(s.Advance());
  // The trie has one key, so this second call ends the stream and also clears the staged pair,
  // which the next check relies on.
  ASSERT_FALSE(s.Advance());
  EXPECT_DEATH(s.Value(), "nothing staged");
  EXPECT_DEATH(New(false).Copy(), "the ptrie was not created in persistent mode");
}

// Random operations on a persistent trie, an in-place one, and one made
// persistent halfway, against an ordered map, with keys from a small
// alphabet so that prefixes and splits abound; copies taken along the way
// must keep their contents.
TEST(PtrieTest, RandomModel) {
  enum Mode { kPersistent, kInPlace, kPersistLater };
  for (Mode mode : {kPersistent, kInPlace, kPersistLater}) {
    // Fixed seeds 1, 2 and 3 make a failure repeatable and give each mode its own sequence.
    std::mt19937 rng(1 + mode);
    T t = New(mode == kPersistent);
    bool persistent = mode == kPersistent;
    std::map<std::string, std::string> model;
    std::vector<std::pair<T, std::map<std::string, std::string>>> copies;
    // Keys have 0 to 4 bytes from six, so at most 1555 differ and repeats are frequent. 0x7f and
    // 0x80 differ in their first bit, and the bytes from 0x80 up check that order is unsigned, as
    // in std::map.
    auto randomKey = [&] {
      std::string k;
      int n = rng() % 5;
      const char alphabet[] = {'\x00', 'a', 'b', '\x7f', '\x80', '\xff'};
      for (int i = 0; i < n; ++i) k.push_back(alphabet[rng() % 6]);
      return k;
    };
    for (int i = 0; i < 4000; ++i) {
      std::string k = randomKey();
      switch (rng() % 4) {
        case 0:
        case 1: {
          // The step number as value makes each write distinct, so a stale value shows up as a
          // mismatch.
          std::string v = std::to_string(i);
          t.Put(k, S(v));
          model[k] = v;
          break;
        }
        case 2:
          t.Delete(k);
          model.erase(k);
          break;
        case 3: {
          base::Any got = t.Get(k);
          auto it = model.find(k);
          ASSERT_EQ(got.Empty(), it == model.end()) << i;
          if (!got.Empty()) {
            ASSERT_EQ(*got.Get<std::string>(), it->second);
          }
          break;
        }
      }
      // This comes before the copy below, so at step 2000 the trie is already persistent and its
      // first copy is taken in that same step.
      if (mode == kPersistLater && i == 2000) {
        t.Persist();
        persistent = true;
      }
      // The model is copied along with the trie, as the contents this copy must still have after
      // the remaining steps.
      if (persistent && i % 500 == 0) copies.emplace_back(t.Copy(), model);
      if (i % 97 == 0) {
        std::string a = randomKey(), b = randomKey();
        std::vector<std::pair<std::string, std::string>> want;
        for (auto it = model.lower_bound(a); it != model.end() && (b.empty() || it->first < b);
             ++it) {
          want.emplace_back(*it);
        }
        ASSERT_EQ(All(t, a, b), want) << i;
      }
    }
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    ASSERT_EQ(All(t), Pairs(model.begin(), model.end()));
    for (auto& [c, m] : copies) ASSERT_EQ(All(c), Pairs(m.begin(), m.end()));
  }
}

TEST(PtrieTest, AppendBits) {
  std::string a("\xA0", 1);  // 1010 0000
  // Here l / 8 is 0, so b[0] merges into the existing byte and the string grows by one byte, not
  // two.
  internal::appendBits(&a, 3, std::string("\x1F\xAA", 2));
  EXPECT_EQ(a, std::string("\xBF\xAA", 2));  // 101 then 11111, then 0xAA
}

}  // namespace
}  // namespace x::ref::services::tidestore::store::ptrie
