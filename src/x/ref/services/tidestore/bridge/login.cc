/*
 * Exchanges an OAuth token for blessings by an HTTPS GET and installs them as the principal's
 * defaults. SetBlessings checks the provider and finds the principal; token2blessings then builds
 * the address with token2blessingURL, fetches it with Get and undoes the two layers of the body,
 * base64 outside and yom inside. The principal is touched only after all of that has succeeded.
 * Get blocks the calling thread until the transfer ends, and its callbacks work on one Transfer on
 * its stack.
 */
#include "x/ref/services/tidestore/bridge/login.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/fmt.h"
#include "x/ref/lib/security/principal.h"
#include "y42/runtime.h"
#include "y42/yom/oneshot.h"

namespace x::ref::services::tidestore::bridge {

namespace sec = ::y42::security;

namespace {

constexpr std::string_view kProvider = "quillon";
constexpr std::string_view kBlessPath = "/auth/quillon/bless";

// libcurl's global setup has to come before its other calls and is not thread-safe in every build.
// call_once makes concurrent first callers wait until it is done, so Get and token2blessingURL
// both start here.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pointer type picks the overload, so one deleter serves both kinds of handle. unique_ptr does
// not call it for null, so a handle that could not be made needs no cleanup.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the transfer callbacks share with the caller.
struct Transfer {
  std::string body;
  ::y42::context::Ptr ctx;
};

// The body may arrive in several pieces, not null-terminated, so each is appended by length.
// Returning a count other than size * n would make libcurl fail the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

// A non-zero answer aborts the transfer: the caller's context has ended.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl also calls this while no data moves, roughly once a second, so a cancellation may take
  // about that long to be noticed.
  return ::y42::context::Err(static_cast<Transfer*>(user)->ctx) ? 1 : 0;
}

struct Answer {
  // A long because CURLINFO_RESPONSE_CODE writes through a long pointer.
  long status = 0;
  std::string body;
};

// One GET of url, over https only (redirects included), bounded by ctx and,
// without a deadline there, by service.Timeout. Error texts never hold the
// address: its query carries the token.
base::Result<Answer> Get(const ::y42::context::Ptr& ctx, const IdentityService& service,
                         const std::string& url) {
  InitCurl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::NewError("cannot start an HTTP request");
  base::Duration limit = service.Timeout;
  std::optional<base::Time> deadline = ::y42::context::Deadline(ctx);
  // A context deadline replaces service.Timeout even when it is later: with an hour left and a
  // Timeout of a minute, the limit is the hour. A deadline already past ends the call before any
  // connection.
  if (deadline) {
    limit = deadline->Sub(base::Now());
    if (limit <= base::Duration()) return base::Error(::y42::context::DeadlineExceeded());
  }
  // A cancelled context may have no deadline, so the check above does not catch it.
  if (base::Error err = ::y42::context::Err(ctx)) return err;
  Transfer t{.body = {}, .ctx = ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate's name match the host of the address, besides the chain check
  // above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!service.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, service.CAFile.c_str());
  // libcurl reads 0 as "no limit", so a remainder that comes out as 0 ms is raised to 1.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, limit.Milliseconds())));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line OnProgress would never run and a
  // cancellation would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Asked first because an abort by OnProgress shows up in rc only as a callback abort, while
    // the caller should see the context's own error.
    if (base::Error err = ::y42::context::Err(ctx)) return err;
    // The transfer's limit may pass a moment before the context's timer
    // fires: it is the same deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline) {
      return base::Error(::y42::context::DeadlineExceeded());
    }
    // libcurl does not fill errbuf for every failure; the general text of the code stands in then.
    std::string why = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc);
    return base::NewError(why);
  }
  Answer a;
  // An HTTP error status is not a failure here: a 403 is returned with its body, and
  // token2blessings judges the body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(t.body);
  return a;
}

}  // namespace

