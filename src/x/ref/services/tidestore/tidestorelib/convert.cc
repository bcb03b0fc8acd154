/*
 * Moves data between the C records that cross the library's boundary and the C++ values used
 * inside it. The Take functions copy an input and free its buffers, also when its content turns
 * out to be bad. The Put functions fill an output with newly allocated memory, which the host
 * gives back through the exported free functions at the end. Ownership can pass in both directions
 * because both sides use malloc and free. Nested records are built and released from the inside
 * out, so an array goes only after its elements.
 */
#include "x/ref/services/tidestore/tidestorelib/convert.h"

#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "y42/security/access/access.h"
#include "y42/tidestore/tidestore.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"
#include "y42/yom/raw_bytes.h"

namespace x::ref::services::tidestore::tidestorelib {

namespace access = ::y42::security::access;
namespace yerror = ::y42::yerror;

// malloc(0) may return null, which would look like running out of memory, so at least one byte is
// asked for. Callers need no null check.
void* CAlloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) base::Fatal("tidestorelib: out of memory");
  return p;
}

namespace {

// A negative count is read as empty. Cast directly, -1 would become the largest size_t.
size_t lenOf(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// INT32_MAX itself still passes; one more would not fit and could come out negative.
int intLen(size_t n) {
  // Lengths cross as C int; nothing the store hands out comes near 2 GiB.
  if (n > static_cast<size_t>(INT32_MAX)) base::Fatal("tidestorelib: buffer too large");
  return static_cast<int>(n);
}

// A fresh array of n records (one byte at least), zeroed.
template <typename T>
T* newArray(size_t n) {
  T* p = static_cast<T*>(CAlloc(n * sizeof(T)));
  // A zeroed record reads as a null pointer with length 0, which the free functions accept.
  std::memset(static_cast<void*>(p), 0, n == 0 ? 1 : n * sizeof(T));
  return p;
}

}  // namespace

// The length decides, not a terminator, so zero bytes inside the text are kept. The record comes
// by value, so the host's own copy still points at the freed buffer and must not be used again.
std::string TakeString(y42_tidestore_String s) {
  if (s.p == nullptr) return std::string();
  std::string out(s.p, lenOf(s.n));
  std::free(s.p);
  return out;
}

std::string TakeBytes(y42_tidestore_Bytes b) {
  if (b.p == nullptr) return std::string();
  std::string out(reinterpret_cast<const char*>(b.p), lenOf(b.n));
  std::free(b.p);
  return out;
}

std::vector<std::string> TakeStrings(y42_tidestore_Strings s) {
  std::vector<std::string> out;
  if (s.p == nullptr) return out;
  out.reserve(lenOf(s.n));
  // TakeString frees the element's text; the array that held the elements is freed after the loop.
  for (size_t i = 0; i < lenOf(s.n); ++i) out.push_back(TakeString(s.p[i]));
  std::free(s.p);
  return out;
}

tsapi::Id TakeId(y42_tidestore_Id id) {
  tsapi::Id out;
  out.Blessing = TakeString(id.blessing);
  out.Name = TakeString(id.name);
  return out;
}

std::vector<tsapi::Id> TakeIds(y42_tidestore_Ids ids) {
  std::vector<tsapi::Id> out;
  if (ids.p == nullptr) return out;
  out.reserve(lenOf(ids.n));
  // Frees the two strings of the element, so ids.p must stay valid until the loop ends.
  for (size_t i = 0; i < lenOf(ids.n); ++i) out.push_back(TakeId(ids.p[i]));
  std::free(ids.p);
  return out;
}

// Three outcomes: no permissions given, permissions, or an error. Callers must check for the error
// before they look at the optional.
base::Result<OptionalPermissions> TakePermissions(y42_tidestore_Permissions p) {
  std::string json = TakeBytes(p.json);
  if (json.empty()) return OptionalPermissions();
  // A text that does not parse fails the call: going on with no or partial
  // permissions could open up what the host meant to close.
  base::Result<access::PermissionsPtr> perms = access::ReadPermissions(json);
  if (!perms.ok()) return yerror::New(yerror::ErrBadArg, nullptr, perms.error());
  // Text can parse and still give no map; that counts as absent, like empty text.
  if (*perms == nullptr) return OptionalPermissions();
  return OptionalPermissions(**perms);
}

base::Result<tsapi::RawValues> TakeRawValues(y42_tidestore_BytesList b) {
  tsapi::RawValues out;
  base::Error first;
  if (b.p == nullptr) return out;
  // One slot per input value, so out[i] and the number in the error message match the host's list.
  out.resize(lenOf(b.n));
  for (size_t i = 0; i < out.size(); ++i) {
    std::string bytes = TakeBytes(b.p[i]);
    // With four values of which 1 and 3 are bad, the error names value 1, and values 2 and 3 are
    // freed without being decoded.
    if (first) continue;  // the rest is only freed
    if (base::Error err = y42::yom::Decode(bytes, &out[i])) {
      first = yerror::New(yerror::ErrBadArg, nullptr,
                          "value " + std::to_string(i) + ": " + err.ToString());
    }
  }
  std::free(b.p);
  if (first) return first;
  return out;
}

tsapi::BatchOptions TakeBatchOptions(y42_tidestore_BatchOptions o) {
  tsapi::BatchOptions out;
  out.Hint = TakeString(o.hint);
  out.ReadOnly = o.readOnly;
  return out;
}

std::vector<tsapi::CollectionRowPattern> TakePatterns(y42_tidestore_CollectionRowPatterns p) {
  std::vector<tsapi::CollectionRowPattern> out;
  if (p.p == nullptr) return out;
  out.reserve(lenOf(p.n));
  for (size_t i = 0; i < lenOf(p.n); ++i) {
    tsapi::CollectionRowPattern pat;
    pat.CollectionBlessing = TakeString(p.p[i].collectionBlessing);
    pat.CollectionName = TakeString(p.p[i].collectionName);
    pat.RowKey = TakeString(p.p[i].rowKey);
    out.push_back(std::move(pat));
  }
  std::free(p.p);
  return out;
}

// The fields are taken one by one, and their buffers are freed as that happens.
base::Result<tsapi::SyncgroupSpec> TakeSpec(y42_tidestore_SyncgroupSpec s) {
  tsapi::SyncgroupSpec out;
  out.Description = TakeString(s.description);
  out.PublishTidestoreName = TakeString(s.publishTidestoreName);
  base::Result<OptionalPermissions> perms = TakePermissions(s.perms);
  out.Collections = TakeIds(s.collections);
  out.MountTables = TakeStrings(s.mountTables);
  out.IsPrivate = s.isPrivate;
  // Checked only now: returning right after TakePermissions would leak the buffers of the
  // collections and mount tables.
  if (!perms.ok()) return perms.error();
  // Absent permissions leave Perms at its default.
  if (perms->has_value()) out.Perms = **perms;
  return out;
}

// The record holds no buffers, so there is nothing to free.
tsapi::SyncgroupMemberInfo TakeMemberInfo(y42_tidestore_SyncgroupMemberInfo m) {
  tsapi::SyncgroupMemberInfo out;
  out.SyncPriority = m.syncPriority;
  out.BlobDevType = m.blobDevType;
  return out;
}

// "abc" takes 4 bytes and sets n to 3. The old pointer in out is overwritten and not freed, so out
// must not own a buffer.
void PutString(std::string_view s, y42_tidestore_String* out) {
  char* p = static_cast<char*>(CAlloc(s.size() + 1));
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  out->p = p;
  out->n = intLen(s.size());
}

// Unlike PutString this adds no terminator, so readers must go by n. Empty input still gives a
// non-null pointer.
void PutBytes(std::string_view b, y42_tidestore_Bytes* out) {
  auto* p = static_cast<uint8_t*>(CAlloc(b.size()));
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  out->p = p;
  out->n = intLen(b.size());
}

void PutStrings(const std::vector<std::string>& s, y42_tidestore_Strings* out) {
  auto* p = newArray<y42_tidestore_String>(s.size());
  for (size_t i = 0; i < s.size(); ++i) PutString(s[i], &p[i]);
  out->p = p;
  out->n = intLen(s.size());
}

void PutId(const tsapi::Id& id, y42_tidestore_Id* out) {
  PutString(id.Blessing, &out->blessing);
  PutString(id.Name, &out->name);
}

void PutIds(const std::vector<tsapi::Id>& ids, y42_tidestore_Ids* out) {
  auto* p = newArray<y42_tidestore_Id>(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) PutId(ids[i], &p[i]);
  out->p = p;
  out->n = intLen(ids.size());
}

// The permissions cross as JSON text in a byte buffer, the same form TakePermissions reads.
void PutPermissions(const access::Permissions& p, y42_tidestore_Permissions* out) {
  std::string json;
  access::WritePermissions(&json, &p);
  PutBytes(json, &out->json);
}

void PutSpec(const tsapi::SyncgroupSpec& s, y42_tidestore_SyncgroupSpec* out) {
  PutString(s.Description, &out->description);
  PutString(s.PublishTidestoreName, &out->publishTidestoreName);
  PutPermissions(s.Perms, &out->perms);
  PutIds(s.Collections, &out->collections);
  PutStrings(s.MountTables, &out->mountTables);
  out->isPrivate = s.IsPrivate;
}

// Keys and values are parallel arrays with one shared length: values[i] belongs to keys[i]. The
// map is sorted, so names "b" and "a" come out as keys[0] "a" and keys[1] "b".
void PutMemberInfoMap(const std::map<std::string, tsapi::SyncgroupMemberInfo>& m,
                      y42_tidestore_SyncgroupMemberInfoMap* out) {
  auto* keys = newArray<y42_tidestore_String>(m.size());
  auto* values = newArray<y42_tidestore_SyncgroupMemberInfo>(m.size());
  size_t i = 0;
  for (const auto& [name, info] : m) {
    PutString(name, &keys[i]);
    values[i].syncPriority = info.SyncPriority;
    values[i].blobDevType = info.BlobDevType;
    ++i;
  }
  out->keys = keys;
  out->values = values;
  out->n = intLen(m.size());
}

base::Error PutWatchChange(const y42::tidestore::WatchChange& c, y42_tidestore_WatchChange* out) {
  std::string value;
  if (c.ChangeType == y42::tidestore::ChangeTypePut) {
    // Encoding is the step that can fail, so it comes before the first write to out. On an error
    // out is untouched and owns nothing new.
    base::Result<std::string> enc = y42::yom::Encode(c.value);
    if (!enc.ok()) return enc.error();
    value = std::move(*enc);
  }
  PutId(c.Collection, &out->collection);
  PutString(c.Row, &out->row);
  out->changeType = c.ChangeType;
  // For other kinds of change out->value is not written. The caller must pass a zeroed record, or
  // y42_tidestore_FreeWatchChange would free a stray pointer.
  if (c.ChangeType == y42::tidestore::ChangeTypePut) PutBytes(value, &out->value);
  // The marker is bytes but crosses as a string. Its length has to be used, since it may hold zero
  // bytes.
  PutString(
      std::string_view(reinterpret_cast<const char*>(c.ResumeMarker.data()), c.ResumeMarker.size()),
      &out->resumeMarker);
  out->fromSync = c.FromSync;
  out->continued = c.Continued;
  return base::Error();
}

base::Error PutKeyValue(const tsapi::KeyValue& kv, y42_tidestore_KeyValue* out) {
  // Encoded before the key is written, so a failure leaves no key buffer to free.
  base::Result<std::string> enc = y42::yom::Encode(kv.Value);
  if (!enc.ok()) return enc.error();
  PutString(kv.Key, &out->key);
  PutBytes(*enc, &out->value);
  return base::Error();
}

base::Error PutRawValues(const tsapi::RawValues& values, y42_tidestore_BytesList* out) {
  // The values are encoded into a local list first. If the third of five fails, nothing has been
  // allocated for the host yet.
  std::vector<std::string> enc;
  enc.reserve(values.size());
  for (const y42::yom::RawBytes& v : values) {
    base::Result<std::string> e = y42::yom::Encode(v);
    if (!e.ok()) return e.error();
    enc.push_back(std::move(*e));
  }
  out->p = newArray<y42_tidestore_Bytes>(enc.size());
  out->n = intLen(enc.size());
  for (size_t i = 0; i < enc.size(); ++i) PutBytes(enc[i], &out->p[i]);
  return base::Error();
}

void FillError(const base::Error& err, y42_tidestore_YError* out) {
  // Success writes nothing, so the host must pass a zeroed record and can take a null id as
  // success. A null record drops the error.
  if (!err || out == nullptr) return;
  PutString(yerror::IDOf(err), &out->id);
  out->actionCode = yerror::ActionOf(err);
  PutString(err.ToString(), &out->msg);
  PutString(yerror::Stack(err).String(), &out->stack);
}

}  // namespace x::ref::services::tidestore::tidestorelib

