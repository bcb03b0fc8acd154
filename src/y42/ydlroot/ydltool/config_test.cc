// The tool-configuration schema: registration, enum labels and a round trip.
#include "y42/ydlroot/ydltool/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "y42/ydl/native.h"
#include "y42/ydl/recording_encoder_testutil.h"

namespace y42::ydlroot::ydltool {
namespace {

// Init runs twice before each test, so a repeated registration that fails would show up here.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    Init();
  }
};

// Looks each name up in the registry, then checks the full text of the Config type, which spells
// out every nested record and enum. A renamed, added or reordered field or label breaks that
// comparison.
TEST_F(ConfigTest, Registered) {
  for (const char* name :
       {"ydltool.GenLanguage", "ydltool.GenKind", "ydltool.GenZeroMode", "ydltool.GenZero",
        "ydltool.GenImport", "ydltool.GenType", "ydltool.PrimaryConfig", "ydltool.JavaConfig",
        "ydltool.WebConfig", "ydltool.MobileConfig", "ydltool.Config"}) {
    SCOPED_TRACE(name);
    const ydl::ReflectInfo* ri = ydl::ReflectInfoFromName(name);
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->Name, name);
  }
  // The fourth label reads String although its constant is String_.
  EXPECT_EQ(ydl::ReflectInfoFromName("ydltool.GenKind")->EnumLabels,
            (std::vector<std::string>{"Struct", "Bool", "Number", "String", "Array", "Slice", "Map",
                                      "Pointer", "Iface"}));
  EXPECT_EQ(ydl::TypeOf<Config>()->String(),
            "ydltool.Config struct{GenLanguages set[ydltool.GenLanguage enum{Primary;Java;Web;"
            "Mobile}];Primary ydltool.PrimaryConfig struct{WireToNativeTypes map[string]"
            "ydltool.GenType struct{Kind ydltool.GenKind enum{Struct;Bool;Number;String;Array;"
            "Slice;Map;Pointer;Iface};Type string;Zero ydltool.GenZero struct{Mode "
            "ydltool.GenZeroMode enum{Unknown;Canonical;Unique};IsZero string};ToNative string;"
            "FromNative string;Imports []ydltool.GenImport struct{Path string;Name string}}};"
            "Java ydltool.JavaConfig struct{WireToNativeTypes map[string]string;WireTypeRenames "
            "map[string]string};Web ydltool.WebConfig struct{};Mobile ydltool.MobileConfig "
            "struct{WireToNativeTypes map[string]string}}");
}

// Set accepts the lower-case form of a label, here "string", but refuses "STRING". A failed Set
// does not keep the old value: the index becomes -1 and the text empty.
TEST_F(ConfigTest, EnumLabels) {
  GenKind k;
  EXPECT_TRUE(k.YDLIsZero());
  ASSERT_TRUE(k.Set("string").ok());
  EXPECT_EQ(k, GenKind::String_);
  EXPECT_EQ(k.String(), "String");
  EXPECT_EQ(k.Set("STRING").ToString(), "unknown label \"STRING\" in ydltool.GenKind");
  EXPECT_EQ(k.Index(), -1);
  EXPECT_EQ(k.String(), "");

  GenLanguage l;
  EXPECT_EQ(l.Set("Klingon").ToString(), "unknown label \"Klingon\" in ydltool.GenLanguage");
  ASSERT_TRUE(l.Set("mobile").ok());
  EXPECT_EQ(l, GenLanguage::Mobile);
}

// Fills some fields and leaves others empty, FromNative among them, so the final comparison covers
// both set and unset values.
TEST_F(ConfigTest, RoundTrip) {
  Config c;
  c.GenLanguages = {GenLanguage::Java, GenLanguage::Primary};
  GenType t;
  t.Kind = GenKind::String_;
  t.Type = "Stamp";
  t.Zero = GenZero{GenZeroMode::Canonical, "x.IsZero()"};
  t.ToNative = "StampToNative";
  t.Imports = {GenImport{"example/stamp", "stamp"}};
  c.Primary.WireToNativeTypes["Stamp"] = t;
  c.Java.WireTypeRenames["Stamp"] = "JStamp";
  c.Mobile.WireToNativeTypes["Stamp"] = "MStamp";

  ydl::RecordingEncoder enc;
  ASSERT_TRUE(ydl::Write(enc, c).ok());
  const std::vector<std::string>& calls = enc.calls();
  // The web configuration has no fields, so it is never written.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "NextField(\"Web\")"), calls.end());
  // The call's text carries the type of GenKind in the middle, so only its start and its end are
  // matched. The value appears as the label String, not as the constant's name.
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const std::string& call) {
                           return call.rfind("NextFieldValueString(\"Kind\", ydltool.GenKind", 0) ==
                                      0 &&
                                  call.ends_with(", \"String\")");
                         }),
            calls.end());
  ydl::ReplayDecoder dec(enc.events());
  Config back;
  ASSERT_TRUE(ydl::Read(dec, &back).ok());
  // Nothing recorded may be left over: the reader has to consume as many events as the writer
  // produced.
  EXPECT_TRUE(dec.AtEnd());
  EXPECT_EQ(back, c);
  // A default Config is zero through all its nested records, and WebConfig has no field that could
  // make it otherwise.
  EXPECT_TRUE(Config{}.YDLIsZero());
  EXPECT_TRUE(WebConfig{}.YDLIsZero());
}

}  // namespace
}  // namespace y42::ydlroot::ydltool
