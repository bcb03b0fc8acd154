/*
 * Encodes the agent records to bytes and decodes them again, checking that the values survive and
 * that a zero field takes no space. Both tests call Init first and go through the two helpers
 * below, which use a new encoder or decoder for each value.
 */
#include "x/ref/services/agent/agent.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "y42/ydl/native.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::services::agent {
namespace {

namespace yom = ::y42::yom;

template <typename T>
std::string encode(const T& v) {
  auto sink = std::make_shared<yom::StringSink>();
  // A returned error tests as true, so expecting false means expecting success.
  EXPECT_FALSE(yom::NewEncoder(sink)->Encode(v));
  return sink->data();
}

template <typename T>
T decode(const std::string& bytes) {
  // Value starts from T's defaults, which is what a field missing from the bytes is left with.
  T out;
  EXPECT_FALSE(yom::NewDecoder(std::make_shared<yom::StringSource>(bytes))->Decode(&out));
  return out;
}

TEST(AgentRecordsTest, RoundTrip) {
  Init();
  ConnInfo ci{1, 1};
  EXPECT_EQ(decode<ConnInfo>(encode(ci)), ci);
  RpcRequest req{7, "Sign", 1};
  EXPECT_EQ(decode<RpcRequest>(encode(req)), req);

  // The error is compared by its ID below, not as a whole record like the two above.
  RpcResponse resp{3, ::y42::yerror::New(::y42::yerror::ErrBadArg, nullptr, "x"), 2};
  RpcResponse back = decode<RpcResponse>(encode(resp));
  EXPECT_EQ(back.Id, 3u);
  EXPECT_EQ(back.NumArgs, 2u);
  EXPECT_EQ(::y42::yerror::IDOf(back.Err), ::y42::yerror::ErrBadArg.ID);

  // A default-constructed union holds its first alternative, Req.
  RpcMessage zero;
  ASSERT_NE(zero.Get<RpcMessageReq>(), nullptr);
  for (const RpcMessage& m :
       {RpcMessage(RpcMessageReq{req}), RpcMessage(RpcMessageResp{{9, {}, 1}})}) {
    RpcMessage got = decode<RpcMessage>(encode(m));
    EXPECT_EQ(got.Index(), m.Index());
    // Index shows only that the alternative matches; the formatted text compares the contents as
    // well.
    EXPECT_EQ(base::Sprintf("%v", got), base::Sprintf("%v", m));
  }
}

TEST(AgentRecordsTest, ZeroIdIsAbsent) {
  Init();
  // The same header with Id 0 and Id 1 differ by the Id field alone: with 0
  // the field is left out.
  std::string zero = encode(RpcRequest{0, "PublicKey", 0});
  std::string one = encode(RpcRequest{1, "PublicKey", 0});
  EXPECT_LT(zero.size(), one.size());
  EXPECT_EQ(decode<RpcRequest>(zero).Id, 0u);
  EXPECT_EQ(decode<RpcRequest>(zero).Method, "PublicKey");
}

}  // namespace
}  // namespace x::ref::services::agent
