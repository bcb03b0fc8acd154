/*
 * Checks that errors survive the trip to the wire form and back. Most of the tests record the
 * encoder calls of a write and replay them into a reader, either through Travel for a whole
 * base::Error or with E's own YDLWrite and YDLRead. Others build the events by hand, to give the
 * reader input that the writer would not produce, such as unknown fields, odd labels and a huge
 * entry count. The direct parameter conversions are held against ydl::Convert, which sets the
 * expected result.
 */
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "gtest/gtest.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/deep_equal.h"
#include "y42/ydl/native.h"
#include "y42/ydl/recording_encoder_testutil.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/ydl/wire_error.h"
#include "y42/yerror/yerror.h"
#include "y42/yerror/yerror_internal.h"

namespace y42::yerror {
namespace {

class WireErrorTest : public ::testing::Test {
 protected:
  // Init registers the standard formats and the wire conversion. It does its work once per
  // process, so the calls before later tests cost nothing.
  void SetUp() override { Init(); }
};

// The component and operation are put in front of the caller's parameters, so {3} is the first one
// a test passes, "row" in the round trip below.
const IDAction kErrWire =
    Register("yx/y42/yerror.wiretest.Bad", RetryRefetch, "{1:}{2:} bad {3}{:_}");

// Writes err as a value of the error type and reads it back.
base::Error Travel(const base::Error& err, std::vector<std::string>* calls = nullptr) {
  ydl::RecordingEncoder enc;
  base::Error werr = YDLWrite(enc, err);
  EXPECT_TRUE(werr.ok()) << werr.ToString();
  if (calls != nullptr) *calls = enc.calls();
  // The target starts as another error, so a reader that left it alone would be noticed, above all
  // where no error is expected back.
  base::Error back = base::NewError("not read");
  ydl::ReplayDecoder dec(enc.events());
  base::Error rerr = YDLRead(dec, &back);
  EXPECT_TRUE(rerr.ok()) << rerr.ToString();
  return back;
}

TEST_F(WireErrorTest, RoundTripKeepsIdActionMessageAndParams) {
  base::Error err = ExplicitNew(kErrWire, "en", "comp", "op", std::string("row"), int64_t{7});
  base::Error back = Travel(err);
  const E* e = back.As<E>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, kErrWire.ID);
  EXPECT_EQ(e->Action, RetryRefetch);
  // The writer sends Error(), so the text formatted for "en" on the sending side is what the
  // reader must hold.
  EXPECT_EQ(e->Msg(), err.As<E>()->Error());
  // Two names and two arguments: "comp", "op", "row" and 7.
  ASSERT_EQ(e->ParamList.size(), 4u);
  EXPECT_EQ(*e->ParamList[0].Get<std::string>(), "comp");
  EXPECT_EQ(*e->ParamList[1].Get<std::string>(), "op");
  EXPECT_EQ(*e->ParamList[2].Get<std::string>(), "row");
  EXPECT_EQ(*e->ParamList[3].Get<int64_t>(), 7);
  // From the wire: held by reference, no stack.
  EXPECT_TRUE(e->HeldByReference());
  EXPECT_TRUE(Stack(back).empty());
  // With no stack to print, the debug text is just the message and a newline.
  EXPECT_EQ(DebugString(back), e->Msg() + "\n");
  EXPECT_TRUE(e->YDLEqual(base::Any(err)));
}

TEST_F(WireErrorTest, NoErrorIsTheAbsentValue) {
  std::vector<std::string> calls;
  EXPECT_TRUE(Travel(base::Error(), &calls).ok());
  // A single call on the optional type: no record is started for an error that is not there.
  EXPECT_EQ(calls, (std::vector<std::string>{"NilValue(" + ydl::ErrorType()->String() + ")"}));
}

TEST_F(WireErrorTest, RetryCodeIsTheLowTwoBits) {
  // 6 is binary 110; its low two bits are 10, so it must arrive as 2. The other codes are below 4
  // and arrive unchanged.
  for (ActionCode action : {ActionCode{0}, ActionCode{2}, ActionCode{3}, ActionCode{6}}) {
    E e;
    e.ID = "yx/x.Y";
    e.Action = action;
    base::Error back = Travel(base::Error(std::make_shared<const E>(e)));
    EXPECT_EQ(ActionOf(back), RetryAction(action)) << action;
  }
  // A record whose code failed to read converts to action 0.
  ydl::WireError w;
  w.Id = "yx/x.Y";
  EXPECT_FALSE(w.RetryCode.Set("bogus").ok());
  // The record holds only an Id. RetryCode is never delivered, so it stays at its zero value and
  // the action read is 0.
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::ErrorType()->Elem()).ok());
  ASSERT_TRUE(enc.NextFieldValueString("Id", ydl::StringType(), "yx/x.Y").ok());
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  base::Error back;
  ydl::ReplayDecoder dec(enc.events());
  ASSERT_TRUE(YDLRead(dec, &back).ok());
  EXPECT_EQ(ActionOf(back), NoRetry);
}

