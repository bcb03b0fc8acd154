/*
 * Builds the keys and record accessors for the service's top-level store, the names that database
 * directories are made from, default permissions and the package's one-time registration. A
 * database's DbInfo can be stored under two keys: one made from its id, for lookup, and one made
 * from its root directory, for garbage collection. The accessors take the caller's reader or
 * writer, so several of them can share one transaction, and they hand store errors back unchanged.
 */
#include "x/ref/services/tidestore/server/types.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

#include "base/fmt.h"
#include "x/lib/ylog/ylog.h"
#include "x/ref/services/tidestore/common/keys.h"
#include "x/ref/services/tidestore/server/database.h"
#include "x/ref/services/tidestore/server/filter/filter.h"
#include "x/ref/services/tidestore/store/typed.h"
#include "x/ref/services/tidestore/store/util/util.h"
#include "x/ref/services/tidestore/ysync/ysync.h"
#include "y42/security/access/access.h"
#include "y42/tidestore/util/util.h"
#include "y42/ydl/record_impl.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::server {

YDL_DEFINE_RECORD(ServiceData);
YDL_DEFINE_RECORD(DbInfo);
YDL_DEFINE_RECORD(DatabaseData);

std::string stKey() { return "s"; }

std::string dbInfoStKey(const tsapi::Id& id) {
  return common::JoinKeyParts({kDbInfoPrefix, y42::tidestore::util::EncodeId(id)});
}

// Keyed by directory rather than id, so entries for two directories of the same database id don't
// overwrite each other.
std::string dbGCKey(std::string_view path) { return common::JoinKeyParts({kDbGCPrefix, path}); }

base::Result<DbInfo> getDbInfo(const y42::context::Ptr& ctx, store::StoreReader& sntx,
                               const tsapi::Id& id) {
  DbInfo info;
  if (base::Error err = store::Get(ctx, sntx, dbInfoStKey(id), &info)) return err;
  return info;
}

base::Error putDbInfo(const y42::context::Ptr& ctx, store::StoreWriter& tx, const DbInfo& info) {
  return store::Put(ctx, tx, dbInfoStKey(info.Id), info);
}

base::Error delDbInfo(const y42::context::Ptr& ctx, store::StoreWriter& stw, const tsapi::Id& id) {
  return store::Delete(ctx, stw, dbInfoStKey(id));
}

base::Error putDbGCEntry(const y42::context::Ptr& ctx, store::StoreWriter& stw,
                         const DbInfo& info) {
  return store::Put(ctx, stw, dbGCKey(info.RootDir), info);
}

// Only info.RootDir matters here; it must equal the one given to putDbGCEntry, or another key is
// deleted.
base::Error delDbGCEntry(const y42::context::Ptr& ctx, store::StoreWriter& stw,
                         const DbInfo& info) {
  return store::Delete(ctx, stw, dbGCKey(info.RootDir));
}

namespace {

bool keptByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not begin one (overlong forms and surrogates are invalid).
size_t utf8Len(std::string_view s, size_t i) {
  // Past the end this yields -1, which fails every continuation range, so a truncated sequence
  // counts as invalid.
  auto at = [&](size_t k) -> int { return i + k < s.size() ? (unsigned char)s[i + k] : -1; };
  auto cont = [&](size_t k, int lo = 0x80, int hi = 0xBF) {
    int c = at(k);
    return c >= lo && c <= hi;
  };
  // Needs i < s.size(): the -1 of a position past the end would pass as ASCII here.
  int c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrowed second byte rejects overlong forms: E0 9F BF would encode U+07FF, which fits in
  // two bytes.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED A0 80 would be U+D800, the first surrogate, hence the limit 9F.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // F4 8F BF BF is U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

}  // namespace

// The readable part may coincide for different inputs ("a:b" and "a.b" both give "a_b"), so the
// digest of the whole of s tells them apart. The result has at most 32 + 1 + 64 = 97 bytes, and
// equal input gives an equal name.
std::string dirNameFrom(std::string_view s) {
  constexpr size_t kMaxReadable = 32;
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < kMaxReadable;) {
    unsigned char c = s[i];
    if (keptByte(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    size_t n = utf8Len(s, i);
    // A valid multi-byte character becomes one underscore, an invalid byte one of its own;
    // stepping at least one byte keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return out + "-" + hexOf(digest, sizeof digest);
}

// 32 random bytes give a suffix of exactly 64 hex digits.
base::Result<std::string> randomHexSuffix() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return base::Errorf("failed to generate suffix: %v", std::string(text));
  }
  return hexOf(b, sizeof b);
}

// Grants each pattern all five tags; with no patterns the result stays empty.
access::Permissions defaultPerms(const std::vector<y42::security::BlessingPattern>& patterns) {
  access::Permissions perms;
  for (const auto& p : patterns) perms.Add(p, {"Admin", "Read", "Write", "Debug", "Resolve"});
  return perms;
}

std::string PermsString(const y42::context::Ptr&, const access::Permissions& perms) {
  // Writing to a string cannot fail.
  std::string out;
  access::WritePermissions(&out, &perms);
  return out;
}

// Repeated calls do nothing, and a concurrent caller waits until the first has finished
// registering.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    tsapi::Init();
    store::util::Init();
    ysync::Init();
    filter::Init();
    y42::yerror::RegisterAll({&ErrTooManyBatches});
    y42::ydl::Register<ServiceData>();
    y42::ydl::Register<DbInfo>();
    y42::ydl::Register<DatabaseData>();
  });
}

}  // namespace x::ref::services::tidestore::server
