// Interface signatures: finding, copying and cleaning, and how the records
// travel.
#include "y42/ydlroot/signature/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "y42/ydl/native.h"
#include "y42/ydl/recording_encoder_testutil.h"

namespace y42::ydlroot::signature {
namespace {

// A method with just a name and a doc; the doc tells apart methods of the same name.
Method M(std::string name, std::string doc = "") {
  Method m;
  m.Name = std::move(name);
  m.Doc = std::move(doc);
  return m;
}
// The shared default module path gives embeds of the same name the same key.
Embed E(std::string name, std::string pkg = "p", std::string doc = "") {
  return Embed{std::move(name), std::move(pkg), std::move(doc)};
}
// "Name/Doc" of each method or embed, to compare orders and survivors.
template <typename T>
std::vector<std::string> Names(const std::vector<T>& v) {
  std::vector<std::string> out;
  for (const T& x : v) out.push_back(x.Name + "/" + x.Doc);
  return out;
}
using Strings = std::vector<std::string>;

class SignatureTest : public ::testing::Test {
 protected:
  // The second call checks that Init can be repeated.
  void SetUp() override {
    Init();
    Init();
  }
};

TEST_F(SignatureTest, FindMethod) {
  Interface i;
  // Two methods share the name, so the doc shows which one is returned.
  i.Methods = {M("Get", "first"), M("Put"), M("Get", "second")};
  auto [m, found] = i.FindMethod("Get");
  EXPECT_TRUE(found);
  EXPECT_EQ(m.Doc, "first");
  // The variable missing receives the found flag, so false means that nothing matched.
  auto [none, missing] = i.FindMethod("get");  // exact match only
  EXPECT_FALSE(missing);
  EXPECT_EQ(none, Method{});
}

// In the four-element case, A/2 is a duplicate and swaps with B/2, which is examined next and
// kept. B/1 is then the duplicate and is dropped, leaving A/1 and B/2.
TEST_F(SignatureTest, DedupMethods) {
  EXPECT_EQ(Names(internal::dedupMethods({M("C"), M("A"), M("C")})), (Strings{"A/", "C/"}));
  // The survivor is the first the scan meets, not always the earliest.
  EXPECT_EQ(Names(internal::dedupMethods({M("A", "1"), M("A", "2"), M("B", "1"), M("B", "2")})),
            (Strings{"A/1", "B/2"}));
  EXPECT_TRUE(internal::dedupMethods({}).empty());
}

TEST_F(SignatureTest, DedupEmbeds) {
  EXPECT_EQ(Names(internal::dedupEmbeds({E("A", "p", "1"), E("A", "p", "2")})), (Strings{"A/1"}));
  // The second A swaps with C, the last element, so C comes to stand before B. No sort follows for
  // embeds.
  EXPECT_EQ(Names(internal::dedupEmbeds({E("A"), E("A"), E("B"), E("C")})),
            (Strings{"A/", "C/", "B/"}));
  // Here the duplicate A stands third and swaps with C, which leaves the order alphabetical.
  EXPECT_EQ(Names(internal::dedupEmbeds({E("A"), E("B"), E("A"), E("C")})),
            (Strings{"A/", "B/", "C/"}));
  // The module path is part of the key.
  EXPECT_EQ(internal::dedupEmbeds({E("A", "p"), E("A", "q")}).size(), 2u);
}

TEST_F(SignatureTest, CleanInterfaces) {
  EXPECT_TRUE(CleanInterfaces({}).empty());

  // The first and third entries share the key x/y.I and merge; J lies between them and must keep
  // its own place.
  Interface i1{"I", "x/y", "", {}, {M("B"), M("A", "of I1")}};
  Interface j{"J", "x/y", "doc J", {}, {M("Z")}};
  Interface i2{"I", "x/y", "doc I2", {E("E")}, {M("A", "of I2")}};
  const std::vector<Interface> in = {i1, j, i2};
  std::vector<Interface> out = CleanInterfaces(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "I");
  // The first entry has no doc, so the later one supplies it.
  EXPECT_EQ(out[0].Doc, "doc I2");
  EXPECT_EQ(Names(out[0].Embeds), (Strings{"E/"}));
  // The merged list is B, A of I1, A of I2. The last is dropped as a duplicate, and sorting then
  // puts A before B.
  EXPECT_EQ(Names(out[0].Methods), (Strings{"A/of I1", "B/"}));
  EXPECT_EQ(out[1], j);
  EXPECT_EQ(in, (std::vector<Interface>{i1, j, i2}));  // the input is untouched

  // A kept Doc is not replaced; same name in other modules stays apart.
  Interface other{"I", "x/z", "", {}, {}};
  Interface i3{"I", "x/y", "doc I3", {}, {}};
  // The doc of i3 comes too late, as i2 already has one. The entry from x/z has another key and
  // stays second.
  out = CleanInterfaces({i2, other, i3});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Doc, "doc I2");
  EXPECT_EQ(out[1].PkgPath, "x/z");
}

TEST_F(SignatureTest, CopyMethod) {
  Method src = M("Get");
  src.InArgs = {Arg{"key", "", ydl::StringType()}};
  src.Tags = {ydl::StringValue(ydl::StringType(), "Read")};
  Method copy = CopyMethod(src);
  EXPECT_FALSE(copy.InStream.has_value());
  EXPECT_FALSE(copy.OutStream.has_value());
  // Changes the copy and then looks at the source, which must keep its own argument list.
  copy.InArgs[0].Name = "changed";
  EXPECT_EQ(src.InArgs[0].Name, "key");
  // The type objects are compared by address: both arguments point to the same one.
  EXPECT_EQ(copy.InArgs[0].Type, src.InArgs[0].Type);
  ASSERT_EQ(copy.Tags.size(), 1u);
  EXPECT_EQ(copy.Tags[0].String(), src.Tags[0].String());

  // Repeats the check one level up, through CopyInterfaces, for an optional stream and an embed.
  src.OutStream = Arg{"item", "", ydl::AnyType()};
  Interface i{"I", "p", "", {E("E")}, {src}};
  std::vector<Interface> copies = CopyInterfaces({i});
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_TRUE(copies[0].Methods[0].OutStream.has_value());
  copies[0].Methods[0].OutStream->Name = "other";
  copies[0].Embeds[0].Name = "F";
  EXPECT_EQ(i.Methods[0].OutStream->Name, "item");
  EXPECT_EQ(i.Embeds[0].Name, "E");
}

// Sends an interface through an encoder and a decoder, with the cases where a value is left out or
// is nothing.
TEST_F(SignatureTest, RecordsRoundTrip) {
  Method m = M("Watch", "watches");
  m.InArgs = {Arg{"prefix", "", ydl::StringType()}, Arg{"any", "", ydl::AnyType()}};
  m.OutStream = Arg{"change", "", ydl::StringType()};
  // The second tag is a Value that holds nothing.
  m.Tags = {ydl::StringValue(ydl::StringType(), "Read"), ydl::Value()};
  Interface i{"Store", "x/store", "a store", {E("Base", "x/base")}, {m}};
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(ydl::Write(enc, i).ok());
  const Strings& calls = enc.calls();
  // An absent tag travels as a nil any; a zero type object is left out.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "NilValue(any)"), calls.end());
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [](const std::string& c) { return c.rfind("WriteValueTypeObject", 0) == 0; }),
      2);  // prefix and the out stream, not the any argument
  ydl::ReplayDecoder dec(enc.events());
  Interface back;
  ASSERT_TRUE(ydl::Read(dec, &back).ok());
  EXPECT_TRUE(dec.AtEnd());
  ASSERT_EQ(back.Methods.size(), 1u);
  const Method& bm = back.Methods[0];
  EXPECT_EQ(bm.InArgs[0].Type, ydl::StringType());
  // This type was not in the stream; the reader fills in AnyType, the zero of a type object, and
  // not a null pointer.
  EXPECT_EQ(bm.InArgs[1].Type, ydl::AnyType());
  EXPECT_FALSE(bm.InStream.has_value());
  ASSERT_TRUE(bm.OutStream.has_value());
  EXPECT_EQ(bm.OutStream->Name, "change");
  ASSERT_EQ(bm.Tags.size(), 2u);
  EXPECT_TRUE(ydl::EqualValue(bm.Tags[0], m.Tags[0])) << bm.Tags[0].String();
  // The nil any comes back as a Value that is zero again, so the tag list keeps both its places.
  EXPECT_TRUE(bm.Tags[1].YDLIsZero());
  EXPECT_EQ(back.Embeds, i.Embeds);
  EXPECT_EQ(ydl::TypeOf<Interface>()->Name(), "signature.Interface");
  // An argument whose type is any counts as zero as a whole when its name and doc are empty.
  EXPECT_TRUE((Arg{"", "", ydl::AnyType()}.YDLIsZero()));
}

}  // namespace
}  // namespace y42::ydlroot::signature
