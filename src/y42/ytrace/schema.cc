// Schema encoding of the tracing records. Times travel as the standard record
// "time.Time" {Seconds since 0001-01-01T00:00:00Z, Nanos}, written and read
// here directly so that the records do not depend on a registered time
// conversion.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "y42/ydl/native.h"
#include "y42/ydl/type.h"
#include "y42/ydl/type_builder.h"
#include "y42/ytrace/ytrace.h"

namespace y42::ytrace {
namespace {

struct Types {
  const ydl::Type* id = nullptr;
  const ydl::Type* time = nullptr;
  const ydl::Type* annotation = nullptr;
  const ydl::Type* annotations = nullptr;  // list of annotation
  const ydl::Type* span = nullptr;
  const ydl::Type* spans = nullptr;  // list of span
  const ydl::Type* trace = nullptr;
  const ydl::Type* flags = nullptr;
  const ydl::Type* request = nullptr;
  const ydl::Type* response = nullptr;
};

const Types& T() {
  static const Types* const types = [] {
    auto* t = new Types();
    ydl::NativeInit();
    t->id = ydl::TypeOf<uniqueid::Id>();
    t->time = ydl::NamedType(
        "time.Time", ydl::StructType({{"Seconds", ydl::Int64Type()}, {"Nanos", ydl::Int32Type()}}));
    t->annotation =
        ydl::NamedType("yx/y42/ytrace.Annotation",
                       ydl::StructType({{"When", t->time}, {"Message", ydl::StringType()}}));
    t->annotations = ydl::ListType(t->annotation);
    t->span = ydl::NamedType("yx/y42/ytrace.SpanRecord",
                             ydl::StructType({{"Id", t->id},
                                              {"Parent", t->id},
                                              {"Name", ydl::StringType()},
                                              {"Start", t->time},
                                              {"End", t->time},
                                              {"Annotations", t->annotations}}));
    t->spans = ydl::ListType(t->span);
    t->trace = ydl::NamedType("yx/y42/ytrace.TraceRecord",
                              ydl::StructType({{"Id", t->id}, {"Spans", t->spans}}));
    t->flags = ydl::NamedType("yx/y42/ytrace.TraceFlags", ydl::Int32Type());
    t->request =
        ydl::NamedType("yx/y42/ytrace.Request", ydl::StructType({{"SpanId", t->id},
                                                                 {"TraceId", t->id},
                                                                 {"Flags", t->flags},
                                                                 {"LogLevel", ydl::Int32Type()}}));
    t->response = ydl::NamedType("yx/y42/ytrace.Response",
                                 ydl::StructType({{"Flags", t->flags}, {"Trace", t->trace}}));
    return t;
  }();
  return *types;
}

// Field writers: each writes one field that the caller found not zero.

base::Error WriteId(ydl::Encoder& enc, std::string_view name, const uniqueid::Id& id) {
  return enc.NextFieldValueBytes(
      name, T().id, std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

base::Error WriteTime(ydl::Encoder& enc, std::string_view name, const base::Time& t) {
  if (auto err = enc.NextField(name)) return err;
  if (auto err = enc.StartValue(T().time)) return err;
  const int64_t seconds = t.SecondsSinceZero();
  const int64_t nanos = t.Nanosecond();
  if (seconds != 0) {
    if (auto err = enc.NextFieldValueInt("Seconds", ydl::Int64Type(), seconds)) return err;
  }
  if (nanos != 0) {
    if (auto err = enc.NextFieldValueInt("Nanos", ydl::Int32Type(), nanos)) return err;
  }
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

template <typename R>
base::Error WriteList(ydl::Encoder& enc, std::string_view name, const ydl::Type* list_type,
                      const std::vector<R>& list) {
  if (auto err = enc.NextField(name)) return err;
  if (auto err = enc.StartValue(list_type)) return err;
  if (auto err = enc.SetLenHint(static_cast<int64_t>(list.size()))) return err;
  for (const R& r : list) {
    if (auto err = enc.NextEntry(false)) return err;
    if (auto err = r.YDLWrite(enc)) return err;
  }
  if (auto err = enc.NextEntry(true)) return err;
  return enc.FinishValue();
}

base::Error EndRecord(ydl::Encoder& enc) {
  if (auto err = enc.NextField("")) return err;
  return enc.FinishValue();
}

// Field readers.

base::Error ReadId(ydl::Decoder& dec, uniqueid::Id* id) {
  std::string bytes;
  if (auto err = dec.ReadValueBytes(static_cast<int64_t>(id->size()), &bytes)) return err;
  if (bytes.size() != id->size()) return base::NewError("ytrace: identifier is not 16 bytes");
  std::copy(bytes.begin(), bytes.end(), id->begin());
  return base::Error();
}

base::Error ReadTime(ydl::Decoder& dec, base::Time* t) {
  if (auto err = dec.StartValue(T().time)) return err;
  int64_t seconds = 0, nanos = 0;
  for (;;) {
    base::Result<std::string> name = dec.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) break;
    if (*name == "Seconds" || *name == "Nanos") {
      base::Result<int64_t> v = dec.ReadValueInt(*name == "Seconds" ? 64 : 32);
      if (!v.ok()) return v.error();
      (*name == "Seconds" ? seconds : nanos) = *v;
    } else if (auto err = dec.SkipValue()) {
      return err;
    }
  }
  if (auto err = dec.FinishValue()) return err;
  *t = (seconds == 0 && nanos == 0) ? base::Time() : base::FromSecondsSinceZero(seconds, nanos);
  return base::Error();
}

base::Error ReadString(ydl::Decoder& dec, std::string* s) {
  base::Result<std::string> v = dec.ReadValueString();
  if (!v.ok()) return v.error();
  *s = std::move(*v);
  return base::Error();
}

base::Error ReadInt32(ydl::Decoder& dec, int32_t* i) {
  base::Result<int64_t> v = dec.ReadValueInt(32);
  if (!v.ok()) return v.error();
  *i = static_cast<int32_t>(*v);
  return base::Error();
}

template <typename R>
base::Error ReadList(ydl::Decoder& dec, const ydl::Type* list_type, std::vector<R>* list) {
  if (auto err = dec.StartValue(list_type)) return err;
  list->clear();
  if (dec.LenHint() > 0) list->reserve(static_cast<size_t>(dec.LenHint()));
  for (;;) {
    base::Result<bool> done = dec.NextEntry();
    if (!done.ok()) return done.error();
    if (*done) break;
    R r;
    if (auto err = r.YDLRead(dec)) return err;
    list->push_back(std::move(r));
  }
  return dec.FinishValue();
}

// Reads a record: resets it, then hands each field name to `field`, which
// answers false for a name it does not know.
template <typename R, typename F>
base::Error ReadRecord(ydl::Decoder& dec, const ydl::Type* type, R* r, F field) {
  *r = R();
  if (auto err = dec.StartValue(type)) return err;
  for (;;) {
    base::Result<std::string> name = dec.NextField();
    if (!name.ok()) return name.error();
    if (name->empty()) return dec.FinishValue();
    bool known = true;
    if (auto err = field(*name, &known)) return err;
    if (!known) {
      if (auto err = dec.SkipValue()) return err;
    }
  }
}

}  // namespace

base::Error Annotation::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().annotation)) return err;
  if (!When.IsZero()) {
    if (auto err = WriteTime(enc, "When", When)) return err;
  }
  if (!Message.empty()) {
    if (auto err = enc.NextFieldValueString("Message", ydl::StringType(), Message)) return err;
  }
  return EndRecord(enc);
}

