#include "y42/rpc/wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "y42/rpc/errors.h"
#include "y42/security/blessings.h"
#include "y42/security/security_testutil.h"
#include "y42/ydl/convert.h"
#include "y42/ydl/native.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"
#include "y42/yom/yom_testutil.h"

namespace y42::rpc {
namespace {

using yom::testing::Hex;

// What goes out on a call flow and on the connection's type flow when the
// given headers are written in order by one value encoder sharing a type
// encoder, as a call does.
struct Wire {
  std::string types;
  std::string values;
};

template <typename... T>
Wire Write(const T&... headers) {
  auto types = std::make_shared<yom::StringSink>();
  auto values = std::make_shared<yom::StringSink>();
  std::unique_ptr<yom::Encoder> enc =
      yom::NewEncoderWithTypeEncoder(values, yom::NewTypeEncoder(types));
  base::Error err;
  ((err = err ? err : enc->Encode(headers)), ...);
  EXPECT_FALSE(err) << err.ToString();
  return {types->data(), values->data()};
}

// Reads one value of type T from what Write gave.
template <typename T>
base::Result<T> Read(const Wire& w) {
  auto td = yom::NewTypeDecoder(std::make_shared<yom::StringSource>(w.types));
  td->Start();
  std::unique_ptr<yom::Decoder> dec =
      yom::NewDecoderWithTypeDecoder(std::make_shared<yom::StringSource>(w.values), td);
  T out;
  base::Error err = dec->Decode(&out);
  td->Stop();
  if (err) return err;
  return out;
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { rpc::Init(); }
};

// A header at its zero value is a record with no fields, whatever the
// defaults of its fields' native forms; every set field survives the trip.
TEST_F(WireTest, HeadersRoundTrip) {
  auto p = security::testing::NewPrincipal();
  security::Blessings granted = security::testing::BlessSelf(*p, "granted");

  Request zeroReq;
  Response zeroResp;
  EXPECT_TRUE(zeroReq.YDLIsZero());
  EXPECT_TRUE(zeroResp.YDLIsZero());

  Request full;
  full.Suffix = "a/b";
  full.Method = "Get";
  full.NumPosArgs = 2;
  full.EndStreamArgs = true;
  full.GrantedBlessings = granted;
  full.TraceRequest.LogLevel = 3;
  full.TraceRequest.Flags = ytrace::TraceFlags(1);
  full.TraceRequest.SpanId[0] = 7;
  full.Language = "fr";
  base::Result<Request> r = Read<Request>(Write(full));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->Suffix, "a/b");
  EXPECT_EQ(r->Method, "Get");
  EXPECT_EQ(r->NumPosArgs, 2u);
  EXPECT_TRUE(r->EndStreamArgs);
  EXPECT_TRUE(r->Deadline.Time.IsZero());
  EXPECT_EQ(r->GrantedBlessings.String(), "granted");
  EXPECT_TRUE(r->GrantedBlessings.PublicKey()->Equal(*p->PublicKey()));
  EXPECT_EQ(r->TraceRequest, full.TraceRequest);
  EXPECT_EQ(r->Language, "fr");

  Response resp;
  resp.Error = yerror::ErrNoExist.New(nullptr, "x");
  resp.EndStreamResults = true;
  resp.NumPosResults = 1;
  resp.TraceResponse.Flags = ytrace::TraceFlags(1);
  resp.TraceResponse.Trace.Spans.push_back(ytrace::SpanRecord{});
  resp.TraceResponse.Trace.Spans[0].Name = "s";
  resp.AckBlessings = true;
  base::Result<Response> back = Read<Response>(Write(resp));
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  EXPECT_EQ(yerror::IDOf(back->Error), yerror::ErrNoExist.ID);
  EXPECT_TRUE(back->EndStreamResults);
  EXPECT_EQ(back->NumPosResults, 1u);
  EXPECT_EQ(back->TraceResponse, resp.TraceResponse);
  EXPECT_TRUE(back->AckBlessings);

