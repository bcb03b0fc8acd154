/*
 * Turns a store's directory path into a statistic name and registers callbacks under it. The path
 * goes two ways: through an ordered list of patterns that yields a readable label, and whole
 * through a hash that tells apart paths with the same label. Both are joined into the prefix to
 * which a metric name is then added.
 */
#include "x/ref/services/tidestore/store/leveldb/stats.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "x/lib/ylog/ylog.h"
#include "x/ref/lib/stats/func.h"

namespace x::ref::services::tidestore::store::leveldb {

namespace internal {

std::string joinName(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool started = false;
  for (std::string_view p : parts) {
    if (!started && p.empty()) continue;
    if (started) out += '/';
    out += p;
    started = true;
  }
  std::string collapsed;
  for (char c : out) {
    // An empty part after the first non-empty one leaves a doubled slash, squeezed here: "a", "",
    // "b" gives a//b, then a/b.
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed += c;
  }
  if (collapsed.size() > 1 && collapsed.back() == '/') collapsed.pop_back();
  return collapsed;
}

}  // namespace internal

namespace {

struct Rule {
  const RE2* re;
  const char* replacement;
};

// Tried in order, the first match winning: the app database pattern must precede the general
// /leveldb one, which matches the same paths and would label them service.
const std::array<Rule, 4>& rules() {
  static const std::array<Rule, 4>* r = new std::array<Rule, 4>{{
      {new RE2(R"(.*/apps/(.+)\-[0-9a-f]+/dbs/(.+)\-[0-9a-f]+\-[0-9a-f]+/leveldb$)"), "db/\\1/\\2"},
      {new RE2(R"(.*/blobs/chunk$)"), "blobmap"},
      {new RE2(R"(.*/leveldb$)"), "service"},
      {new RE2(R"(.*/tidestore_leveldb[0-9]+$)"), "test"},
  }};
  return *r;
}

const RE2& defaultRuleDelete() {
  static const RE2* re = new RE2("(/tmp|/leveldb|-[0-9a-f]{30,})");
  return *re;
}

}  // namespace

std::string applyRules(std::string_view path) {
  for (const Rule& rule : rules()) {
    std::string out(path);
    if (RE2::Replace(&out, *rule.re, rule.replacement)) return out;
  }
  // For example /tmp/foo is cut to /foo and returned as other//foo; joinName later drops the
  // doubled slash.
  std::string rest(path);
  RE2::GlobalReplace(&rest, defaultRuleDelete(), "");
  return "other/" + rest;
}

std::string hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h *= 16777619u;
    h ^= c;
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 32 bits in six characters of 6 bits: the last holds 2 bits, padded with 0.
  uint64_t bits = static_cast<uint64_t>(h) << 4;
  std::string out(6, ' ');
  // The shifts run from 30 down to 0, so the first character holds the top six bits of h and the
  // last can only be A, Q, g or w.
  for (int i = 0; i < 6; ++i) out[i] = kAlphabet[(bits >> (30 - 6 * i)) & 63];
  return out;
}

std::string statsPrefixFromPath(std::string_view path) {
  std::string rule = applyRules(path);
  std::string h = hash(path);
  return internal::joinName({"tidestore", "leveldb", rule, h});
}

std::string addStatCallback(std::string_view prefix, std::string_view metric,
                            std::function<int64_t()> fn) {
  std::string name = internal::joinName({prefix, metric});
  x::ref::lib::stats::NewIntegerFunc(name, std::move(fn));
  x::lib::ylog::VI(1)->Infof("Adding stats call at %q", name);
  return name;
}

}  // namespace x::ref::services::tidestore::store::leveldb
