// Complex numbers as records: conversions, zero tests and round trips.
#include "y42/ydlroot/math/complex_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/native.h"
#include "y42/ydl/record_impl.h"
#include "y42/ydl/recording_encoder_testutil.h"

namespace y42::ydlroot::math {
namespace {

// A record with native complex fields of both widths.
struct Signal {
  std::complex<float> Gain;
  std::complex<double> Phase;
  // Taps and Bias put the complex type inside a list and an optional, so the conversion is also
  // tried below the top level of a field.
  std::vector<std::complex<double>> Taps;
  std::optional<std::complex<float>> Bias;
  YDL_RECORD(Signal, "yx/y42/ydlroot/math/mathtest.Signal", Gain, Phase, Taps, Bias)
};
YDL_DEFINE_RECORD(Signal);

class ComplexTypesTest : public ::testing::Test {
 protected:
  // The second call checks that repeating Init does no harm.
  void SetUp() override {
    Init();
    Init();
  }
};

TEST_F(ComplexTypesTest, Conversions) {
  Complex128 w;
  ASSERT_TRUE(Complex128FromNative(&w, std::complex<double>(1.5, 2.5)).ok());
  EXPECT_EQ(w, (Complex128{1.5, 2.5}));
  std::complex<double> n;
  ASSERT_TRUE(Complex128ToNative(w, &n).ok());
  EXPECT_EQ(n, std::complex<double>(1.5, 2.5));

  // Bit for bit: the sign of a negative zero survives the conversion.
  Complex64 w64;
  // Equality cannot show this, because -0.0f == 0.0f; the sign bit has to be read.
  ASSERT_TRUE(Complex64FromNative(&w64, std::complex<float>(-0.0f, 3.0f)).ok());
  EXPECT_TRUE(std::signbit(w64.Real));
  std::complex<float> n64;
  ASSERT_TRUE(Complex64ToNative(Complex64{0.25f, -4.0f}, &n64).ok());
  EXPECT_EQ(n64, std::complex<float>(0.25f, -4.0f));

  // A native complex type and its record have one and the same schema type, so either can stand
  // for the other on the wire.
  EXPECT_EQ(ydl::TypeOf<std::complex<float>>(), ydl::TypeOf<Complex64>());
  EXPECT_EQ(ydl::TypeOf<std::complex<double>>()->Name(), "math.Complex128");
}

// Follows the zero test through to the wire: a part that counts as zero is left out of the record,
// and a NaN part is written.
TEST_F(ComplexTypesTest, NegativeZeroIsZeroAndNaNIsNot) {
  Complex64 z{0.0f, -0.0f};
  EXPECT_TRUE(z.YDLIsZero());
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(z.YDLWrite(enc).ok());
  // Neither part is written. The empty field name ends the list of fields.
  EXPECT_EQ(enc.calls(), (std::vector<std::string>{
                             "StartValue(math.Complex64 struct{Real float32;Imag float32})",
                             "NextField(\"\")", "FinishValue()"}));
  ydl::ReplayDecoder dec(enc.events());
  // Starts from ones, so the read must clear the fields that the stream leaves out.
  Complex64 back{1, 1};
  ASSERT_TRUE(back.YDLRead(dec).ok());
  EXPECT_EQ(back.Real, 0.0f);
  // Imag was -0.0f and was omitted as zero, so it returns as plain 0 and its sign is lost. The
  // converters keep the sign; leaving out zero fields does not.
  EXPECT_FALSE(std::signbit(back.Imag));

  Complex64 nan{std::numeric_limits<float>::quiet_NaN(), 0};
  EXPECT_FALSE(nan.YDLIsZero());
  ydl::RecordingEncoder nenc;
  ASSERT_TRUE(nan.YDLWrite(nenc).ok());
  // The four calls are the start, Real, the empty field name and the finish; Imag is 0 and is
  // omitted.
  ASSERT_EQ(nenc.calls().size(), 4u);
  // Only the beginning of the call is compared, which leaves the printed form of NaN open.
  EXPECT_EQ(nenc.calls()[1].find("NextFieldValueFloat(\"Real\", float32"), 0u) << nenc.calls()[1];
}

TEST_F(ComplexTypesTest, NativeValuesRoundTrip) {
  // Native complex numbers travel through the registered conversions, on
  // their own and inside containers.
  const std::complex<float> small(0.5f, -1.25f);
  // The first element is zero and must still keep its place in the list. 1e300 is beyond the range
  // of float, so a detour through the narrower record would show.
  const std::vector<std::complex<double>> taps = {{0, 0}, {-3, 1e300}, {1.5, 2.5}};
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(ydl::Write(enc, small).ok());
  EXPECT_EQ(enc.calls().front(), "StartValue(math.Complex64 struct{Real float32;Imag float32})");
  ydl::ReplayDecoder dec(enc.events());
  std::complex<float> small_back;
  ASSERT_TRUE(ydl::Read(dec, &small_back).ok());
  EXPECT_EQ(small_back, small);
  // The reader must consume every recorded event, not merely return the right value.
  EXPECT_TRUE(dec.AtEnd());

  ydl::RecordingEncoder lenc;
  ASSERT_TRUE(ydl::Write(lenc, taps).ok());
  ydl::ReplayDecoder ldec(lenc.events());
  std::vector<std::complex<double>> taps_back;
  ASSERT_TRUE(ydl::Read(ldec, &taps_back).ok());
  EXPECT_EQ(taps_back, taps);
  EXPECT_TRUE(ldec.AtEnd());
}

// Builds the stream by hand with an extra field between the two known ones. The reader has to drop
// the whole unknown value, or it would lose its place and miss Imag.
TEST_F(ComplexTypesTest, UnknownFieldIsSkipped) {
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::TypeOf<Complex64>()).ok());
  ASSERT_TRUE(enc.NextFieldValueFloat("Real", ydl::TypeOf<float>(), 2).ok());
  ASSERT_TRUE(enc.NextFieldValueString("Phase", ydl::TypeOf<std::string>(), "ignored").ok());
  ASSERT_TRUE(enc.NextFieldValueFloat("Imag", ydl::TypeOf<float>(), -1).ok());
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  ydl::ReplayDecoder dec(enc.events());
  Complex64 c;
  ASSERT_TRUE(c.YDLRead(dec).ok());
  EXPECT_EQ(c, (Complex64{2, -1}));
}