TEST_F(WireErrorTest, ForeignErrorTravelsAsUnknown) {
  base::Error back = Travel(base::NewError("disk full"));
  const E* e = back.As<E>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ID, "yx/y42/yerror.Unknown");
  EXPECT_EQ(e->Action, NoRetry);
  // The conversion is made with blank names, which still take the first two places; the text of
  // the foreign error comes third.
  ASSERT_EQ(e->ParamList.size(), 3u);
  EXPECT_EQ(*e->ParamList[0].Get<std::string>(), "");
  EXPECT_EQ(*e->ParamList[1].Get<std::string>(), "");
  EXPECT_EQ(*e->ParamList[2].Get<std::string>(), "disk full");
  // rfind with position 0 is a test for a prefix: a text made for no language begins with the
  // identifier.
  EXPECT_EQ(e->Msg().rfind("yx/y42/yerror.Unknown:", 0), 0u) << e->Msg();
  EXPECT_NE(e->Msg().find("disk full"), std::string::npos);
}

TEST_F(WireErrorTest, TypeSystemUsesTheConversion) {
  base::Error err = ExplicitNew(kErrWire, "en", "c", "o", std::string("x"));
  ydl::RecordingEncoder enc;
  // This goes through the general ydl::Write and ydl::Read, where Travel calls the error functions
  // by name.
  base::Error werr = ydl::Write(enc, err);
  ASSERT_TRUE(werr.ok()) << werr.ToString();
  base::Error back;
  ydl::ReplayDecoder dec(enc.events());
  base::Error rerr = ydl::Read(dec, &back);
  ASSERT_TRUE(rerr.ok()) << rerr.ToString();
  EXPECT_EQ(IDOf(back), kErrWire.ID);
  EXPECT_EQ(back.ToString(), err.ToString());

  // Into an untyped target the error arrives as a base::Error too.
  base::Any any;
  // A new decoder replays the same events from the start, this time into a target that does not
  // say which type it wants.
  ydl::ReplayDecoder dec2(enc.events());
  rerr = ydl::Read(dec2, &any);
  ASSERT_TRUE(rerr.ok()) << rerr.ToString();
  ASSERT_NE(any.Get<base::Error>(), nullptr);
  EXPECT_EQ(IDOf(*any.Get<base::Error>()), kErrWire.ID);
}

