// The worked example of README.md, kept compiling: the header part, the
// definitions and the use, in one file.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "gtest/gtest.h"
#include "y42/ydl/record.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/recording_encoder_testutil.h"

// The module's header.
namespace example {

// An enum: a class whose constants are the labels.
YDL_ENUM(Color, "yx/y42/example.Color", Red, Green, Blue);

struct Part {
  std::string Name;
  YDL_RECORD(Part, "yx/y42/example.Part", Name)
};

// A record: the fields, then one macro that lists them in schema order.
struct Widget {
  int32_t Id = 0;              // int32
  std::string Label;           // string
  std::vector<int64_t> Sizes;  // []int64
  Part Main;                   // yx/y42/example.Part (a nested record)
  std::optional<Part> Spare;   // ?yx/y42/example.Part (an optional)
  Color Tint;                  // the enum
  YDL_RECORD(Widget, "yx/y42/example.Widget", Id, Label, Sizes, Main, Spare, Tint)
};

// A union: one variant record per field, WidgetRefPart {Part Value;} and
// WidgetRefNumber {uint64_t Value;}.
YDL_UNION(WidgetRef, "yx/y42/example.WidgetRef", (Part, Part), (Number, uint64_t));

void Init();

}  // namespace example

// One of the module's .cc files.
namespace example {

YDL_DEFINE_ENUM(Color);
YDL_DEFINE_RECORD(Part);
YDL_DEFINE_RECORD(Widget);
YDL_DEFINE_UNION(WidgetRef);

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    y42::ydl::NativeInit();
    y42::ydl::Register<Widget>();  // also registers Part and Color
    y42::ydl::Register<WidgetRef>();
  });
}

}  // namespace example

namespace y42::ydl {
namespace {

TEST(ReadmeExampleTest, Use) {
  example::Init();
  EXPECT_NE(ReflectInfoFromName("yx/y42/example.Part"), nullptr);
  EXPECT_NE(ReflectInfoFromName("yx/y42/example.Color"), nullptr);

  example::Widget w;
  w.Id = 7;
  w.Spare = example::Part{"bolt"};
  w.Tint = example::Color::Green;
  RecordingEncoder enc;
  ASSERT_FALSE(w.YDLWrite(enc));
  EXPECT_FALSE(enc.calls().empty());
  EXPECT_EQ(base::Sprintf("%v", w), "{7  [] {} {bolt} Green}");

  example::WidgetRef r = example::WidgetRefNumber{42};
  EXPECT_EQ(r.Index(), 1);
  EXPECT_EQ(r.Name(), "Number");
  const auto* n = r.Get<example::WidgetRefNumber>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Value, 42u);

  example::Color c;
  EXPECT_FALSE(c.Set("blue"));
  EXPECT_EQ(c.String(), "Blue");
}

}  // namespace
}  // namespace y42::ydl
