// The blessings flow: flow 1 of every connection, over which each side sends
// each distinct set of blessings and of discharges once, under a key. Auth
// and OpenFlow messages then carry only the keys, which the receiving side
// looks up in what it read from flow 1.
//
// Ordering rule that lookups rely on: a key's message is written on flow 1
// before any Auth or OpenFlow that names the key, so when the reading task
// meets such a message the bytes for the key are already queued. A lookup
// therefore never waits for more bytes (only the reading task could queue
// them): a key still missing once the queue is drained is an error.
//
// Lock order: mu_ before the connection's mu_, never after; send and
// getRemote are called without the connection's mu_.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_FLOW_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_FLOW_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "x/ref/runtime/internal/flow/conn/conn.h"
#include "y42/security/blessing_pattern.h"
#include "y42/security/blessings.h"
#include "y42/security/discharge.h"
#include "y42/yom/decoder.h"
#include "y42/yom/encoder.h"

namespace x::ref::runtime::internal::flow::conn {

class flw;
struct ConnTestPeer;

class blessingsFlow {
 public:
  blessingsFlow(const ::y42::context::Ptr& ctx, std::shared_ptr<flw> f);
  ~blessingsFlow();

  struct keys {
    uint64_t bkey = 0;
    uint64_t dkey = 0;
  };
  // Presents blessings and discharges: sends what the peer has not yet
  // received (encrypted for peers when given) and returns their keys.
  // Zero blessings give keys 0 and 0 and send nothing.
  base::Result<keys> send(const ::y42::context::Ptr& ctx, const ::y42::security::Blessings& b,
                          const DischargeMap& d,
                          const std::vector<::y42::security::BlessingPattern>& peers) EXCLUDES(mu_);

  struct remote {
    ::y42::security::Blessings blessings;
    DischargeMap discharges;
  };
  // What the peer sent under the keys, reading only what flow 1 has queued.
  // A failure to store a received message closes the connection.
  base::Result<remote> getRemote(const ::y42::context::Ptr& ctx, uint64_t bkey, uint64_t dkey)
      EXCLUDES(mu_);

  // Fails with BlessingsNotBound when any blessings the peer sent so far
  // are bound to another key than key (the peer's handshake key).
  base::Error checkBound(const ::y42::context::Ptr& ctx, const ::y42::security::PublicKeyPtr& key)
      EXCLUDES(mu_);

  void close(const ::y42::context::Ptr& ctx, base::Error err);

 private:
  // What the peer sent, each map holding only the kMaxRemoteBlessings latest
  // entries (the order* lists, oldest first): a peer that keeps sending new
  // blessings or discharges costs no more than that.
  struct inCache {
    std::map<uint64_t, uint64_t> dkeys;  // blessings key -> last discharge key
    std::map<uint64_t, ::y42::security::Blessings> blessings;
    std::map<uint64_t, std::vector<::y42::security::Discharge>> discharges;
    std::deque<uint64_t> orderDKeys, orderBlessings, orderDischarges;
  };
  struct outCache {
    std::map<std::string, uint64_t> bkeys;  // unique id -> blessings key
    std::map<uint64_t, uint64_t> dkeys;     // blessings key -> last discharge key
    std::map<uint64_t, ::y42::security::Blessings> blessings;
    std::map<uint64_t, std::vector<::y42::security::Discharge>> discharges;
  };
  friend struct ConnTestPeer;
  class flowSink;
  class flowSource;

  base::Error encodeBlessingsLocked(const ::y42::context::Ptr& ctx,
                                    const ::y42::security::Blessings& b, uint64_t bkey,
                                    const std::vector<::y42::security::BlessingPattern>& peers)
      REQUIRES(mu_);
  base::Error encodeDischargesLocked(const ::y42::context::Ptr& ctx,
                                     const std::vector<::y42::security::Discharge>& d,
                                     uint64_t dkey, uint64_t bkey,
                                     const std::vector<::y42::security::BlessingPattern>& peers)
      REQUIRES(mu_);
  base::Error readOneLocked(const ::y42::context::Ptr& ctx) REQUIRES(mu_);
  void receiveDischargesLocked(uint64_t dkey, uint64_t bkey,
                               std::vector<::y42::security::Discharge> d) REQUIRES(mu_);
  base::Error receiveBlessingsLocked(const ::y42::context::Ptr& ctx, uint64_t bkey,
                                     ::y42::security::Blessings b) REQUIRES(mu_);

  const std::shared_ptr<flw> f_;
  base::Mutex mu_;
  std::unique_ptr<::y42::yom::Encoder> enc_ GUARDED_BY(mu_);
  std::unique_ptr<::y42::yom::Decoder> dec_ GUARDED_BY(mu_);
  flowSource* src_ GUARDED_BY(mu_) = nullptr;  // owned by dec_
  uint64_t nextKey_ GUARDED_BY(mu_) = 1;
  inCache incoming_ GUARDED_BY(mu_);
  outCache outgoing_ GUARDED_BY(mu_);
};

// A YOM encoder of blessings-flow values that writes to sink exactly what
// yom::NewEncoder(sink) writes, write for write, without working out the
// union's type messages again: those are the same for every connection, so
// the first connection of the process records them and later ones replay
// them.
std::unique_ptr<::y42::yom::Encoder> newBlessingsEncoder(
    std::shared_ptr<::y42::yom::ByteSink> sink);

// The discharges of a map as a list, and a list as a map by ID (of two with
// the same ID the later one stays).
std::vector<::y42::security::Discharge> dischargeList(const DischargeMap& m);
DischargeMap dischargeMap(const std::vector<::y42::security::Discharge>& s);
// Same number of entries, and each of s equivalent to m's entry of its ID.
bool equalDischarges(const DischargeMap& m, const std::vector<::y42::security::Discharge>& s);

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_BLESSINGS_FLOW_H_