TEST_F(WireErrorTest, NativeRecordOwnReadAndWrite) {
  E e;
  e.ID = "yx/x.Y";
  e.Action = RetryBackoff;
  e.SetMsg("m");
  // The empty any in the middle is written as nil. It must come back empty and in place, so that
  // -4 is still the third entry.
  e.ParamList = {base::Any(std::string("a")), base::Any(), base::Any(int64_t{-4})};
  ydl::RecordingEncoder enc;
  base::Error err = e.YDLWrite(enc);
  ASSERT_TRUE(err.ok()) << err.ToString();
  E back;
  // YDLRead begins with a fresh E, so nothing set before may show in the result.
  back.SetMsg("stale");
  ydl::ReplayDecoder dec(enc.events());
  err = back.YDLRead(dec);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(back.ID, e.ID);
  EXPECT_EQ(back.Action, RetryBackoff);
  EXPECT_EQ(back.Msg(), "m");
  ASSERT_EQ(back.ParamList.size(), 3u);
  EXPECT_EQ(*back.ParamList[0].Get<std::string>(), "a");
  EXPECT_TRUE(back.ParamList[1].Empty());
  EXPECT_EQ(*back.ParamList[2].Get<int64_t>(), -4);
  EXPECT_TRUE(back.YDLEqual(base::Any(base::Error(std::make_shared<const E>(e)))));

  E bad;
  // 5 is above the last label and E's own writer refuses it, where writing it as a base::Error
  // would send only its retry part.
  bad.Action = 5;
  ydl::RecordingEncoder bad_enc;
  EXPECT_EQ(bad.YDLWrite(bad_enc).ToString(), "action 5 not in enum WireRetryCode");

  // Only the labels as listed: the lower-case form the enum accepts is refused.
  for (const char* label : {"retrybackoff", "RETRYBACKOFF"}) {
    ydl::RecordingEncoder lenc;
    ASSERT_TRUE(lenc.StartValue(ydl::ErrorType()->Elem()).ok());
    ASSERT_TRUE(
        lenc.NextFieldValueString("RetryCode", ydl::TypeOf<ydl::WireRetryCode>(), label).ok());
    ASSERT_TRUE(lenc.NextField("").ok());
    ASSERT_TRUE(lenc.FinishValue().ok());
    ydl::ReplayDecoder ldec(lenc.events());
    E r;
    // The reader compares labels exactly, so case matters and the refused label is named as it was
    // received.
    EXPECT_EQ(r.YDLRead(ldec).ToString(),
              std::string("label ") + label + " not in enum WireRetryCode");
  }
}

// The entry count of the parameter list comes from the data: an absurd one
// reserves little and the list holds exactly the entries delivered.
// The direct conversions of text and numbers give exactly what the general
// conversion gives, both ways; other parameters take the general one.
TEST_F(WireErrorTest, ParamConversionAgreesWithConvert) {
  // The values include the ends of the ranges: the lowest int32_t, the highest uint64_t, and a
  // uint32_t too large for int32_t. The lowest int32_t is written as a difference because
  // 2147483648 does not fit an int.
  const base::Any params[] = {
      base::Any(std::string("row/123")),
      base::Any(std::string()),
      base::Any(int64_t{-7}),
      base::Any(int32_t{-2147483647 - 1}),
      base::Any(uint64_t{18446744073709551615u}),
      base::Any(uint32_t{4000000000u}),
      base::Any(true),
      base::Any(-0.5),
      base::Any(3.25f),        // no direct path
      base::Any(int16_t{-3}),  // no direct path
      base::Any(std::vector<std::string>{"a", "b"}),
      base::Any(base::NewError("inner")),
  };
  for (const base::Any& p : params) {
    // Names the type and value in a failure, since all parameters share the checks below.
    SCOPED_TRACE(base::Sprintf("%T %v", p, p));
    ydl::Value direct;
    ydl::Value general;
    ASSERT_TRUE(internal::ParamToValue(p, &direct).ok());
    ASSERT_TRUE(ydl::Convert(&general, p).ok());
    EXPECT_EQ(direct.Type(), general.Type());
    EXPECT_TRUE(ydl::EqualValue(direct, general));

    // Back, from the value and from an any holding it (as read from the
    // wire).
    ydl::Value in_any = ydl::ZeroValue(ydl::AnyType());
    in_any.Assign(general);
    // ParamFromValue takes a bare value and one wrapped in an any, and both must give the same
    // native parameter.
    for (const ydl::Value& from : {general, in_any}) {
      base::Any back_direct;
      base::Any back_general;
      ASSERT_TRUE(internal::ParamFromValue(from, &back_direct).ok());
      ASSERT_TRUE(ydl::Convert(&back_general, from).ok());
      // The type names are compared as well as the values, so a number that came back in another
      // width would be seen.
      EXPECT_EQ(base::Sprintf("%T", back_direct), base::Sprintf("%T", back_general));
      EXPECT_TRUE(ydl::DeepEqual(back_direct, back_general));
    }
  }
  // A named text type is not the built-in one: it takes the general path.
  const ydl::Type* named = ydl::NamedType("yx/y42/yerror.wiretest.Name", ydl::StringType());
  ydl::Value v = ydl::StringValue(named, "x");
  base::Any direct;
  base::Any general;
  // Whether Convert accepts the named type is left open; the two ways only have to agree on
  // success and on the resulting type.
  EXPECT_EQ(internal::ParamFromValue(v, &direct).ok(), ydl::Convert(&general, v).ok());
  EXPECT_EQ(base::Sprintf("%T", direct), base::Sprintf("%T", general));
}

