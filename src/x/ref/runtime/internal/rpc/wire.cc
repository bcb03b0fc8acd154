/*
 * Adapts flows to the byte interfaces of the YOM coders, passing errors through.
 */
#include "x/ref/runtime/internal/rpc/wire.h"

namespace x::ref::runtime::internal::rpc {

base::Error flowSink::Write(std::string_view data) {
  ::y42::flow::IOResult r = f_->Write(data);
  if (r.err) return r.err;
  // A count below the size, say 3 of 5 bytes, becomes an error because the caller gets no count
  // back.
  if (r.n != data.size()) return base::NewError("rpc: short write on a flow");
  return base::Error();
}

::y42::yom::ReadResult flowSource::Read(std::span<uint8_t> window) {
  ::y42::flow::IOResult r =
      f_->Read(std::span<char>(reinterpret_cast<char*>(window.data()), window.size()));
  return ::y42::yom::ReadResult{r.n, r.err};
}

}  // namespace x::ref::runtime::internal::rpc
