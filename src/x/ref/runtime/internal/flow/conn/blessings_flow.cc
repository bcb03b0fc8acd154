/*
 * Writes blessings and discharges to flow 1 as values of one union type and decodes the peer's
 * from the same flow on demand. send gives a value a number, remembers it in outgoing_ and encodes
 * it plain or encrypted; getRemote looks in incoming_ and, on a miss, decodes message after
 * message until the keys turn up or reading fails. Encoder and decoder carry state from one
 * message to the next, so mu_ is held around their use. The sinks near the top let a new encoder
 * start from type messages recorded once per process.
 */
#include "x/ref/runtime/internal/flow/conn/blessings_flow.h"

#include <algorithm>
#include <utility>

#include "x/ref/runtime/internal/flow/budget.h"
#include "x/ref/runtime/internal/flow/conn/blessings_encryption.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "x/ref/runtime/internal/flow/conn/flow.h"
#include "x/ref/runtime/internal/flow/conn/types.h"
#include "x/ref/runtime/internal/flow/flow.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/encoder.h"
#include "y42/yom/type_encoder.h"

namespace x::ref::runtime::internal::flow::conn {

namespace context = ::y42::context;
namespace security = ::y42::security;

// Flow 1 as the encoder's byte sink: each write is one flow message, handed
// to the message pipe before it returns.
class blessingsFlow::flowSink final : public ::y42::yom::ByteSink {
 public:
  explicit flowSink(flw* f) : f_(f) {}
  base::Error Write(std::string_view data) override { return f_->Write(data).err; }

 private:
  flw* const f_;
};

// Flow 1 as the decoder's byte source, reading only what is queued.
class blessingsFlow::flowSource final : public ::y42::yom::ByteSource {
 public:
  explicit flowSource(flw* f) : f_(f) {}
  ::y42::yom::ReadResult Read(std::span<uint8_t> window) override {
    ::y42::flow::IOResult r =
        f_->readQueued(std::span<char>(reinterpret_cast<char*>(window.data()), window.size()));
    // The flag is kept beside the error because getRemote must tell an empty queue from a broken
    // stream, and it sees only what the decoder returns.
    if (r.err == errNothingQueued()) starved = true;
    return {r.n, r.err};
  }
  // Set when a read found nothing queued (the decoder wraps that error).
  bool starved = false;

 private:
  flw* const f_;
};

namespace {

namespace yom = ::y42::yom;

// Keeps every write apart.
class recordingSink final : public yom::ByteSink {
 public:
  base::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return base::Error();
  }
  std::vector<std::string> writes;
};

// What a fresh encoder writes in front of its first blessings-flow value
// (the version byte and the union's type messages, one write each), and
// the type encoder's state after them.
struct primedTypes {
  std::vector<std::string> writes;
  std::shared_ptr<const yom::TypeEncoderState> state;
};

// Null when the union's types could not be encoded (a fresh encoder then
// reports the failure).
const primedTypes* PrimedTypes() {
  // The static runs its initializer once even when several threads arrive together, and its
  // outcome lasts for the process: a null result is not tried again.
  static const primedTypes* primed = []() -> const primedTypes* {
    auto types = std::make_shared<recordingSink>();
    std::shared_ptr<yom::TypeEncoder> te = yom::NewTypeEncoder(types);
    // The two sinks are separate so that only the type encoder's output is kept; the value written
    // to the other sink is thrown away.
    std::unique_ptr<yom::Encoder> enc =
        yom::NewEncoderWithTypeEncoder(std::make_shared<recordingSink>(), te);
    // An empty message is enough, as the types to be described are those of the union itself and
    // not of what it holds.
    if (enc->Encode(BlessingsFlowMessage()) || te->failed()) return nullptr;
    return new primedTypes{std::move(types->writes), te->snapshot()};
  }();
  return primed;
}

// The value encoder's sink: its first write, the version byte, becomes the
// recorded writes, which begin with the same byte.
class replayingSink final : public yom::ByteSink {
 public:
  replayingSink(std::shared_ptr<yom::ByteSink> out, const primedTypes* primed)
      : out_(std::move(out)), primed_(primed) {}
  base::Error Write(std::string_view data) override {
    if (!replayed_) {
      // Set before the loop, so a write that fails midway is not followed by a second replay from
      // the start. With recorded writes V, T1 and T2, the first call sends those three in place of
      // its own V, and the next call passes its data through.
      replayed_ = true;
      for (const std::string& w : primed_->writes) {
        if (base::Error err = out_->Write(w)) return err;
      }
      return base::Error();
    }
    return out_->Write(data);
  }

