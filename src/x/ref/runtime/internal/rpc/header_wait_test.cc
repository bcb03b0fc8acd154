#include "x/ref/runtime/internal/rpc/header_wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "x/ref/runtime/internal/rpc/server_internal.h"
#include "x/ref/runtime/internal/rpc/wire.h"
#include "y42/rpc/errors.h"
#include "y42/rpc/wire.h"
#include "y42/ydl/value.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_decoder.h"
#include "y42/yom/type_encoder.h"

namespace x::ref::runtime::internal::rpc {
namespace {

namespace yom = ::y42::yom;
namespace ydl = ::y42::ydl;

// A value as a call flow carries it (the kind byte, then the value stream)
// and a decoder that knows its types, their messages having been read off a
// type flow of their own.
struct encoded {
  std::string flow;
  std::shared_ptr<yom::TypeDecoder> dec;
};

template <typename T>
encoded encode(const T& v) {
  auto types = std::make_shared<yom::StringSink>();
  auto values = std::make_shared<yom::StringSink>();
  auto enc = yom::NewEncoderWithTypeEncoder(values, yom::NewTypeEncoder(types));
  EXPECT_FALSE(enc->Encode(v));
  encoded out{std::string(1, dataFlow) + values->data(),
              yom::NewTypeDecoder(std::make_shared<yom::StringSource>(types->data()))};
  out.dec->Start();
  // Until the type flow has been read to its end.
  while (base::SignalPtr p = out.dec->Progress()) p->Wait();
  return out;
}

yrpc::Request request(std::string suffix) {
  yrpc::Request r;
  r.Suffix = std::move(suffix);
  r.Method = "Echo";
  r.NumPosArgs = 1;
  r.Language = "en";
  return r;
}

class HeaderNeedTest : public ::testing::Test {
 protected:
  void SetUp() override { ::y42::rpc::Init(); }
};

// Every cut of a header waits for bytes, never for more than the header
// holds, and for exactly the rest once its length is known; the whole
// header, with or without what follows it, waits for nothing. Lengths of
// one byte and of several, and a value whose message lists the types and
// lengths of the anys it holds.
TEST_F(HeaderNeedTest, EveryCutOfAHeaderWaitsForTheRest) {
  ydl::Value anys = ydl::ZeroValue(ydl::ListType(ydl::AnyType()));
  anys.AssignLen(2);
  for (int64_t i = 0; i < 2; ++i) {
    ydl::Value a = ydl::ZeroValue(ydl::AnyType());
    a.Assign(ydl::StringValue(nullptr, std::string(static_cast<size_t>(i) * 200, 'a')));
    anys.AssignIndex(i, a);
  }
  struct {
    const char* name;
    encoded e;
  } cases[] = {
      {"a short header", encode(request("a/b"))},
      {"a header with a long name", encode(request(std::string(3000, 'n')))},
      {"anys", encode(anys)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& h = c.e.flow;
    for (size_t i = 0; i < h.size(); ++i) {
      headerNeed n = requestHeaderNeed(std::string_view(h).substr(0, i), c.e.dec.get());
      ASSERT_EQ(n.kind, headerNeed::kBytes) << "cut at " << i << " of " << h.size();
      ASSERT_GE(n.bytes, 1u);
      ASSERT_LE(i + n.bytes, h.size()) << "cut at " << i;
      // The last quarter is body: its length has been read.
      if (i >= h.size() * 3 / 4) {
        ASSERT_EQ(n.bytes, h.size() - i) << "cut at " << i;
      }
    }
    EXPECT_EQ(requestHeaderNeed(h, c.e.dec.get()).kind, headerNeed::kNothing);
    EXPECT_EQ(requestHeaderNeed(h + "args", c.e.dec.get()).kind, headerNeed::kNothing);
  }
}

// What can be no header waits for nothing: the decoder fails on it at once.
// A header waits for its connection's type flow and for its own type.
TEST_F(HeaderNeedTest, NoHeaderTypesAndTheTypeFlow) {
  encoded e = encode(request(""));
  ASSERT_GE(static_cast<uint8_t>(e.flow[2]), 2) << "a one-byte id of a type of the flow";
  ASSERT_LE(static_cast<uint8_t>(e.flow[2]), 0x7F);
  const std::string d = std::string(1, dataFlow) + "\x81";
  const std::string id = e.flow.substr(2, 1);
  const uint64_t reqId = static_cast<uint8_t>(e.flow[2]) / 2;
  struct {
    const char* name;
    std::string got;
    bool typeFlow;  // the connection's type flow is set up
    headerNeed::Kind kind;
    uint64_t bytesOrType;
  } cases[] = {
      {"nothing yet", "", true, headerNeed::kBytes, 1},
      {"the kind alone", d.substr(0, 1), true, headerNeed::kBytes, 1},
      {"a type flow", std::string(1, typeFlow), true, headerNeed::kNothing, 0},
      {"another kind", "x", true, headerNeed::kNothing, 0},
      {"a bad version", d.substr(0, 1) + "\x80", true, headerNeed::kNothing, 0},
      {"an id cut short", d + "\xFE\x01", true, headerNeed::kBytes, 1},
      {"a control byte for an id", d + "\xE0", true, headerNeed::kNothing, 0},
      {"a zero id", d + std::string(1, '\0'), true, headerNeed::kNothing, 0},
      {"a string, which has no length", d + "\x06", true, headerNeed::kNothing, 0},
      {"a type message before its length", d + "\x01", true, headerNeed::kBytes, 1},
      {"a type message", d + "\x01\x05", true, headerNeed::kNothing, 0},
      {"an incomplete type's mark", d + "\xE2", true, headerNeed::kBytes, 1},
      {"a value after the mark", d + "\xE2\x52", true, headerNeed::kNothing, 0},
      {"a type not yet known", d + "\xFE\x03\x20", true, headerNeed::kType, 400},
      {"a known type, its length to come", d + id, true, headerNeed::kBytes, 1},
      {"a length past what the flow may hold", d + id + std::string("\xFC\x40\0\0\0", 5), true,
       headerNeed::kBytes, uint64_t{1} << 30},
      {"no type flow yet", d + id, false, headerNeed::kTypeFlow, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    headerNeed n = requestHeaderNeed(c.got, c.typeFlow ? e.dec.get() : nullptr);
    EXPECT_EQ(n.kind, c.kind);
    if (c.kind == headerNeed::kBytes) {
      EXPECT_EQ(n.bytes, c.bytesOrType);
    } else if (c.kind == headerNeed::kType) {
      EXPECT_EQ(n.type, c.bytesOrType);
    }
  }
  EXPECT_NE(e.dec->lookupKnownType(reqId), nullptr);
}

}  // namespace
}  // namespace x::ref::runtime::internal::rpc