// ---------------------------------------------------------------------------
// The exported free functions.

namespace {
// Clearing the record after its buffers are freed makes a second free of it harmless, since free
// does nothing on null.
template <typename R>
void zero(R* r) {
  std::memset(static_cast<void*>(r), 0, sizeof(R));
}
}  // namespace

extern "C" {

// Frees the text but not the record itself, which belongs to the caller.
void y42_tidestore_FreeString(y42_tidestore_String* s) {
  if (s == nullptr) return;
  std::free(s->p);
  zero(s);
}

void y42_tidestore_FreeBytes(y42_tidestore_Bytes* b) {
  if (b == nullptr) return;
  std::free(b->p);
  zero(b);
}

void y42_tidestore_FreeStrings(y42_tidestore_Strings* s) {
  if (s == nullptr) return;
  // Guards against a null array with a count left in n. A negative count runs the loop zero times.
  if (s->p != nullptr) {
    for (int i = 0; i < s->n; ++i) y42_tidestore_FreeString(&s->p[i]);
  }
  std::free(s->p);
  zero(s);
}

void y42_tidestore_FreeBytesList(y42_tidestore_BytesList* b) {
  if (b == nullptr) return;
  if (b->p != nullptr) {
    for (int i = 0; i < b->n; ++i) y42_tidestore_FreeBytes(&b->p[i]);
  }
  std::free(b->p);
  zero(b);
}

// Needs no clearing of its own, as y42_tidestore_FreeString clears both members.
void y42_tidestore_FreeId(y42_tidestore_Id* id) {
  if (id == nullptr) return;
  y42_tidestore_FreeString(&id->blessing);
  y42_tidestore_FreeString(&id->name);
}

void y42_tidestore_FreeIds(y42_tidestore_Ids* ids) {
  if (ids == nullptr) return;
  if (ids->p != nullptr) {
    // The elements go first, because their pointers are stored in the array freed below.
    for (int i = 0; i < ids->n; ++i) y42_tidestore_FreeId(&ids->p[i]);
  }
  std::free(ids->p);
  zero(ids);
}

void y42_tidestore_FreePermissions(y42_tidestore_Permissions* p) {
  if (p == nullptr) return;
  y42_tidestore_FreeBytes(&p->json);
}

void y42_tidestore_FreeSyncgroupSpec(y42_tidestore_SyncgroupSpec* spec) {
  if (spec == nullptr) return;
  y42_tidestore_FreeString(&spec->description);
  y42_tidestore_FreeString(&spec->publishTidestoreName);
  y42_tidestore_FreePermissions(&spec->perms);
  y42_tidestore_FreeIds(&spec->collections);
  y42_tidestore_FreeStrings(&spec->mountTables);
  // The members have cleared themselves; this also resets isPrivate.
  zero(spec);
}

void y42_tidestore_FreeSyncgroupMemberInfoMap(y42_tidestore_SyncgroupMemberInfoMap* m) {
  if (m == nullptr) return;
  if (m->keys != nullptr) {
    for (int i = 0; i < m->n; ++i) y42_tidestore_FreeString(&m->keys[i]);
  }
  std::free(m->keys);
  // The values hold plain numbers, so freeing the array is enough, while the keys own their texts
  // and need the loop above.
  std::free(m->values);
  zero(m);
}

void y42_tidestore_FreeYError(y42_tidestore_YError* e) {
  if (e == nullptr) return;
  y42_tidestore_FreeString(&e->id);
  y42_tidestore_FreeString(&e->msg);
  y42_tidestore_FreeString(&e->stack);
  // Also resets actionCode, so the record is ready for another call.
  zero(e);
}

void y42_tidestore_FreeKeyValue(y42_tidestore_KeyValue* kv) {
  if (kv == nullptr) return;
  y42_tidestore_FreeString(&kv->key);
  y42_tidestore_FreeBytes(&kv->value);
}

// Works for a change without a value too, provided the record was zeroed before it was filled: the
// value is then null and freeing it does nothing.
void y42_tidestore_FreeWatchChange(y42_tidestore_WatchChange* c) {
  if (c == nullptr) return;
  y42_tidestore_FreeId(&c->collection);
  y42_tidestore_FreeString(&c->row);
  y42_tidestore_FreeBytes(&c->value);
  y42_tidestore_FreeString(&c->resumeMarker);
  zero(c);
}

}  // extern "C"