 private:
  const std::shared_ptr<yom::ByteSink> out_;
  const primedTypes* const primed_;
  bool replayed_ = false;
};

// The type encoder's sink: its own version byte is dropped (the stream has
// it), the type messages of types met later go out.
class typeSink final : public yom::ByteSink {
 public:
  explicit typeSink(std::shared_ptr<yom::ByteSink> out) : out_(std::move(out)) {}
  base::Error Write(std::string_view data) override {
    // Only the first write is swallowed. By then the stream's version byte comes from
    // replayingSink, and a second one in the middle would upset the reader.
    if (!versionSeen_) {
      versionSeen_ = true;
      return base::Error();
    }
    return out_->Write(data);
  }

 private:
  const std::shared_ptr<yom::ByteSink> out_;
  bool versionSeen_ = false;
};

}  // namespace

std::unique_ptr<yom::Encoder> newBlessingsEncoder(std::shared_ptr<yom::ByteSink> sink) {
  const primedTypes* primed = PrimedTypes();
  // Without a recording the plain encoder does all the work itself, and its first Encode returns
  // the error to the caller.
  if (primed == nullptr) return yom::NewEncoder(std::move(sink));
  std::shared_ptr<yom::TypeEncoder> te = yom::NewTypeEncoder(std::make_shared<typeSink>(sink));
  // The resumed state makes the type encoder treat the union's types as already sent. That holds
  // only because replayingSink puts those messages on the same sink ahead of the first value; one
  // without the other would leave the reader with missing or repeated types.
  te->resume(primed->state);
  return yom::NewEncoderWithTypeEncoder(std::make_shared<replayingSink>(sink, primed),
                                        std::move(te));
}

blessingsFlow::blessingsFlow(const context::Ptr&, std::shared_ptr<flw> f) : f_(std::move(f)) {
  base::MutexLock l(&mu_);
  // Sink and source hold bare pointers to the flow. f_ is declared before enc_ and dec_, so it is
  // destroyed after them and the pointers stay valid for as long as they are used.
  enc_ = newBlessingsEncoder(std::make_shared<flowSink>(f_.get()));
  auto src = std::make_shared<flowSource>(f_.get());
  // Taken before the move below hands the source to the decoder; getRemote needs it to reset and
  // read the starved flag.
  src_ = src.get();
  dec_ = ::y42::yom::NewDecoder(std::move(src));
}

blessingsFlow::~blessingsFlow() = default;

std::vector<security::Discharge> dischargeList(const DischargeMap& m) {
  std::vector<security::Discharge> out;
  out.reserve(m.size());
  for (const auto& [id, d] : m) out.push_back(d);
  return out;
}

DischargeMap dischargeMap(const std::vector<security::Discharge>& s) {
  DischargeMap m;
  for (const security::Discharge& d : s) m[d.ID()] = d;
  return m;
}

bool equalDischarges(const DischargeMap& m, const std::vector<security::Discharge>& s) {
  // With equal sizes, finding each listed discharge in the map is enough, given that the list has
  // no repeated IDs, as one made from a map has.
  if (m.size() != s.size()) return false;
  for (const security::Discharge& d : s) {
    auto it = m.find(d.ID());
    if (it == m.end() || !it->second.Equivalent(d)) return false;
  }
  return true;
}

