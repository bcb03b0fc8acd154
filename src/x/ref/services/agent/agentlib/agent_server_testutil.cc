/*
 * Builds the table of named handlers with which a test plays the agent. Each handler receives
 * typed arguments, runs one operation on a shared principal and packs the outcome into an
 * ipc::Reply. Two small templates do most of the packing, one for operations that can fail and one
 * for plain values. Every handler first reports its name to the hook from ServerOptions, while the
 * other options make chosen methods misbehave or disappear. The builder also decides, method by
 * method, which thread may answer.
 */
#include "x/ref/services/agent/agentlib/agent_server_testutil.h"

#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "y42/ydl/native.h"

namespace x::ref::services::agent::agentlib::testing {

namespace security = ::y42::security;
namespace ipc = ::x::ref::services::agent::internal::ipc;
using security::BlessingPattern;
using security::Blessings;
using security::Caveat;
using security::DischargeImpetus;
using Bytes = std::vector<uint8_t>;

namespace {

// No bytes are copied, so the view holds only while b lives and is unchanged; the handlers use it
// within a single call.
std::string_view view(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// A failure becomes the error with no values, a success becomes one value with an empty error. The
// value is moved out of r.
template <typename T>
ipc::Reply reply(base::Result<T> r) {
  if (!r.ok()) return ipc::Reply{{}, r.error()};
  return ipc::Reply{{ipc::Arg(std::move(*r))}, base::Error()};
}

// Each argument becomes one result, in the order given. The client's result list has to match that
// order: values(d, t) fills a discharge first and a time second.
template <typename... Vs>
ipc::Reply values(Vs... vs) {
  return ipc::Reply{{ipc::Arg(std::move(vs))...}, base::Error()};
}

}  // namespace

// The handlers capture p and opts by value, so the returned methods keep the principal alive and
// stay usable after this function returns.
std::vector<ipc::Method> PrincipalMethods(std::shared_ptr<security::Principal> p,
                                          ServerOptions opts) {
  // Runs before the operation, so a hook that blocks holds the call before the principal is
  // touched. An empty hook is skipped, which lets the handlers call this unconditionally.
  auto note = [on = opts.onCall](const char* name) {
    if (on) on(name);
  };
  std::vector<ipc::Method> m;
  // An agent tells its clients of changes to the store and the roots (with
  // "FlushAllCaches"), so those run on tasks; every other method calls
  // nothing back and is answered on the reader thread, unless a test's hook
  // may hold it or call back.
  auto add = [&](ipc::Method method) {
    static const std::set<std::string, std::less<>> kChanges = {
        "BlessingRootsAdd", "BlessingStoreCacheDischarge", "BlessingStoreClearDischarges",
        "BlessingStoreSet", "BlessingStoreSetDefault"};
    // Without a hook, "Sign" gets true and "BlessingStoreSet" false; with a hook both get false.
    method.onReader = !opts.onCall && kChanges.count(method.name) == 0;
    m.push_back(std::move(method));
  };
  add(ipc::MakeMethod<>("PublicKey", [=] {
    note("PublicKey");
    const std::string& der = p->PublicKey()->MarshalBinary();
    // Even with badPublicKey the call itself succeeds, so the failure shows only when the client
    // parses the bytes.
    Bytes out = opts.badPublicKey ? Bytes{1, 2, 3} : Bytes(der.begin(), der.end());
    return values(out);
  }));
  add(ipc::MakeMethod<Bytes, Blessings, std::string, Caveat, std::vector<Caveat>>(
      "Bless", [=](const Bytes& key, const Blessings& with, const std::string& ext,
                   const Caveat& caveat, const std::vector<Caveat>& more) {
        note("Bless");
        // The key arrives as bytes and must parse first. If it does not, the parse error is the
        // answer and the principal is not asked.
        base::Result<security::PublicKeyPtr> k = security::UnmarshalPublicKey(view(key));
        if (!k.ok()) return ipc::Reply{{}, k.error()};
        return reply(p->Bless(*k, with, ext, caveat, more));
      }));
  add(ipc::MakeMethod<std::string, std::vector<Caveat>>(
      "BlessSelf", [=](const std::string& name, const std::vector<Caveat>& caveats) {
        note("BlessSelf");
        return reply(p->BlessSelf(name, caveats));
      }));
  add(ipc::MakeMethod<Bytes>("Sign", [=](const Bytes& message) {
    note("Sign");
    return reply(p->Sign(view(message)));
  }));
  add(ipc::MakeMethod<Caveat, Caveat, std::vector<Caveat>>(
      "MintDischarge", [=](const Caveat& c, const Caveat& on, const std::vector<Caveat>& more) {
        note("MintDischarge");
        return reply(p->MintDischarge(c, on, more));
      }));
  add(ipc::MakeMethod<Blessings, BlessingPattern>(
      "BlessingStoreSet", [=](const Blessings& b, const BlessingPattern& pattern) {
        note("BlessingStoreSet");
        return reply(p->BlessingStore()->Set(b, pattern));
      }));
  add(ipc::MakeMethod<std::vector<std::string>>("BlessingStoreForPeer",
                                                [=](const std::vector<std::string>& names) {
                                                  note("BlessingStoreForPeer");
                                                  return values(p->BlessingStore()->ForPeer(names));
                                                }));
  add(ipc::MakeMethod<Blessings>("BlessingStoreSetDefault", [=](const Blessings& b) {
    note("BlessingStoreSetDefault");
    // No value goes back, only the error, which is empty on success.
    return ipc::Reply{{}, p->BlessingStore()->SetDefault(b)};
  }));
  add(ipc::MakeMethod<>("BlessingStoreDefault", [=] {
    note("BlessingStoreDefault");
    // The store pairs the blessings with a change signal, which is not sent.
    return values(p->BlessingStore()->Default().first);
  }));
  add(ipc::MakeMethod<>("BlessingStorePeerBlessings", [=] {
    note("BlessingStorePeerBlessings");
    return values(p->BlessingStore()->PeerBlessings());
  }));
  add(ipc::MakeMethod<>("BlessingStoreDebugString", [=] {
    note("BlessingStoreDebugString");
    return values(p->BlessingStore()->DebugString());
  }));
  add(ipc::MakeMethod<security::Discharge, Caveat, DischargeImpetus>(
      "BlessingStoreCacheDischarge",
      [=](const security::Discharge& d, const Caveat& c, const DischargeImpetus& i) {
        note("BlessingStoreCacheDischarge");
        // The store reports no outcome here, so the answer is a plain success.
        p->BlessingStore()->CacheDischarge(d, c, i);
        return ipc::Reply{};
      }));
  add(ipc::MakeMethod<std::vector<security::Discharge>>(
      "BlessingStoreClearDischarges", [=](const std::vector<security::Discharge>& ds) {
        note("BlessingStoreClearDischarges");
        p->BlessingStore()->ClearDischarges(ds);
        return ipc::Reply{};
      }));
  add(ipc::MakeMethod<Caveat, DischargeImpetus>(
      "BlessingStoreDischarge", [=](const Caveat& c, const DischargeImpetus& i) {
        note("BlessingStoreDischarge");
        // The time of caching is dropped in this form; "BlessingStoreDischarge2" sends it as a
        // second value.
        return values(p->BlessingStore()->Discharge(c, i).first);
      }));
  // The method is left out of the table rather than made to fail by itself. The client's probe at
  // construction then gets an error and falls back to the one-value form.
  if (!opts.noDischarge2) {
    add(ipc::MakeMethod<Caveat, DischargeImpetus>(
        "BlessingStoreDischarge2", [=](const Caveat& c, const DischargeImpetus& i) {
          note("BlessingStoreDischarge2");
          auto [d, t] = p->BlessingStore()->Discharge(c, i);
          return values(d, t);
        }));
  }
  add(ipc::MakeMethod<Bytes, BlessingPattern>(
      "BlessingRootsAdd", [=](const Bytes& key, const BlessingPattern& pattern) {
        note("BlessingRootsAdd");
        // The bytes go to the roots as they came, without the parsing that "Bless" does.
        return ipc::Reply{{}, p->Roots()->Add(view(key), pattern)};
      }));
  add(ipc::MakeMethod<Bytes, std::string>(
      "BlessingRootsRecognized", [=](const Bytes& key, const std::string& name) {
        note("BlessingRootsRecognized");
        // The error alone carries the verdict: an empty one means that the key is recognized for
        // name.
        return ipc::Reply{{}, p->Roots()->Recognized(view(key), name)};
      }));
  add(ipc::MakeMethod<>("BlessingRootsDump", [=] {
    note("BlessingRootsDump");
    if (opts.noDump) return ipc::Reply{{}, base::NewError("no dump")};
    // Keys are sent in marshalled form, grouped by pattern. A pattern without keys gets no entry,
    // because out[pattern] is reached only in the inner loop.
    std::map<BlessingPattern, std::vector<Bytes>> out;
    for (const auto& [pattern, keys] : p->Roots()->Dump()) {
      for (const auto& k : keys) {
        out[pattern].emplace_back(k->MarshalBinary().begin(), k->MarshalBinary().end());
      }
    }
    return values(out);
  }));
  add(ipc::MakeMethod<>("BlessingRootsDebugString", [=] {
    note("BlessingRootsDebugString");
    return values(p->Roots()->DebugString());
  }));
  return m;
}

}  // namespace x::ref::services::agent::agentlib::testing