  // A header read over a set one is reset first: nothing of the old survives.
  base::Result<Request> again = Read<Request>(Write(zeroReq));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->YDLIsZero());
}

// The deadline travels as the time remaining; a set deadline never travels
// as the zero that means none, however close or past it is.
TEST_F(WireTest, DeadlineTravelsAsTimeRemaining) {
  const base::Time before = base::Now();
  struct Case {
    const char* name;
    base::Time deadline;
  };
  const Case cases[] = {
      {"future", before.Add(base::Hour)},
      {"present", before},
      {"past", before.Add(-base::Hour)},
  };
  for (const Case& c : cases) {
    Request req;
    req.Deadline.Time = c.deadline;
    Wire w = Write(req);
    base::Result<ydl::Value> v = Read<ydl::Value>(w);
    ASSERT_TRUE(v.ok()) << c.name;
    ydl::Value fromNow = v->StructFieldByName("Deadline").StructFieldByName("FromNow");
    base::Result<Request> r = Read<Request>(w);
    const base::Time after = base::Now();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().ToString();
    ASSERT_FALSE(r->Deadline.Time.IsZero()) << c.name;
    // Written at t1 >= before and read at t2 <= after: the deadline comes
    // back no earlier than it was and at most (after - before) later.
    EXPECT_FALSE(r->Deadline.Time.Before(c.deadline)) << c.name;
    EXPECT_FALSE(c.deadline.Add(after.Sub(before)).Before(r->Deadline.Time)) << c.name;
    if (std::string(c.name) == "present") {
      // Already due when written: at most the 1 ns that stands for "now".
      int64_t ns = fromNow.StructFieldByName("Seconds").Int() * 1000000000 +
                   fromNow.StructFieldByName("Nanos").Int();
      EXPECT_NE(ns, 0);
      EXPECT_LE(ns, 1);
    }
  }
}

// A peer's newer header may carry fields this program does not know: they
// are skipped, and the known ones still read.
TEST_F(WireTest, UnknownFieldsAreSkipped) {
  const ydl::Type* newer = ydl::NamedType(
      "yx/y42/rpc.Request", ydl::StructType({{"Suffix", ydl::StringType()},
                                             {"Priority", ydl::ListType(ydl::StringType())},
                                             {"Method", ydl::StringType()},
                                             {"Extra", ydl::Uint64Type()}}));
  ydl::Value v = ydl::ZeroValue(newer);
  v.StructField(0).AssignString("s");
  v.StructField(1).AssignLen(2);
  v.StructField(1).Index(0).AssignString("hi");
  v.StructField(2).AssignString("M");
  v.StructField(3).AssignUint(9);
  base::Result<Request> r = Read<Request>(Write(v));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->Suffix, "s");
  EXPECT_EQ(r->Method, "M");
  EXPECT_EQ(r->NumPosArgs, 0u);
}

// A request as a peer might send it, with granted blessings as given.
ydl::Value RequestGranting(const security::WireBlessings& w) {
  const ydl::Type* t = ydl::NamedType(
      "yx/y42/rpc.Request",
      ydl::StructType({{"GrantedBlessings", ydl::TypeOf<security::WireBlessings>()}}));
  ydl::Value v = ydl::ZeroValue(t);
  v.StructField(0).Assign(ydl::ValueOf(w));
  return v;
}