base::Result<blessingsFlow::keys> blessingsFlow::send(
    const context::Ptr& ctx, const security::Blessings& b, const DischargeMap& d,
    const std::vector<security::BlessingPattern>& peers) {
  if (b.IsZero()) return keys{};
  // Held across the encoding too, so that numbering and writing happen as one step and two senders
  // cannot mix their messages in the encoder.
  base::MutexLock l(&mu_);
  keys k;
  auto it = outgoing_.bkeys.find(b.UniqueID());
  if (it != outgoing_.bkeys.end()) {
    k.bkey = it->second;
  } else {
    // Blessings and discharges draw from one counter that starts at 1, which leaves 0 to mean
    // none. First blessings with discharges get keys 1 and 2; the same blessings with other
    // discharges then give 1 and 3.
    k.bkey = nextKey_++;
    outgoing_.bkeys[b.UniqueID()] = k.bkey;
    outgoing_.blessings[k.bkey] = b;
    if (base::Error err = encodeBlessingsLocked(ctx, b, k.bkey, peers)) return err;
  }
  if (d.empty()) return k;
  auto dk = outgoing_.dkeys.find(k.bkey);
  // Only the last discharges sent with these blessings are compared. Sending set A, then B, then A
  // again gives A a new key the second time.
  if (dk != outgoing_.dkeys.end() && equalDischarges(d, outgoing_.discharges[dk->second])) {
    k.dkey = dk->second;
    return k;
  }
  std::vector<security::Discharge> list = dischargeList(d);
  k.dkey = nextKey_++;
  outgoing_.dkeys[k.bkey] = k.dkey;
  outgoing_.discharges[k.dkey] = list;
  if (base::Error err = encodeDischargesLocked(ctx, list, k.dkey, k.bkey, peers)) return err;
  return k;
}

base::Error blessingsFlow::encodeBlessingsLocked(
    const context::Ptr& ctx, const security::Blessings& b, uint64_t bkey,
    const std::vector<security::BlessingPattern>& peers) {
  if (peers.empty()) {
    return enc_->Encode(BlessingsFlowMessage(
        BlessingsFlowMessageBlessings{Blessings{.Blessings = b, .BKey = bkey}}));
  }
  // Encryption comes before any encoding, so when it fails nothing has been written to the flow
  // for this key.
  base::Result<std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>> cts =
      encrypt(ctx, peers, b);
  if (!cts.ok()) return NewErrCannotEncryptBlessings(ctx, peers, cts.error());
  return enc_->Encode(BlessingsFlowMessage(BlessingsFlowMessageEncryptedBlessings{
      EncryptedBlessings{.Ciphertexts = std::move(*cts), .BKey = bkey}}));
}

base::Error blessingsFlow::encodeDischargesLocked(
    const context::Ptr& ctx, const std::vector<security::Discharge>& d, uint64_t dkey,
    uint64_t bkey, const std::vector<security::BlessingPattern>& peers) {
  if (peers.empty()) {
    return enc_->Encode(BlessingsFlowMessage(
        BlessingsFlowMessageDischarges{Discharges{.Discharges = d, .DKey = dkey, .BKey = bkey}}));
  }
  base::Result<std::vector<::x::ref::lib::security::bcrypter::WireCiphertext>> cts =
      encrypt(ctx, peers, d);
  if (!cts.ok()) return NewErrCannotEncryptDischarges(ctx, peers, cts.error());
  return enc_->Encode(BlessingsFlowMessage(BlessingsFlowMessageEncryptedDischarges{
      EncryptedDischarges{.Ciphertexts = std::move(*cts), .DKey = dkey, .BKey = bkey}}));
}

base::Result<blessingsFlow::remote> blessingsFlow::getRemote(const context::Ptr& ctx, uint64_t bkey,
                                                             uint64_t dkey) {
  base::MutexLock l(&mu_);
  // Each turn either returns or takes one message off the queue, so the loop ends when the queue
  // does. Messages for other keys met on the way are stored for later lookups. Blessings found
  // without their discharges also lead to another read.
  for (;;) {
    auto b = incoming_.blessings.find(bkey);
    if (b != incoming_.blessings.end()) {
      if (dkey == 0) return remote{b->second, {}};
      auto d = incoming_.discharges.find(dkey);
      if (d != incoming_.discharges.end()) return remote{b->second, dischargeMap(d->second)};
    }
    // The source never clears this flag itself; a value left from an earlier lookup would make a
    // different failure look like an empty queue.
    src_->starved = false;
    base::Error err = readOneLocked(ctx);
    if (err && src_->starved) {
      // The peer named a key before sending what it stands for: waiting
      // would wait for ourselves, as only this task queues flow 1's bytes.
      return NewErrRecv(ctx, "blessings flow", err);
    }
    if (err) return err;
  }
}

