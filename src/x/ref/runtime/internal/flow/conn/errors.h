// The errors of the connection layer's core: handshake, dispatch, flows,
// credit, the blessings flow and closing. All are NoRetry. Errors compare by
// identifier: `yerror::IDOf(err) == ErrSend.ID`.
//
// BlessingsFlowClosed and DialerBlessingsMissing are registered so that
// peers and callers can name them; nothing here makes them, so they have no
// constructor.
#ifndef X_REF_RUNTIME_INTERNAL_FLOW_CONN_ERRORS_H_
#define X_REF_RUNTIME_INTERNAL_FLOW_CONN_ERRORS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "y42/context/context_fwd.h"
#include "y42/security/blessing_pattern.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {

namespace yerror = ::y42::yerror;
namespace context = ::y42::context;

// Without extern, a const at namespace scope would be private to each source file. These
// declarations give the definitions in errors.cc external linkage, so every user refers to the
// same object. The template arguments are the types New expects after the context.
extern const yerror::ErrorDef<std::string> ErrMissingSetupOption;
extern const yerror::ErrorDef<std::string> ErrUnexpectedMsg;
extern const yerror::ErrorDef<> ErrConnectionClosed;
extern const yerror::ErrorDef<std::string> ErrRemoteError;
// Message type, destination and cause, in that order.
extern const yerror::ErrorDef<std::string, std::string, base::Error> ErrSend;
extern const yerror::ErrorDef<std::string, base::Error> ErrRecv;
extern const yerror::ErrorDef<> ErrCounterOverflow;
// The argument is the error the flow closed with, printed at the end of the message.
extern const yerror::ErrorDef<base::Error> ErrBlessingsFlowClosed;
extern const yerror::ErrorDef<> ErrInvalidChannelBinding;
extern const yerror::ErrorDef<> ErrNoPublicKey;
extern const yerror::ErrorDef<std::string> ErrDialingNonServer;
extern const yerror::ErrorDef<> ErrAcceptorBlessingsMissing;
extern const yerror::ErrorDef<> ErrDialerBlessingsMissing;
extern const yerror::ErrorDef<> ErrBlessingsNotBound;
extern const yerror::ErrorDef<> ErrInvalidPeerFlow;
extern const yerror::ErrorDef<> ErrChannelTimeout;
extern const yerror::ErrorDef<base::Error> ErrCannotDecryptBlessings;
extern const yerror::ErrorDef<base::Error> ErrCannotDecryptDischarges;
// The patterns travel as one list argument, followed by the cause. Blessings and discharges have
// separate identifiers, so a caller can tell which of the two failed to encrypt.
extern const yerror::ErrorDef<std::vector<::y42::security::BlessingPattern>, base::Error>
    ErrCannotEncryptBlessings;
extern const yerror::ErrorDef<std::vector<::y42::security::BlessingPattern>, base::Error>
    ErrCannotEncryptDischarges;
extern const yerror::ErrorDef<> ErrNoCrypter;
extern const yerror::ErrorDef<> ErrNoPrivateKey;
extern const yerror::ErrorDef<> ErrIdleConnKilled;

// Each constructor wraps New of the definition with the same name. The context may be null: the
// identifier, the action and the message after the component and operation do not depend on it.
base::Error NewErrMissingSetupOption(const context::Ptr& ctx, const std::string& option);
base::Error NewErrUnexpectedMsg(const context::Ptr& ctx, const std::string& typ);
base::Error NewErrConnectionClosed(const context::Ptr& ctx);
base::Error NewErrRemoteError(const context::Ptr& ctx, const std::string& msg);
// typ names the message, such as Setup, and dest the endpoint it was going to, such as tcp:h:1.
// Both are strings, so a swapped call compiles and yields a misleading text.
base::Error NewErrSend(const context::Ptr& ctx, const std::string& typ, const std::string& dest,
                       const base::Error& err);
// src is the endpoint that was being read from, and err the cause, printed last.
base::Error NewErrRecv(const context::Ptr& ctx, const std::string& src, const base::Error& err);
base::Error NewErrCounterOverflow(const context::Ptr& ctx);
base::Error NewErrInvalidChannelBinding(const context::Ptr& ctx);
base::Error NewErrNoPublicKey(const context::Ptr& ctx);
// ep is the dialed endpoint already turned into text; it is placed in the message as given.
base::Error NewErrDialingNonServer(const context::Ptr& ctx, const std::string& ep);
base::Error NewErrAcceptorBlessingsMissing(const context::Ptr& ctx);
base::Error NewErrBlessingsNotBound(const context::Ptr& ctx);
base::Error NewErrInvalidPeerFlow(const context::Ptr& ctx);
base::Error NewErrChannelTimeout(const context::Ptr& ctx);
base::Error NewErrCannotDecryptBlessings(const context::Ptr& ctx, const base::Error& err);
base::Error NewErrCannotDecryptDischarges(const context::Ptr& ctx, const base::Error& err);
// peers lists the patterns the blessings were to be encrypted for, and appears in the message in
// brackets, separated by spaces.
base::Error NewErrCannotEncryptBlessings(const context::Ptr& ctx,
                                         const std::vector<::y42::security::BlessingPattern>& peers,
                                         const base::Error& err);
base::Error NewErrCannotEncryptDischarges(
    const context::Ptr& ctx, const std::vector<::y42::security::BlessingPattern>& peers,
    const base::Error& err);
base::Error NewErrNoCrypter(const context::Ptr& ctx);
base::Error NewErrNoPrivateKey(const context::Ptr& ctx);
base::Error NewErrIdleConnKilled(const context::Ptr& ctx);

// Starts what the module uses, registers its errors and schema types;
// idempotent.
void Init();

}  // namespace x::ref::runtime::internal::flow::conn

#endif  // X_REF_RUNTIME_INTERNAL_FLOW_CONN_ERRORS_H_