base::Error Annotation::YDLRead(ydl::Decoder& dec) {
  return ReadRecord(dec, T().annotation, this, [&](const std::string& name, bool* known) {
    if (name == "When") return ReadTime(dec, &When);
    if (name == "Message") return ReadString(dec, &Message);
    *known = false;
    return base::Error();
  });
}

base::Error SpanRecord::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().span)) return err;
  if (!Id.YDLIsZero()) {
    if (auto err = WriteId(enc, "Id", Id)) return err;
  }
  if (!Parent.YDLIsZero()) {
    if (auto err = WriteId(enc, "Parent", Parent)) return err;
  }
  if (!Name.empty()) {
    if (auto err = enc.NextFieldValueString("Name", ydl::StringType(), Name)) return err;
  }
  if (!Start.IsZero()) {
    if (auto err = WriteTime(enc, "Start", Start)) return err;
  }
  if (!End.IsZero()) {
    if (auto err = WriteTime(enc, "End", End)) return err;
  }
  if (!Annotations.empty()) {
    if (auto err = WriteList(enc, "Annotations", T().annotations, Annotations)) return err;
  }
  return EndRecord(enc);
}

base::Error SpanRecord::YDLRead(ydl::Decoder& dec) {
  return ReadRecord(dec, T().span, this, [&](const std::string& name, bool* known) {
    if (name == "Id") return ReadId(dec, &Id);
    if (name == "Parent") return ReadId(dec, &Parent);
    if (name == "Name") return ReadString(dec, &Name);
    if (name == "Start") return ReadTime(dec, &Start);
    if (name == "End") return ReadTime(dec, &End);
    if (name == "Annotations") return ReadList(dec, T().annotations, &Annotations);
    *known = false;
    return base::Error();
  });
}

