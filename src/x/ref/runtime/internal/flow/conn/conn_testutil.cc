/*
 * Links two ends of a connection inside one process through a pair of packet sockets, with hooks
 * to observe or fail writes. Connect runs a full handshake on both ends, while rawDialer performs
 * the dialing side message by message against an acceptor started with AcceptAsync. That acceptor
 * has to be running before a rawDialer is constructed, because the constructor blocks until the
 * peer's Setup arrives. Handshake errors are stored in the returned or constructed objects for the
 * caller to inspect.
 */
#include "x/ref/runtime/internal/flow/conn/conn_testutil.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/go.h"
#include "x/ref/lib/security/principal.h"
#include "x/ref/runtime/internal/flow/conn/types.h"
#include "x/ref/runtime/internal/flow/crypto/crypto.h"
#include "y42/runtime.h"

namespace x::ref::runtime::internal::flow::conn::testing {

namespace context = ::y42::context;
namespace security = ::y42::security;

packetTransport::~packetTransport() { ::close(fd_); }

// Shutting down wakes a thread blocked in recv on either end, while the descriptor stays open
// until the destructor. Closing it here would let the number be reused under a concurrent reader.
base::Error packetTransport::Close() {
  ::shutdown(fd_, SHUT_RDWR);
  return base::Error();
}

base::Result<std::string> packetTransport::ReadMsg() {
  for (;;) {
    // With a zero-length buffer, MSG_TRUNC returns the packet's real length and MSG_PEEK leaves it
    // queued. A 70000-byte packet gives n = 70000, so the buffer fits exactly and no tail is cut
    // off. Only one thread may read at a time, or the packet taken below may not be the one
    // measured.
    ssize_t n = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::NewError(std::string("recv: ") + std::strerror(errno));
    // An empty packet also yields 0, so messages must have at least one byte.
    if (n == 0) return base::EndOfStream();
    std::string buf(static_cast<size_t>(n), '\0');
    ssize_t m = ::recv(fd_, buf.data(), buf.size(), 0);
    if (m < 0 && errno == EINTR) continue;
    if (m <= 0) return base::EndOfStream();
    buf.resize(static_cast<size_t>(m));
    return buf;
  }
}

::y42::flow::IOResult packetTransport::WriteMsg(std::span<const std::string_view> parts) {
  // The hook runs before failWrites is tested, so it can make this very write fail.
  if (onWrite) onWrite();
  if (failWrites) return {0, base::NewError("send: writes fail here")};
  // One send makes one packet, so the parts are joined first: "ab" and "cde" reach the peer as a
  // single 5-byte message.
  std::string all;
  for (std::string_view p : parts) all += p;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_, all.data(), all.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, base::NewError(std::string("send: ") + std::strerror(errno))};
    ++writes;
    return {static_cast<size_t>(n), base::Error()};
  }
}

std::pair<std::shared_ptr<packetTransport>, std::shared_ptr<packetTransport>> TransportPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return {};
  // Room for several whole pieces in flight.
  int size = 1 << 20;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return {std::make_shared<packetTransport>(fds[0]), std::make_shared<packetTransport>(fds[1])};
}

context::Ptr WithNewPrincipal(const context::Ptr& ctx, const std::string& name) {
  std::shared_ptr<security::Principal> p = ::x::ref::lib::security::NewPrincipal().value();
  ::x::ref::lib::security::InitDefaultBlessings(*p, name).IgnoreError();
  return ::y42::WithPrincipal(ctx, p);
}

base::Result<::y42::flow::PeerAuthorization> acceptAll::AuthorizePeer(
    const context::Ptr&, const ::y42::naming::Endpoint&, const ::y42::naming::Endpoint&,
    const security::Blessings& remote, const DischargeMap&) {
  // Any peer is accepted, and the string form of its blessings serves as its one name.
  return ::y42::flow::PeerAuthorization{{remote.String()}, {}};
}

base::Result<::y42::flow::PeerBlessings> acceptAll::BlessingsForPeer(
    const context::Ptr&, const std::vector<std::string>&) {
  return ::y42::flow::PeerBlessings{};
}

::y42::naming::RoutingID AcceptorRID() { return ::y42::naming::FixedRoutingID(0xACCE); }

Pair Connect(const context::Ptr& dctx, const context::Ptr& actx, const PairOptions& opts) {
  Pair out;
  auto [dt, at] = TransportPair();
  out.dialerTransport = dt;
  // Set before the handshake starts, so the hook sees the dialer's first write too.
  dt->onWrite = opts.dialerOnWrite;
  ::y42::naming::Endpoint local;
  local.Protocol = "test";
  local.Address = "acceptor";
  local.RoutingID = AcceptorRID();
  ::y42::naming::Endpoint remote = local;
  // The dialer may expect a different routing ID from the one the acceptor uses, which lets a
  // caller provoke a mismatch.
  remote.RoutingID = opts.dialedRID;
  // Stays null when the handler is of another type.
  out.accepted = std::dynamic_pointer_cast<queueHandler>(opts.acceptHandler);
  // The two handshakes wait on each other, so the accepting one needs its own task. It sets only
  // acceptor or acceptErr, and the calling thread leaves those alone until the join, so no lock is
  // needed.
  base::Task t = base::Go("test-accept", [&out, actx, at = at, local, &opts] {
    base::Result<std::shared_ptr<Conn>> a =
        Conn::NewAccepted(actx, {}, at, local, opts.acceptVersions, base::Minute,
                          opts.channelTimeout, opts.acceptHandler, opts.acceptClock);
    if (a.ok()) {
      out.acceptor = *a;
    } else {
      out.acceptErr = a.error();
    }
  });
  base::Result<Conn::Dialed> d =
      Conn::NewDialed(dctx, dt, opts.dialLocal, remote, opts.dialVersions,
                      opts.auth != nullptr ? opts.auth : std::make_shared<acceptAll>(),
                      base::Minute, opts.channelTimeout, opts.dialHandler, opts.dialClock);
  if (d.ok()) {
    out.dialer = d->conn;
    out.names = d->names;
  } else {
    out.dialErr = d.error();
    // The acceptor is waiting for a peer that gave up.
    dt->Close().IgnoreError();
  }
  // The task holds references to out and opts, so it must finish before this function returns.
  t.Join();
  return out;
}

