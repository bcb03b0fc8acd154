// What the RPC layer puts on the flows it opens inside a connection. The
// opener's first byte names the flow's kind: a call flow carries one call
// (headers of y42/rpc/wire.h, arguments, stream items, results, each one YOM
// value), the type flow the YOM type messages that every call flow of the
// connection shares (type_cache.h).
//
//   flow->Write(std::string_view(&dataFlow, 1));
//   auto enc = yom::NewEncoderWithTypeEncoder(std::make_shared<flowSink>(flow), typeEnc);
//   auto dec = yom::NewDecoderWithTypeDecoder(std::make_shared<flowSource>(flow), typeDec);
//
// The sink and source adapt a flow to the YOM coders; over a buffering flow
// the sink's writes leave when the owner flushes. Each is used by one thread
// at a time, as the flow's reading and writing sides are.
#ifndef X_REF_RUNTIME_INTERNAL_RPC_WIRE_H_
#define X_REF_RUNTIME_INTERNAL_RPC_WIRE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "y42/flow/model.h"
#include "y42/yom/byte_io.h"

namespace x::ref::runtime::internal::rpc {

// The first byte of every flow the RPC layer opens.
inline constexpr char dataFlow = 0x64;  // "d": one call
inline constexpr char typeFlow = 0x74;  // "t": the connection's type messages

// Writes each write of the YOM coders as one flow write.
class flowSink final : public ::y42::yom::ByteSink {
 public:
  explicit flowSink(std::shared_ptr<::y42::flow::Flow> f) : f_(std::move(f)) {}
  base::Error Write(std::string_view data) override;

 private:
  const std::shared_ptr<::y42::flow::Flow> f_;
};

// Reads the flow's incoming messages as one byte stream; the flow's end (or
// close) is the end of the data.
class flowSource final : public ::y42::yom::ByteSource {
 public:
  explicit flowSource(std::shared_ptr<::y42::flow::Flow> f) : f_(std::move(f)) {}
  ::y42::yom::ReadResult Read(std::span<uint8_t> window) override;

 private:
  const std::shared_ptr<::y42::flow::Flow> f_;
};

}  // namespace x::ref::runtime::internal::rpc

#endif  // X_REF_RUNTIME_INTERNAL_RPC_WIRE_H_