// A header whose granted blessings do not verify fails the read; blessings
// are never taken on a peer's word.
TEST_F(WireTest, BadBlessingsFailTheRead) {
  auto p = security::testing::NewPrincipal();
  security::WireBlessings good;
  ASSERT_FALSE(security::WireBlessingsFromNative(&good, security::testing::BlessSelf(*p, "me")));
  ASSERT_FALSE(good.CertificateChains.empty());

  struct Case {
    const char* name;
    void (*spoil)(security::WireBlessings&);
  };
  const Case cases[] = {
      {"forged signature",
       [](security::WireBlessings& w) { w.CertificateChains[0][0].Signature.R[0] ^= 1; }},
      {"renamed after signing",
       [](security::WireBlessings& w) { w.CertificateChains[0][0].Extension = "you"; }},
      {"empty chain", [](security::WireBlessings& w) { w.CertificateChains[0].clear(); }},
  };
  for (const Case& c : cases) {
    security::WireBlessings bad = good;
    c.spoil(bad);
    base::Result<Request> r = Read<Request>(Write(RequestGranting(bad)));
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // The unspoilt one reads.
  base::Result<Request> r = Read<Request>(Write(RequestGranting(good)));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->GrantedBlessings.String(), "me");
}

// The bytes of small headers on a call flow, after the type flow has
// described them: what a peer of another make must read and write.
TEST_F(WireTest, GoldenBytes) {
  Request req;
  req.Suffix = "obj";
  req.Method = "Get";
  req.NumPosArgs = 1;
  Request endStream;
  endStream.EndStreamArgs = true;
  Response final;
  final.EndStreamResults = true;
  final.NumPosResults = 1;

  // The header types' own definitions, the last messages of the type flow
  // (the types of their fields come before them).
  const std::string requestType =
      "51 FF 8F 06 00 12 79 78 2F 79 34 32 2F 72 70 63 2E 52 65 71 75 65 73 74 01 08 "
      "00 06 53 75 66 66 69 78 01 03 E1 00 06 4D 65 74 68 6F 64 01 03 E1 "
      "00 0A 4E 75 6D 50 6F 73 41 72 67 73 01 06 E1 "
      "00 0D 45 6E 64 53 74 72 65 61 6D 41 72 67 73 01 01 E1 "
      "00 08 44 65 61 64 6C 69 6E 65 01 2A E1 "
      "00 10 47 72 61 6E 74 65 64 42 6C 65 73 73 69 6E 67 73 01 2C E1 "
      "00 0C 54 72 61 63 65 52 65 71 75 65 73 74 01 35 E1 "
      "00 08 4C 61 6E 67 75 61 67 65 01 03 E1 E1";
  const std::string responseType =
      "51 6D 06 00 13 79 78 2F 79 34 32 2F 72 70 63 2E 52 65 73 70 6F 6E 73 65 01 05 "
      "00 05 45 72 72 6F 72 01 2A E1 "
      "00 10 45 6E 64 53 74 72 65 61 6D 52 65 73 75 6C 74 73 01 01 E1 "
      "00 0D 4E 75 6D 50 6F 73 52 65 73 75 6C 74 73 01 06 E1 "
      "00 0D 54 72 61 63 65 52 65 73 70 6F 6E 73 65 01 2E E1 "
      "00 0C 41 63 6B 42 6C 65 73 73 69 6E 67 73 01 01 E1 E1";

  struct Case {
    const char* name;
    Wire got;
    const std::string& type;
    const char* values;  // version byte, type id 41, then the value
  };
  const Case cases[] = {
      // Length 13; fields 0 "obj", 1 "Get", 2 the count; end of fields.
      {"opening request", Write(req), requestType,
       "81 52 0D 00 03 6F 62 6A 01 03 47 65 74 02 01 E1"},
      {"zero request (before a stream item)", Write(Request{}), requestType, "81 52 01 E1"},
      {"end of the client's stream", Write(endStream), requestType, "81 52 03 03 01 E1"},
      // The error field makes the record one that may hold other types: no
      // type ids and no any lengths precede the length.
      {"final response", Write(final), responseType, "81 52 00 00 05 01 01 02 01 E1"},
      {"zero response (before a stream item)", Write(Response{}), responseType,
       "81 52 00 00 01 E1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.got.values), c.values) << c.name;
    std::string types = Hex(c.got.types);
    ASSERT_GE(types.size(), c.type.size()) << c.name;
    EXPECT_EQ(types.substr(types.size() - c.type.size()), c.type) << c.name;
  }
}

}  // namespace
}  // namespace y42::rpc