// Check setupErr before using the other methods. With noKey the Setup goes out without a public
// key and the peer's reply is still read, but construction then ends with an error.
rawDialer::rawDialer(const context::Ptr& ctx, std::shared_ptr<packetTransport> t, bool noKey,
                     uint64_t mtu)
    : ctx_(ctx),
      mp_(std::make_unique<messagePipe>(std::move(t))),
      sink_(std::make_shared<::y42::yom::StringSink>()),
      enc_(::y42::yom::NewEncoder(sink_)) {
  namespace message = ::y42::flow::message;
  crypto::BoxKeyPair keys = crypto::GenerateBoxKeyPair();
  message::Setup mine;
  mine.Versions = {10, 14};
  if (!noKey) mine.PeerNaClPublicKey = keys.Public;
  mine.Mtu = mtu;
  mine.SharedTokens = kDefaultBufferSize;
  if ((setupErr = mp_->writeMsg(ctx_, mine))) return;
  base::Result<message::Message> m = mp_->readMsg(ctx_);
  if (!m.ok()) {
    setupErr = m.error();
    return;
  }
  const auto* theirs = std::get_if<message::Setup>(&*m);
  if (theirs == nullptr || !theirs->PeerNaClPublicKey || noKey) {
    setupErr = base::NewError("no usable Setup");
    return;
  }
  base::Result<std::string> b =
      mp_->setupEncryption(ctx_, keys.Public, keys.Private, *theirs->PeerNaClPublicKey);
  if (!b.ok()) {
    setupErr = b.error();
    return;
  }
  // Our Setup comes first, then the peer's. Since sendAuth signs these bytes, mine must not change
  // after it was written above.
  message::Append(mine, binding);
  message::Append(*theirs, binding);
}

rawDialer::~rawDialer() = default;

base::Error rawDialer::send(const ::y42::flow::message::Message& m) {
  return mp_->writeMsg(ctx_, m);
}

base::Result<::y42::flow::message::Message> rawDialer::read() { return mp_->readMsg(ctx_); }

base::Error rawDialer::sendBlessings(const security::Blessings& b, uint64_t key) {
  // Drops bytes left by an Encode that failed, so the payload holds this call's output alone.
  sink_->Clear();
  if (base::Error err = enc_->Encode(BlessingsFlowMessage(
          BlessingsFlowMessageBlessings{conn::Blessings{.Blessings = b, .BKey = key}}))) {
    return err;
  }
  std::string payload = sink_->Take();
  lastBlessingsSize = payload.size();
  return send(::y42::flow::message::Data{
      .ID = kBlessingsFlowID, .Flags = 0, .Payload = {base::SharedBytes(std::move(payload))}});
}

// Signs the tag followed by binding, so it depends on a constructor that finished without error.
// The key is sent as given, even if no sendBlessings call used it.
base::Error rawDialer::sendAuth(const security::Principal& p, const std::string& tag,
                                uint64_t bkey) {
  base::Result<security::Signature> sig = p.Sign(tag + binding);
  if (!sig.ok()) return sig.error();
  return send(
      ::y42::flow::message::Auth{.BlessingsKey = bkey, .DischargeKey = 0, .ChannelBinding = *sig});
}

base::Result<std::shared_ptr<Conn>> acceptResult::get() {
  // The task writes the result, so reading it before the join would race or give the "not run"
  // placeholder.
  task.Join();
  return *result;
}

acceptResult AcceptAsync(const context::Ptr& actx, std::shared_ptr<packetTransport> t,
                         std::vector<security::BlessingPattern> peers) {
  acceptResult r;
  r.result = std::make_shared<base::Result<std::shared_ptr<Conn>>>(base::NewError("not run"));
  r.handler = std::make_shared<queueHandler>();
  ::y42::naming::Endpoint local;
  local.Protocol = "test";
  local.Address = "acceptor";
  local.RoutingID = AcceptorRID();
  // Everything is captured by value because this function returns while the task still runs. The
  // shared result cell stays valid even if the acceptResult is moved.
  r.task = base::Go("test-accept", [actx, t, local, peers, res = r.result, h = r.handler] {
    *res = Conn::NewAccepted(actx, peers, t, local, {10, 14}, base::Minute, {}, h);
  });
  return r;
}

}  // namespace x::ref::runtime::internal::flow::conn::testing
