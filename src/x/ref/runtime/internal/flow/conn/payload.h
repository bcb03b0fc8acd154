// The byte strings that flows carry: message payload parts, queued by
// reference from the read loop to the flow's reader and cut into pieces by
// the writer, never copied on the way.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_PAYLOAD_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_PAYLOAD_H_

#include <cstddef>
#include <string_view>

#include "base/shared_bytes.h"

namespace x::ref::runtime::internal::flow::conn {

using Payload = base::SharedBytes;

inline size_t payloadSize(const Payload& p) { return p.size(); }
inline std::string_view payloadView(const Payload& p) { return p.view(); }
// Bytes [off, off+n) of p (clipped to its end), sharing its buffer.
inline Payload payloadSlice(const Payload& p, size_t off, size_t n = std::string_view::npos) {
  return p.Sub(off, n);
}

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_PAYLOAD_H_