base::Error TraceRecord::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().trace)) return err;
  if (!Id.YDLIsZero()) {
    if (auto err = WriteId(enc, "Id", Id)) return err;
  }
  if (!Spans.empty()) {
    if (auto err = WriteList(enc, "Spans", T().spans, Spans)) return err;
  }
  return EndRecord(enc);
}

base::Error TraceRecord::YDLRead(ydl::Decoder& dec) {
  return ReadRecord(dec, T().trace, this, [&](const std::string& name, bool* known) {
    if (name == "Id") return ReadId(dec, &Id);
    if (name == "Spans") return ReadList(dec, T().spans, &Spans);
    *known = false;
    return base::Error();
  });
}

base::Error Request::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().request)) return err;
  if (!SpanId.YDLIsZero()) {
    if (auto err = WriteId(enc, "SpanId", SpanId)) return err;
  }
  if (!TraceId.YDLIsZero()) {
    if (auto err = WriteId(enc, "TraceId", TraceId)) return err;
  }
  if (Flags != 0) {
    if (auto err = enc.NextFieldValueInt("Flags", T().flags, Flags)) return err;
  }
  if (LogLevel != 0) {
    if (auto err = enc.NextFieldValueInt("LogLevel", ydl::Int32Type(), LogLevel)) return err;
  }
  return EndRecord(enc);
}

base::Error Request::YDLRead(ydl::Decoder& dec) {
  return ReadRecord(dec, T().request, this, [&](const std::string& name, bool* known) {
    if (name == "SpanId") return ReadId(dec, &SpanId);
    if (name == "TraceId") return ReadId(dec, &TraceId);
    if (name == "Flags") return ReadInt32(dec, &Flags);
    if (name == "LogLevel") return ReadInt32(dec, &LogLevel);
    *known = false;
    return base::Error();
  });
}

base::Error Response::YDLWrite(ydl::Encoder& enc) const {
  if (auto err = enc.StartValue(T().response)) return err;
  if (Flags != 0) {
    if (auto err = enc.NextFieldValueInt("Flags", T().flags, Flags)) return err;
  }
  if (!Trace.YDLIsZero()) {
    if (auto err = enc.NextField("Trace")) return err;
    if (auto err = Trace.YDLWrite(enc)) return err;
  }
  return EndRecord(enc);
}

base::Error Response::YDLRead(ydl::Decoder& dec) {
  return ReadRecord(dec, T().response, this, [&](const std::string& name, bool* known) {
    if (name == "Flags") return ReadInt32(dec, &Flags);
    if (name == "Trace") return Trace.YDLRead(dec);
    *known = false;
    return base::Error();
  });
}

namespace internal {

const ydl::Type* AnnotationType() { return T().annotation; }
const ydl::Type* SpanRecordType() { return T().span; }
const ydl::Type* TraceRecordType() { return T().trace; }
const ydl::Type* TraceFlagsType() { return T().flags; }
const ydl::Type* RequestType() { return T().request; }
const ydl::Type* ResponseType() { return T().response; }

void RegisterSchemaTypes() { (void)T(); }

}  // namespace internal
}  // namespace y42::ytrace
