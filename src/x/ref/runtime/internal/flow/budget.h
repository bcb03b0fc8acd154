// What a peer on the network can make this process spend, in one place. A
// stranger that never authenticates, or a peer admitted to nothing, must
// cost bounded memory, threads and descriptors; every figure a peer can
// multiply is here, with its default.
//
// The fixed figures follow from the protocol and the transports. The
// settings of PeerBudget say how much of each thing peers may hold at once;
// beyond a figure the newcomer, or the oldest holder, is given up and the
// process goes on:
//
//   flow::PeerBudget b = flow::GetPeerBudget();
//   b.HandshakesPerAddress = 4;
//   flow::SetPeerBudget(b);   // for listeners and connections made from now on
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_BUDGET_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_BUDGET_H_

#include <cstddef>
#include <cstdint>

namespace x::ref::runtime::internal::flow {

// The largest message a peer may send before its connection's handshake has
// ended: a Setup is about 120 bytes, blessings with their discharges a few
// KiB. Transports never hold more than the bytes that arrived for a message.
inline constexpr size_t kHandshakeMessageMax = 16 * 1024;

// What one message queued for a flow holds besides its payload (its slot,
// the shared buffer's bookkeeping, the message's header and seal), and the
// most a flow's queue holds, payloads and overheads together; the credit
// alone bounds the payloads to 1 MiB.
inline constexpr uint64_t kQueuedMessageOverhead = 128;
inline constexpr uint64_t kMaxQueuedCost = uint64_t{2} << 20;

// How many of the blessings, and of the discharges, a peer presented a
// connection keeps: the latest.
inline constexpr size_t kMaxRemoteBlessings = 8;

// The smallest transmission unit a peer may ask for (the smallest real
// link's); asked for less, a connection uses this.
inline constexpr uint64_t kMinMTU = 576;

// The most connections an accept loop asks the cache to close at once when
// descriptors run out (the count doubles from 1 while they stay short).
inline constexpr int kMaxKillCount = 1024;

// How much peers may hold at once. A listener and a connection read the
// budget when they are made.
struct PeerBudget {
  // Handshakes in progress at once on one listener. A newcomer past it
  // makes the listener give up its oldest handshake in progress.
  int HandshakesPerListener = 256;
  // Handshakes in progress at once from one remote host on one listener; a
  // newcomer past it gives up that host's oldest.
  int HandshakesPerAddress = 32;
  // Flows a peer may have open at once on one connection; a flow opened
  // past it is closed at once, before anything reads it.
  int FlowsPerConn = 1024;
};

PeerBudget GetPeerBudget();
// Figures below 1 are taken as 1.
void SetPeerBudget(const PeerBudget& b);

}  // namespace x::ref::runtime::internal::flow

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_BUDGET_H_