// Takes one record through its type string, its printed form, both writers, both readers and the
// dynamic value, expecting the same content each time.
TEST_F(ComplexTypesTest, RecordWithComplexFields) {
  EXPECT_EQ(ydl::TypeOf<Signal>()->String(),
            "yx/y42/ydlroot/math/mathtest.Signal struct{"
            "Gain math.Complex64 struct{Real float32;Imag float32};"
            "Phase math.Complex128 struct{Real float64;Imag float64};"
            "Taps []math.Complex128;Bias ?math.Complex64}");

  Signal s;
  s.Gain = {1.5f, -2.0f};
  s.Phase = {0, 0.25};
  s.Taps = {{1, 0}, {-0.5, 1e300}};
  // The complex parts print inside their own brackets, and the Bias that is not yet set prints as
  // nil.
  EXPECT_EQ(base::Sprintf("%v", s), "{(1.5-2i) (0+0.25i) [(1+0i) (-0.5+1e+300i)] <nil>}");
  EXPECT_EQ(base::Sprintf("%+v", s),
            "{Gain:(1.5-2i) Phase:(0+0.25i) Taps:[(1+0i) (-0.5+1e+300i)] Bias:<nil>}");
  s.Bias = std::complex<float>(0.1f, -3.0f);
  // A set optional prints as the value it holds.
  EXPECT_EQ(base::Sprintf("%v", s.Bias), "(0.1-3i)");

  // The record's own methods and the generic traversal agree, and both read
  // back the same record.
  ydl::RecordingEncoder own;
  ASSERT_TRUE(s.YDLWrite(own).ok());
  ydl::RecordingEncoder generic;
  ASSERT_TRUE(ydl::internal::WriteGeneric(generic, ydl::ReflectValue::Of(s), false).ok());
  EXPECT_EQ(own.calls(), generic.calls());
  // Both readers are fed the events of the record's own writer; the generic writer has just been
  // shown to make the same calls.
  for (bool use_own : {true, false}) {
    ydl::ReplayDecoder dec(own.events());
    Signal back;
    // The old element must be replaced: appending would give three elements where s has two.
    back.Taps = {{9, 9}};
    const base::Error err =
        use_own ? back.YDLRead(dec)
                : ydl::internal::ReadGeneric(dec, ydl::ReflectValue::Of(back), false);
    ASSERT_TRUE(err.ok()) << err.ToString();
    EXPECT_EQ(back, s);
    EXPECT_TRUE(dec.AtEnd());
  }

  // Through the dynamic form and back.
  ydl::Value v = ydl::ValueOf(s);
  Signal back;
  ASSERT_TRUE(ydl::Convert(&back, v).ok());
  EXPECT_EQ(back, s);

  // Zero complex fields are zero, so a record of them is written with no fields.
  ydl::RecordingEncoder zero;
  // Gain has a negative zero part and still counts as zero. The three calls left are the start,
  // the empty field name and the finish.
  const Signal zero_record{{0, -0.0f}, {}, {}, {}};
  ASSERT_TRUE(zero_record.YDLWrite(zero).ok());
  EXPECT_EQ(zero.calls().size(), 3u);
}

}  // namespace
}  // namespace y42::ydlroot::math