TEST_F(WireErrorTest, ParamListCountIsOnlyAHint) {
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::ErrorType()->Elem()).ok());
  ASSERT_TRUE(enc.NextField("ParamList").ok());
  ASSERT_TRUE(enc.StartValue(ydl::ListType(ydl::AnyType())).ok());
  // Announces 2^40 entries, about 1.1 million million, while one follows. A reader that reserved
  // that many would run out of memory before reading the first.
  ASSERT_TRUE(enc.SetLenHint(int64_t{1} << 40).ok());
  ASSERT_TRUE(enc.NextEntry(false).ok());
  ASSERT_TRUE(enc.NilValue(ydl::AnyType()).ok());
  ASSERT_TRUE(enc.NextEntry(true).ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  ydl::ReplayDecoder dec(enc.events());
  E back;
  base::Error err = back.YDLRead(dec);
  ASSERT_TRUE(err.ok()) << err.ToString();
  ASSERT_EQ(back.ParamList.size(), 1u);
  EXPECT_TRUE(back.ParamList[0].Empty());
}

TEST_F(WireErrorTest, EqualityNeedsAnErrorAndEqualParts) {
  E a;
  a.ID = "yx/x.Y";
  a.SetMsg("m");
  a.ParamList = {base::Any(std::string("p"))};
  E b = a;
  // The copy is handed over inside a base::Error, so this also covers the step from the error to
  // the E it holds.
  EXPECT_TRUE(a.YDLEqual(base::Any(base::Error(std::make_shared<const E>(b)))));
  b.ParamList = {base::Any(std::string("q"))};
  EXPECT_FALSE(a.YDLEqual(base::Any(base::Error(std::make_shared<const E>(b)))));
  // Back to equal before the next change, so each inequality has a single cause.
  b = a;
  b.Action = RetryConnection;
  EXPECT_FALSE(a.YDLEqual(base::Any(base::Error(std::make_shared<const E>(b)))));
  // Not an error at all, or no error: unequal rather than a crash.
  EXPECT_FALSE(a.YDLEqual(base::Any(std::string("m"))));
  EXPECT_FALSE(a.YDLEqual(base::Any()));
  // The any does hold a base::Error here, but there is no E in it, which is a different way to
  // false than the two above.
  EXPECT_FALSE(a.YDLEqual(base::Any(base::Error())));
}

TEST_F(WireErrorTest, UnknownFieldIsSkipped) {
  ydl::RecordingEncoder enc;
  ASSERT_TRUE(enc.StartValue(ydl::ErrorType()->Elem()).ok());
  // The unknown field comes first: Id is read correctly only if the skip consumed exactly the one
  // value.
  ASSERT_TRUE(enc.NextFieldValueString("Later", ydl::StringType(), "x").ok());
  ASSERT_TRUE(enc.NextFieldValueString("Id", ydl::StringType(), "yx/x.Y").ok());
  ASSERT_TRUE(enc.NextField("").ok());
  ASSERT_TRUE(enc.FinishValue().ok());
  E e;
  ydl::ReplayDecoder dec(enc.events());
  base::Error err = e.YDLRead(dec);
  ASSERT_TRUE(err.ok()) << err.ToString();
  EXPECT_EQ(e.ID, "yx/x.Y");
}

}  // namespace
}  // namespace y42::yerror
