// The field forms of connection messages: varints and length-prefixed bytes.
// Internal to the message module and its tests.
#ifndef Y42_FLOW_MESSAGE_VARINT_H_
#define Y42_FLOW_MESSAGE_VARINT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace y42::flow::message::internal {

// 0-127 as one byte; otherwise 256 - n and the n big-endian bytes of v, with
// no leading zero byte.
void AppendVarint(std::string& buf, uint64_t v);
// A varint count, then the bytes.
void AppendLenBytes(std::string& buf, std::string_view bytes);

// Reads one varint from the front of in and advances in past it. False, with
// in unchanged, when in is empty, the length byte announces more than 8
// bytes or fewer bytes follow than it announces. Leading zero bytes are
// accepted.
bool ReadVarint(std::string_view& in, uint64_t& v);
// Reads a varint count and that many bytes; false, with in unchanged, when
// the count is invalid or more than what remains.
bool ReadLenBytes(std::string_view& in, std::string_view& bytes);

}  // namespace y42::flow::message::internal

#endif  // Y42_FLOW_MESSAGE_VARINT_H_