namespace internal {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // A plain char may be signed; a byte such as 0xC3 would then be negative, which isalnum does
    // not accept and which would index kHex out of range.
    auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: "&" is 0x26, giving "2", then "6".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace internal

const IdentityService& DefaultIdentityService() {
  // Never deleted, so the reference stays valid even while other statics are being destroyed at
  // exit.
  static const IdentityService* const service = new IdentityService{
      .BaseURL = "https://identity.tidestore.example", .CAFile = "", .Timeout = base::Minute};
  return *service;
}

base::Result<std::string> token2blessingURL(const IdentityService& service, std::string_view token,
                                            const sec::PublicKey& key) {
  InitCurl();
  std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
  if (!u) return base::NewError("failed to parse blessing URL: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, service.BaseURL.c_str(), 0);
  // data() serves as a C string only because the view covers a whole literal.
  if (rc == CURLUE_OK) rc = curl_url_set(u.get(), CURLUPART_PATH, kBlessPath.data(), 0);
  if (rc != CURLUE_OK)
    return base::Errorf("failed to parse blessing URL: %v", curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    // Compared before curl_free, since the view points into the string being freed.
    bool https = std::string_view(scheme) == "https";
    curl_free(scheme);
    if (!https) return base::NewError("failed to parse blessing URL: the scheme is not https");
  }
  const std::string& der = key.MarshalBinary();
  if (der.empty()) return base::NewError("invalid public key: no PKIX form");
  // The base64 padding is escaped as well, so a key whose text ends in "==" is sent ending in
  // "%3D%3D".
  std::string query = "output_format=" + internal::QueryEscape("base64yom") + "&public_key=" +
                      internal::QueryEscape(base::Base64Encode(der, base::Base64Alphabet::kURL)) +
                      "&token=" + internal::QueryEscape(token);
  // The query is appended as written: the URL parser would rewrite its
  // escapes in lower case.
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // Null removes a part. An old query left in place would put the "?" added below inside it.
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  char* base = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &base, 0);
  if (rc != CURLUE_OK)
    return base::Errorf("failed to parse blessing URL: %v", curl_url_strerror(rc));
  std::string out = std::string(base) + "?" + query;
  curl_free(base);
  return out;
}

base::Result<sec::Blessings> token2blessings(const ::y42::context::Ptr& ctx,
                                             const IdentityService& service, std::string_view token,
                                             const sec::PublicKey& key) {
  base::Result<std::string> url = token2blessingURL(service, token, key);
  if (!url.ok()) return url.error();
  base::Result<Answer> answer = Get(ctx, service, *url);
  if (!answer.ok()) {
    return base::Errorf("HTTP request to exchange OAuth token for blessings failed: %v",
                        answer.error().ToString());
  }
  // The status is named only when the body is refused: a service may answer
  // with any status and still send blessings.
  base::Result<std::string> bytes = base::Base64Decode(answer->body, base::Base64Alphabet::kURL);
  if (!bytes.ok()) {
    return base::Errorf("invalid base64 encoded blessings: %v (HTTP status %d)",
                        bytes.error().ToString(), answer->status);
  }
  sec::Blessings blessings;
  if (base::Error err = ::y42::yom::Decode(*bytes, &blessings)) {
    return base::Errorf("invalid encoded blessings: %v (HTTP status %d)", err.ToString(),
                        answer->status);
  }
  return blessings;
}

base::Error SetBlessings(const ::y42::context::Ptr& ctx, const IdentityService& service,
                         std::string_view oauthProvider, std::string_view token) {
  std::string lower(oauthProvider);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // Decided before the principal is looked up or anything is sent. The error quotes oauthProvider
  // rather than lower, so the caller sees its own spelling.
  if (lower != kProvider) {
    return base::Errorf(
        "unsupported oauthProvider %q; currently, \"quillon\" is the only supported provider",
        oauthProvider);
  }
  std::shared_ptr<sec::Principal> p = ::y42::GetPrincipal(ctx);
  if (!p) return base::NewError("no principal to log in");
  base::Result<sec::Blessings> blessings = token2blessings(ctx, service, token, *p->PublicKey());
  if (!blessings.ok()) return blessings.error();
  ctx->Infof("Obtained blessings %v", blessings->String());
  // Blessings bound to another key decode without complaint and are refused only at this step.
  if (base::Error err = ::x::ref::lib::security::SetDefaultBlessings(*p, *blessings)) {
    return base::Errorf("failed to use blessings: %v", err.ToString());
  }
  return base::Error();
}

base::Error SetBlessings(const ::y42::context::Ptr& ctx, std::string_view oauthProvider,
                         std::string_view token) {
  return SetBlessings(ctx, DefaultIdentityService(), oauthProvider, token);
}

}  // namespace x::ref::services::tidestore::bridge
