#include "y42/ydl/deep_equal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"

namespace y42::ydl {
namespace {

struct DPoint {
  int32_t X = 0;
  int32_t Y = 0;
  YDL_RECORD(DPoint, "h11test.DPoint", X, Y)
};
YDL_DEFINE_RECORD(DPoint);

struct Floats {
  double F = 0;
  float G = 0;
  YDL_RECORD(Floats, "h11test.Floats", F, G)
};
YDL_DEFINE_RECORD(Floats);

struct Node {
  int32_t V = 0;
  std::shared_ptr<Node> Next;
  YDL_RECORD(Node, "h11test.Node", V, Next)
};
YDL_DEFINE_RECORD(Node);

// Equal to everything of its type, whatever its contents.
struct Loose {
  int32_t A = 0;
  bool YDLEqual(const base::Any&) const { return true; }
  YDL_RECORD(Loose, "h11test.Loose", A)
};
YDL_DEFINE_RECORD(Loose);

// Holds whatever it likes, with no description for the type system.
struct Undescribed {
  int n = 0;
  bool operator==(const Undescribed&) const = default;
};

YDL_UNION(DShape, "h11test.DShape", (Dot, DPoint), (Name, std::string));
YDL_DEFINE_UNION(DShape);

TEST(DeepEqualTest, ScalarsAndFloats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(DeepEqual(int32_t{5}, int32_t{5}));
  EXPECT_FALSE(DeepEqual(int32_t{5}, int32_t{6}));
  EXPECT_TRUE(DeepEqual(std::string("a"), std::string("a")));
  EXPECT_FALSE(DeepEqual(std::string("a"), std::string("b")));
  EXPECT_TRUE(DeepEqual(Floats{-0.0, 0}, Floats{0.0, -0.0f}));
  EXPECT_FALSE(DeepEqual(Floats{nan, 0}, Floats{nan, 0}));
  EXPECT_FALSE(DeepEqual(nan, nan));
  EXPECT_TRUE(DeepEqual(Int32Type(), Int32Type()));
  EXPECT_FALSE(DeepEqual(Int32Type(), Int64Type()));
}

TEST(DeepEqualTest, DifferentNativeTypesSharingASchemaType) {
  // int32_t and int64_t differ in schema too; these share []byte and ?DPoint.
  EXPECT_FALSE(DeepEqual(Bytes("ab"), std::vector<uint8_t>{'a', 'b'}));
  EXPECT_FALSE(DeepEqual(std::optional<DPoint>(DPoint{1, 2}), std::make_shared<DPoint>(1, 2)));
  EXPECT_FALSE(DeepEqual(int32_t{1}, int64_t{1}));
}

TEST(DeepEqualTest, Containers) {
  using M = std::map<std::string, DPoint>;
  const M m{{"a", {1, 2}}, {"b", {3, 4}}};
  EXPECT_TRUE(DeepEqual(m, M{{"b", {3, 4}}, {"a", {1, 2}}}));
  EXPECT_FALSE(DeepEqual(m, M{{"a", {1, 2}}, {"b", {3, 5}}})) << "one value differs";
  EXPECT_FALSE(DeepEqual(m, M{{"a", {1, 2}}, {"c", {3, 4}}})) << "a key is missing";
  EXPECT_FALSE(DeepEqual(m, M{{"a", {1, 2}}})) << "fewer entries";
  EXPECT_TRUE(DeepEqual(M{}, M{}));

  EXPECT_TRUE(DeepEqual(std::set<int64_t>{1, 2}, std::set<int64_t>{2, 1}));
  EXPECT_FALSE(DeepEqual(std::set<int64_t>{1, 2}, std::set<int64_t>{1, 3}));

  EXPECT_TRUE(DeepEqual(std::vector<DPoint>{{1, 2}}, std::vector<DPoint>{{1, 2}}));
  EXPECT_FALSE(DeepEqual(std::vector<DPoint>{{1, 2}}, std::vector<DPoint>{{1, 2}, {0, 0}}));
  EXPECT_FALSE(DeepEqual(std::vector<DPoint>{{1, 2}}, std::vector<DPoint>{{2, 1}}));
  EXPECT_TRUE(DeepEqual(std::array<int8_t, 2>{1, 2}, std::array<int8_t, 2>{1, 2}));
  EXPECT_FALSE(DeepEqual(std::array<int8_t, 2>{1, 2}, std::array<int8_t, 2>{1, 3}));
  EXPECT_TRUE(DeepEqual(Bytes("xy"), Bytes("xy")));
  EXPECT_FALSE(DeepEqual(Bytes("xy"), Bytes("xz")));

  // Optionals: null only equals null.
  using O = std::optional<DPoint>;
  EXPECT_TRUE(DeepEqual(O(), O()));
  EXPECT_FALSE(DeepEqual(O(), O(DPoint{})));
  EXPECT_TRUE(DeepEqual(O(DPoint{1, 1}), O(DPoint{1, 1})));
}

TEST(DeepEqualTest, UnionsAnysErrorsAndValues) {
  EXPECT_TRUE(DeepEqual(DShape(DShapeName{"star"}), DShape(DShapeName{"star"})));
  EXPECT_FALSE(DeepEqual(DShape(DShapeName{"star"}), DShape(DShapeName{"moon"})));
  EXPECT_FALSE(DeepEqual(DShape(DShapeDot{}), DShape(DShapeName{})))
      << "different fields, both zero";

  EXPECT_TRUE(DeepEqual(base::Any(), base::Any()));
  EXPECT_FALSE(DeepEqual(base::Any(), base::Any(int32_t{0})));
  EXPECT_TRUE(DeepEqual(base::Any(DPoint{1, 2}), base::Any(DPoint{1, 2})));
  EXPECT_FALSE(DeepEqual(base::Any(DPoint{1, 2}), base::Any(DPoint{1, 3})));
  EXPECT_FALSE(DeepEqual(base::Any(int32_t{1}), base::Any(int64_t{1})));
  // A held type the type system never saw: the Any's own equality.
  EXPECT_TRUE(DeepEqual(base::Any(Undescribed{1}), base::Any(Undescribed{1})));
  EXPECT_FALSE(DeepEqual(base::Any(Undescribed{1}), base::Any(Undescribed{2})));
  // Anys inside a record-like container.
  using VA = std::vector<base::Any>;
  EXPECT_TRUE(DeepEqual(VA{base::Any(), base::Any(std::string("s"))},
                        VA{base::Any(), base::Any(std::string("s"))}));
  EXPECT_FALSE(DeepEqual(VA{base::Any()}, VA{base::Any(std::string())}));

  base::Error e1 = base::NewError("boom");
  EXPECT_TRUE(DeepEqual(e1, e1));
  EXPECT_TRUE(DeepEqual(e1, base::NewError("boom")));
  EXPECT_FALSE(DeepEqual(e1, base::NewError("bang")));
  EXPECT_FALSE(DeepEqual(e1, base::Error()));
  EXPECT_TRUE(DeepEqual(base::Error(), base::Error()));

  // A dynamic value decides by its own equality.
  EXPECT_TRUE(DeepEqual(IntValue(Int32Type(), 3), IntValue(Int32Type(), 3)));
  EXPECT_FALSE(DeepEqual(IntValue(Int32Type(), 3), IntValue(Int64Type(), 3)));
}

TEST(DeepEqualTest, OwnEqualityIsFollowed) {
  EXPECT_TRUE(DeepEqual(Loose{1}, Loose{2}));
  EXPECT_TRUE(DeepEqual(std::vector<Loose>{{1}}, std::vector<Loose>{{2}}));
  // A null optional is not handed to the held type's equality.
  EXPECT_FALSE(DeepEqual(std::optional<Loose>(), std::optional<Loose>(Loose{})));
}

// Breaks the loops at the end, so that the nodes are freed.
struct Loops {
  std::vector<std::shared_ptr<Node>> nodes;
  std::shared_ptr<Node> Make(int32_t v) {
    nodes.push_back(std::make_shared<Node>());
    nodes.back()->V = v;
    return nodes.back();
  }
  ~Loops() {
    for (auto& n : nodes) n->Next.reset();
  }
};

TEST(DeepEqualTest, CyclicStructures) {
  Loops l;
  // Two separately built loops a1 -> a2 -> a1 and b1 -> b2 -> b1.
  auto a1 = l.Make(1), a2 = l.Make(2), b1 = l.Make(1), b2 = l.Make(2);
  a1->Next = a2;
  a2->Next = a1;
  b1->Next = b2;
  b2->Next = b1;
  EXPECT_TRUE(DeepEqual(a1, b1));
  EXPECT_TRUE(DeepEqual(*a1, *b1));
  EXPECT_FALSE(DeepEqual(a1, b2)) << "the same shape, shifted";

  // A node that points to itself against a two-node loop of equal nodes.
  auto s = l.Make(7), t1 = l.Make(7), t2 = l.Make(7);
  s->Next = s;
  t1->Next = t2;
  t2->Next = t1;
  EXPECT_FALSE(DeepEqual(s, t1));
  EXPECT_FALSE(DeepEqual(t1, s));
  // Two self-loops built apart.
  auto u = l.Make(7);
  u->Next = u;
  EXPECT_TRUE(DeepEqual(s, u));
  // The same pointer on both sides.
  EXPECT_TRUE(DeepEqual(a1, a1));

  // Shared but acyclic: a diamond equals a tree of the same values.
  auto shared = l.Make(9);
  std::vector<std::shared_ptr<Node>> diamond{shared, shared};
  std::vector<std::shared_ptr<Node>> tree{l.Make(9), l.Make(9)};
  EXPECT_TRUE(DeepEqual(diamond, tree));
}

}  // namespace
}  // namespace y42::ydl