base::Error blessingsFlow::readOneLocked(const context::Ptr& ctx) {
  BlessingsFlowMessage m;
  // A decoding error, including a queue that has run dry, returns here without closing the
  // connection; the close below is for messages that were decoded but could not be accepted.
  if (base::Error err = dec_->Decode(&m)) return err;
  base::Error err;
  if (const auto* v = m.Get<BlessingsFlowMessageBlessings>()) {
    err = receiveBlessingsLocked(ctx, v->Value.BKey, v->Value.Blessings);
  } else if (const auto* v = m.Get<BlessingsFlowMessageEncryptedBlessings>()) {
    security::Blessings b;
    if (base::Error derr = decrypt(ctx, v->Value.Ciphertexts, &b)) {
      err = MaybeWrapError(::y42::yerror::ErrNotTrusted, ctx,
                           NewErrCannotDecryptBlessings(ctx, derr));
    } else {
      err = receiveBlessingsLocked(ctx, v->Value.BKey, std::move(b));
    }
  } else if (const auto* v = m.Get<BlessingsFlowMessageDischarges>()) {
    // Storing discharges cannot fail, so err stays empty on this path.
    receiveDischargesLocked(v->Value.DKey, v->Value.BKey, v->Value.Discharges);
  } else if (const auto* v = m.Get<BlessingsFlowMessageEncryptedDischarges>()) {
    std::vector<security::Discharge> d;
    if (base::Error derr = decrypt(ctx, v->Value.Ciphertexts, &d)) {
      err = MaybeWrapError(::y42::yerror::ErrNotTrusted, ctx,
                           NewErrCannotDecryptDischarges(ctx, derr));
    } else {
      receiveDischargesLocked(v->Value.DKey, v->Value.BKey, std::move(d));
    }
  }
  // receiveBlessingsLocked has already released the connection's mu_ by now; only this flow's mu_
  // is still held.
  if (err) f_->conn_->internalClose(ctx, false, err);
  return err;
}

namespace {

// Stores v under key in m, forgetting the oldest entries past
// kMaxRemoteBlessings; order lists m's keys, oldest first.
template <typename V>
void keepLatest(std::map<uint64_t, V>& m, std::deque<uint64_t>& order, uint64_t key, V v) {
  // The second member of the result is true only for a new key. A key seen before is moved to the
  // back instead: with order 1, 2, 3, storing 1 again gives 2, 3, 1, so 2 is the next to go.
  if (m.insert_or_assign(key, std::move(v)).second) {
    order.push_back(key);
  } else {
    std::erase(order, key);
    order.push_back(key);
  }
  // Map and list lose the same key together, which keeps them holding the same set.
  while (order.size() > kMaxRemoteBlessings) {
    m.erase(order.front());
    order.pop_front();
  }
}

}  // namespace

void blessingsFlow::receiveDischargesLocked(uint64_t dkey, uint64_t bkey,
                                            std::vector<security::Discharge> d) {
  // Discharges and blessings are trimmed separately, so blessings may still be held after their
  // discharges have been forgotten.
  keepLatest(incoming_.discharges, incoming_.orderDischarges, dkey, std::move(d));
  keepLatest(incoming_.dkeys, incoming_.orderDKeys, bkey, dkey);
}

base::Error blessingsFlow::receiveBlessingsLocked(const context::Ptr& ctx, uint64_t bkey,
                                                  security::Blessings b) {
  {
    Conn* c = f_->conn_;
    base::MutexLock l(&c->mu_);
    security::PublicKeyPtr rkey = c->rPublicKey_;
    // While the connection has no remote public key yet, blessings are stored without this
    // comparison; checkBound compares the stored ones once the key is known. Keys are compared by
    // their encoded bytes because equal keys may be different objects.
    if (rkey != nullptr &&
        (b.PublicKey() == nullptr || b.PublicKey()->MarshalBinary() != rkey->MarshalBinary())) {
      return NewErrBlessingsNotBound(ctx);
    }
  }
  keepLatest(incoming_.blessings, incoming_.orderBlessings, bkey, std::move(b));
  return base::Error();
}

base::Error blessingsFlow::checkBound(const context::Ptr& ctx, const security::PublicKeyPtr& key) {
  base::MutexLock l(&mu_);
  for (const auto& [k, b] : incoming_.blessings) {
    // A null key on either side counts as a mismatch. With no blessings stored the loop does not
    // run and the check succeeds, even for a null key.
    if (b.PublicKey() == nullptr || key == nullptr ||
        b.PublicKey()->MarshalBinary() != key->MarshalBinary()) {
      return NewErrBlessingsNotBound(ctx);
    }
  }
  return base::Error();
}

void blessingsFlow::close(const context::Ptr& ctx, base::Error err) { f_->close(ctx, false, err); }

}  // namespace x::ref::runtime::internal::flow::conn
