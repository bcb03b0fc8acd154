/*
 * Defines the connection layer's error values, the functions that make errors from them, and the
 * one-time setup that publishes them. A definition ties an identifier to a retry action, an
 * English format and the types of its arguments; a NewErr function passes its context and
 * arguments to that definition's New, which yields the base::Error. Init first starts the modules
 * this one depends on, then registers the definitions and copies their formats into the message
 * catalogue. A new error therefore needs its definition here, its declaration in the header and an
 * entry in Init's table.
 */
#include "x/ref/runtime/internal/flow/conn/errors.h"

#include <mutex>

#include "x/ref/lib/security/bcrypter/wire.h"
#include "x/ref/runtime/internal/flow/conn/types.h"
#include "x/ref/runtime/internal/rpc/version/version.h"
#include "y42/flow/flow.h"
#include "y42/i18n/catalogue.h"
#include "y42/security/init.h"

namespace x::ref::runtime::internal::flow::conn {

// Prefix of the identifiers: the package path, a dot and the name, so MissingSetupOption becomes
// yx/x/ref/runtime/internal/flow/conn.MissingSetupOption. Changing the path or a name changes what
// callers compare against.
constexpr yerror::Package kPkg{"yx/x/ref/runtime/internal/flow/conn"};
// In the formats, {1:} and {2:} stand for the component and operation, so an error's own arguments
// count from 3. {:3} puts a colon and a space before the value: option peerNaClPublicKey gives
// "missing required setup option: peerNaClPublicKey."
const yerror::ErrorDef<std::string> ErrMissingSetupOption{
    kPkg, "MissingSetupOption", yerror::NoRetry, "{1:}{2:} missing required setup option{:3}."};
const yerror::ErrorDef<std::string> ErrUnexpectedMsg{kPkg, "UnexpectedMsg", yerror::NoRetry,
                                                     "{1:}{2:} unexpected message type{:3}."};
const yerror::ErrorDef<> ErrConnectionClosed{kPkg, "ConnectionClosed", yerror::NoRetry,
                                             "{1:}{2:} connection closed."};
// Takes the remote's error as text, not as a base::Error, so callers can match only the
// RemoteError identifier, not that of the error behind it.
const yerror::ErrorDef<std::string> ErrRemoteError{kPkg, "RemoteError", yerror::NoRetry,
                                                   "{1:}{2:} remote end received err{:3}."};
// {3} and {4} are bare because they sit inside the sentence, while {:5} appends the cause after a
// colon. Setup, tcp:h:1 and eof give "failure sending Setup message to tcp:h:1: eof."
const yerror::ErrorDef<std::string, std::string, base::Error> ErrSend{
    kPkg, "Send", yerror::NoRetry, "{1:}{2:} failure sending {3} message to {4}{:5}."};
// Unlike Send, the format has no closing period, so the text ends with the cause itself: "error
// reading from tcp:h:1: eof".
const yerror::ErrorDef<std::string, base::Error> ErrRecv{kPkg, "Recv", yerror::NoRetry,
                                                         "{1:}{2:} error reading from {3}{:4}"};
// Takes no arguments, so the message tells neither the flow nor the amount that went over the
// limit.
const yerror::ErrorDef<> ErrCounterOverflow{
    kPkg, "CounterOverflow", yerror::NoRetry,
    "{1:}{2:} A remote process has sent more data than allowed."};
const yerror::ErrorDef<base::Error> ErrBlessingsFlowClosed{
    kPkg, "BlessingsFlowClosed", yerror::NoRetry,
    "{1:}{2:} The blessings flow was closed with error{:3}."};
const yerror::ErrorDef<> ErrInvalidChannelBinding{kPkg, "InvalidChannelBinding", yerror::NoRetry,
                                                  "{1:}{2:} The channel binding was invalid."};
const yerror::ErrorDef<> ErrNoPublicKey{kPkg, "NoPublicKey", yerror::NoRetry,
                                        "{1:}{2:} No public key was received by the remote end."};
const yerror::ErrorDef<std::string> ErrDialingNonServer{
    kPkg, "DialingNonServer", yerror::NoRetry,
    "{1:}{2:} You are attempting to dial on a connection with no remote server: {:3}."};
const yerror::ErrorDef<> ErrAcceptorBlessingsMissing{
    kPkg, "AcceptorBlessingsMissing", yerror::NoRetry,
    "{1:}{2:} The acceptor did not send blessings."};
const yerror::ErrorDef<> ErrDialerBlessingsMissing{kPkg, "DialerBlessingsMissing", yerror::NoRetry,
                                                   "{1:}{2:} The dialer did not send blessings."};
const yerror::ErrorDef<> ErrBlessingsNotBound{
    kPkg, "BlessingsNotBound", yerror::NoRetry,
    "{1:}{2:} blessings not bound to connection remote public key"};
const yerror::ErrorDef<> ErrInvalidPeerFlow{kPkg, "InvalidPeerFlow", yerror::NoRetry,
                                            "{1:}{2:} peer has chosen flow id from local domain."};
const yerror::ErrorDef<> ErrChannelTimeout{kPkg, "ChannelTimeout", yerror::NoRetry,
                                           "{1:}{2:} the channel has become unresponsive."};
// The cause is the single argument and therefore number 3; a cause of eof ends the text with "sent
// by peer: eof".
const yerror::ErrorDef<base::Error> ErrCannotDecryptBlessings{
    kPkg, "CannotDecryptBlessings", yerror::NoRetry,
    "{1:}{2:} cannot decrypt the encrypted blessings sent by peer{:3}"};
const yerror::ErrorDef<base::Error> ErrCannotDecryptDischarges{
    kPkg, "CannotDecryptDischarges", yerror::NoRetry,
    "{1:}{2:} cannot decrypt the encrypted discharges sent by peer{:3}"};
// The whole pattern list is one argument, number 3, which leaves number 4 for the cause. Patterns
// a:b and c are printed as [a:b c].
const yerror::ErrorDef<std::vector<::y42::security::BlessingPattern>, base::Error>
    ErrCannotEncryptBlessings{kPkg, "CannotEncryptBlessings", yerror::NoRetry,
                              "{1:}{2:} cannot encyrpt blessings for peer {3}{:4}"};
const yerror::ErrorDef<std::vector<::y42::security::BlessingPattern>, base::Error>
    ErrCannotEncryptDischarges{kPkg, "CannotEncryptDischarges", yerror::NoRetry,
                               "{1:}{2:} cannot encrypt discharges for peers {3}{:4}"};
const yerror::ErrorDef<> ErrNoCrypter{kPkg, "NoCrypter", yerror::NoRetry,
                                      "{1:}{2:} no blessings-based crypter available"};
// Has an identifier apart from NoCrypter, so a caller can tell a missing decryption key from a
// missing crypter.
const yerror::ErrorDef<> ErrNoPrivateKey{
    kPkg, "NoPrivateKey", yerror::NoRetry,
    "{1:}{2:} no blessings private key available for decryption"};
// Kept apart from ConnectionClosed so that callers can tell an idle expiry from other closes by
// identifier.
const yerror::ErrorDef<> ErrIdleConnKilled{
    kPkg, "IdleConnKilled", yerror::NoRetry,
    "{1:}{2:} Connection killed because idle expiry was reached."};

// The arguments after the context fill the placeholders from {3} on, in the order of the
// definition's template parameters. The functions below work the same way.
base::Error NewErrMissingSetupOption(const context::Ptr& ctx, const std::string& option) {
  return ErrMissingSetupOption.New(ctx, option);
}
base::Error NewErrUnexpectedMsg(const context::Ptr& ctx, const std::string& typ) {
  return ErrUnexpectedMsg.New(ctx, typ);
}
base::Error NewErrConnectionClosed(const context::Ptr& ctx) { return ErrConnectionClosed.New(ctx); }
base::Error NewErrRemoteError(const context::Ptr& ctx, const std::string& msg) {
  return ErrRemoteError.New(ctx, msg);
}
// The order typ, dest, err must match {3}, {4} and {:5}. The first two are both strings, so the
// compiler would accept them swapped and the message would name them the wrong way round.
base::Error NewErrSend(const context::Ptr& ctx, const std::string& typ, const std::string& dest,
                       const base::Error& err) {
  return ErrSend.New(ctx, typ, dest, err);
}
base::Error NewErrRecv(const context::Ptr& ctx, const std::string& src, const base::Error& err) {
  return ErrRecv.New(ctx, src, err);
}
base::Error NewErrCounterOverflow(const context::Ptr& ctx) { return ErrCounterOverflow.New(ctx); }
base::Error NewErrInvalidChannelBinding(const context::Ptr& ctx) {
  return ErrInvalidChannelBinding.New(ctx);
}
base::Error NewErrNoPublicKey(const context::Ptr& ctx) { return ErrNoPublicKey.New(ctx); }
base::Error NewErrDialingNonServer(const context::Ptr& ctx, const std::string& ep) {
  return ErrDialingNonServer.New(ctx, ep);
}
base::Error NewErrAcceptorBlessingsMissing(const context::Ptr& ctx) {
  return ErrAcceptorBlessingsMissing.New(ctx);
}
base::Error NewErrBlessingsNotBound(const context::Ptr& ctx) {
  return ErrBlessingsNotBound.New(ctx);
}
base::Error NewErrInvalidPeerFlow(const context::Ptr& ctx) { return ErrInvalidPeerFlow.New(ctx); }
base::Error NewErrChannelTimeout(const context::Ptr& ctx) { return ErrChannelTimeout.New(ctx); }
base::Error NewErrCannotDecryptBlessings(const context::Ptr& ctx, const base::Error& err) {
  return ErrCannotDecryptBlessings.New(ctx, err);
}
base::Error NewErrCannotDecryptDischarges(const context::Ptr& ctx, const base::Error& err) {
  return ErrCannotDecryptDischarges.New(ctx, err);
}
// Passes the pattern list through as one value; the format, not this function, decides how it is
// printed.
base::Error NewErrCannotEncryptBlessings(const context::Ptr& ctx,
                                         const std::vector<::y42::security::BlessingPattern>& peers,
                                         const base::Error& err) {
  return ErrCannotEncryptBlessings.New(ctx, peers, err);
}
base::Error NewErrCannotEncryptDischarges(
    const context::Ptr& ctx, const std::vector<::y42::security::BlessingPattern>& peers,
    const base::Error& err) {
  return ErrCannotEncryptDischarges.New(ctx, peers, err);
}
base::Error NewErrNoCrypter(const context::Ptr& ctx) { return ErrNoCrypter.New(ctx); }
base::Error NewErrNoPrivateKey(const context::Ptr& ctx) { return ErrNoPrivateKey.New(ctx); }
base::Error NewErrIdleConnKilled(const context::Ptr& ctx) { return ErrIdleConnKilled.New(ctx); }

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished, so the registrations are
  // complete whenever Init returns. Nothing called inside may come back to this Init, because
  // entering the same once_flag again from within deadlocks.
  std::call_once(once, [] {
    ::y42::flow::Init();
    ::y42::security::Init();
    ::x::ref::lib::security::bcrypter::Init();
    // Found through the enclosing x::ref::runtime::internal namespace, which makes it a different
    // module from ::y42::rpc.
    rpc::version::Init();
    // The definitions have different template arguments, so the table holds pointers to their
    // common base. An error left out of it would still compile and could still be made, but would
    // be neither registered nor given a catalogue entry here. Being static, the table outlives
    // this call.
    static const yerror::ErrorDefBase* const kErrors[] = {&ErrMissingSetupOption,
                                                          &ErrUnexpectedMsg,
                                                          &ErrConnectionClosed,
                                                          &ErrRemoteError,
                                                          &ErrSend,
                                                          &ErrRecv,
                                                          &ErrCounterOverflow,
                                                          &ErrBlessingsFlowClosed,
                                                          &ErrInvalidChannelBinding,
                                                          &ErrNoPublicKey,
                                                          &ErrDialingNonServer,
                                                          &ErrAcceptorBlessingsMissing,
                                                          &ErrDialerBlessingsMissing,
                                                          &ErrBlessingsNotBound,
                                                          &ErrInvalidPeerFlow,
                                                          &ErrChannelTimeout,
                                                          &ErrCannotDecryptBlessings,
                                                          &ErrCannotDecryptDischarges,
                                                          &ErrCannotEncryptBlessings,
                                                          &ErrCannotEncryptDischarges,
                                                          &ErrNoCrypter,
                                                          &ErrNoPrivateKey,
                                                          &ErrIdleConnKilled};
    // Runs once per process thanks to the once_flag, so no identifier is registered twice from
    // here.
    yerror::RegisterAll(kErrors);
    ::y42::ydl::Register<BlessingsFlowMessage>();  // and its four records
    // Stores each format under its identifier for the language "en", so that a catalogue lookup by
    // those two returns exactly the EnglishFormat of the definition.
    for (const yerror::ErrorDefBase* e : kErrors) {
      ::y42::i18n::Cat().SetWithBase("en", e->ID, e->EnglishFormat);
    }
  });
}

}  // namespace x::ref::runtime::internal::flow::conn
