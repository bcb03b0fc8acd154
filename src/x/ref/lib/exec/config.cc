/*
 * Keeps string pairs in a locked map and converts them to and from two forms: the one-shot binary
 * encoding and JSON, which gets a base64 layer for the environment. Output goes through Dump,
 * which copies the map under the shared lock, so encoding works on the copy with no lock held.
 * Input is decoded into a local map first and then handed to merge, the step that takes the
 * exclusive lock.
 */
#include "x/ref/lib/exec/config.h"

#include <cxxabi.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "base/base64.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::lib::exec {

namespace yerror = ::y42::yerror;
using Map = std::map<std::string, std::string>;

namespace {

// Parses a JSON object whose members are all strings.
base::Result<Map> parseJSONObject(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::NewError(e.what());
  }
  if (!j.is_object()) {
    return base::NewError("json: cannot unmarshal " + std::string(j.type_name()) +
                          " into a map of strings");
  }
  Map m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_string()) {
      return base::NewError("json: cannot unmarshal " + std::string(it->type_name()) +
                            " into the string value of member " + it.key());
    }
    m[it.key()] = it->get<std::string>();
  }
  return m;
}

base::Result<std::string> toJSON(const Map& m) {
  // Starting from an empty object makes an empty map come out as {}; a default json value would be
  // written as null, which parseJSONObject refuses.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    // Keys and values that are not UTF-8 cannot be written as JSON.
    return base::NewError(e.what());
  }
}

std::string typeName(const std::type_info& t) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, or null on failure, in which case the mangled name
  // is used; the text is copied before the free.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : t.name();
  free(d);
  return out;
}

}  // namespace

void cfg::Clear(std::string_view key) {
  base::WriterLock l(mu_);
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

Map cfg::Dump() const {
  base::ReaderLock l(mu_);
  // m_ has a transparent comparator and so another type than Map, hence the copy by range.
  return Map(m_.begin(), m_.end());
}

base::Result<std::string> cfg::Get(std::string_view key) const {
  base::ReaderLock l(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) {
    return yerror::New(yerror::ErrNoExist, nullptr, std::string("config.Get"), std::string(key));
  }
  return it->second;
}

void cfg::Set(std::string_view key, std::string_view value) {
  base::WriterLock l(mu_);
  m_.insert_or_assign(std::string(key), std::string(value));
}

void cfg::merge(Map m) {
  // One lock spans the whole loop, so a reader sees none or all of the merged entries. Keys are
  // const in a map, so only the values are moved.
  base::WriterLock l(mu_);
  for (auto& [k, v] : m) m_.insert_or_assign(k, std::move(v));
}

base::Error cfg::MergeFrom(std::string_view serialized) {
  Map m;
  if (base::Error err = y42::yom::Decode(serialized, &m)) return err;
  merge(std::move(m));
  return {};
}

base::Result<std::string> cfg::Serialize() const { return y42::yom::Encode(Dump()); }

base::Result<std::string> cfg::MarshalJSON() const { return toJSON(Dump()); }

base::Error cfg::UnmarshalJSON(std::string_view json) {
  base::Result<Map> m = parseJSONObject(json);
  if (!m.ok()) return m.error();
  merge(std::move(*m));
  return {};
}

std::shared_ptr<Config> NewConfig() { return std::make_shared<cfg>(); }

base::Error DecodeFromEnvVar(std::string_view encoded, Config& config) {
  // UnmarshalJSON belongs to cfg and not to the Config interface, hence the cast.
  auto* c = dynamic_cast<cfg*>(&config);
  if (c == nullptr) return base::NewError(typeName(typeid(config)) + " is the wrong type");
  base::Result<std::string> json = base::Base64Decode(encoded);
  if (!json.ok()) return json.error();
  return c->UnmarshalJSON(*json);
}

base::Result<std::string> EncodeForEnvVar(const Config& config) {
  // Dump is part of the interface, so this direction needs no cast to cfg.
  base::Result<std::string> json = toJSON(config.Dump());
  if (!json.ok()) return json.error();
  return base::Base64Encode(*json);
}

base::Result<std::shared_ptr<Config>> ReadConfigFromOSEnv() {
  const char* v = getenv(kExecConfigEnv);
  if (v == nullptr || *v == '\0') return std::shared_ptr<Config>();
  auto c = std::make_shared<cfg>();
  if (base::Error err = DecodeFromEnvVar(v, *c)) return err;
  return std::shared_ptr<Config>(c);
}

}  // namespace x::ref::lib::exec
