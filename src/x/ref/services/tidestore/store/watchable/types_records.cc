// The definitions of the schema types declared in types.h.
#include "x/ref/services/tidestore/store/watchable/types.h"
#include "y42/ydl/record_impl.h"

namespace x::ref::services::tidestore::store::watchable {

YDL_DEFINE_RECORD(GetOp);
YDL_DEFINE_RECORD(ScanOp);
YDL_DEFINE_RECORD(PutOp);
YDL_DEFINE_RECORD(DeleteOp);
YDL_DEFINE_RECORD(LogEntry);

y42::yom::RawBytes LogOp::Raw() const {
  if (!op_) return raw_;
  return std::visit([](const auto& r) { return y42::yom::RawBytesOf(r); }, *op_);
}

const y42::ydl::Type* LogOp::Type() const {
  if (!op_) return raw_.Type;
  // The visitor sees a const reference; decay_t leaves the plain record type for TypeOf.
  return std::visit([](const auto& r) { return y42::ydl::TypeOf<std::decay_t<decltype(r)>>(); },
                    *op_);
}

base::Error LogOp::YDLWrite(y42::ydl::Encoder& enc) const {
  if (!op_) return raw_.YDLWrite(enc);
  return std::visit([&](const auto& r) { return y42::ydl::Write(enc, r); }, *op_);
}

base::Error LogOp::YDLRead(y42::ydl::Decoder& dec) {
  // A record left here would hide the bytes read next, since Raw, Type and YDLWrite look at op_
  // first.
  op_.reset();
  return raw_.YDLRead(dec);
}

// A held record is not zero even with empty fields, such as GetOp with an empty Key.
bool LogOp::YDLIsZero() const { return !op_ && raw_.YDLIsZero(); }

bool LogOp::YDLEqual(const base::Any& other) const {
  // Comparing through Raw lets a PutOp held as a record equal the same one read back from the log;
  // operator== would tell them apart.
  if (const LogOp* o = other.Get<LogOp>()) return Raw().YDLEqual(base::Any(o->Raw()));
  return Raw().YDLEqual(other);
}

}  // namespace x::ref::services::tidestore::store::watchable
