/*
 * Defines the error constants with which the reflection invoker refuses an object, a method
 * signature, a stream or a set of tags, and registers them with the error package. Each definition
 * pairs a name under one package path with a format whose first two places are the component and
 * the operation, so a definition's own parameters start at {3}. Init gathers these definitions
 * together with the setup of the packages they build on, and does that work once per process:
 * standard errors first, call headers last.
 */
#include "y42/rpc/errors.h"

#include <mutex>

#include "y42/naming/errors.h"
#include "y42/naming/glob_reply.h"
#include "y42/rpc/wire.h"
#include "y42/security/init.h"
#include "y42/ydl/native.h"
#include "y42/ydlroot/signature/signature.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/ytrace/ytrace.h"

namespace y42::rpc {

// A macro and not a constant because it must join the string literal before it, which the language
// does only for adjacent literals. It brings its own leading spaces and the closing {:_}, so a
// format that ends with it adds neither.
#define RPC_STREAM_ADVICE                                                                   \
  "  Use either rpc.ServerCall for non-streaming methods, or use a non-interface typesafe " \
  "call for streaming methods.  Perhaps you forgot to wrap your server with the "           \
  "YDL-generated server stub.{:_}"

constexpr yerror::Package kPkg{"yx/y42/rpc"};
// A const object at namespace scope is local to its file unless an extern declaration came first,
// so these definitions are visible elsewhere only because errors.h is included above and declares
// them.
const yerror::ErrorDef<> errReflectInvokerNil{kPkg, "errReflectInvokerNil", yerror::NoRetry,
                                              "{1:}{2:}rpc: ReflectInvoker(nil) is invalid{:_}"};
// The type fills {3}. The method errors are the fourth parameter, which the text does not number,
// so only the closing {:_} is left to carry them; the causes of the definitions below work the
// same way.
const yerror::ErrorDef<std::string, base::Any> errNoCompatibleMethods{
    kPkg, "errNoCompatibleMethods", yerror::NoRetry,
    "{1:}{2:}rpc: type {3} has no compatible methods{:_}"};
const yerror::ErrorDef<std::string, base::Error> errTagError{kPkg, "errTagError", yerror::NoRetry,
                                                             "{1:}{2:}rpc: type {3} tag error{:_}"};
// Type "Store" and method "Get" give "rpc: type Store.Get"; the cause comes fifth and has no
// numbered place.
const yerror::ErrorDef<std::string, std::string, base::Error> errAbortedDetail{
    kPkg, "errAbortedDetail", yerror::NoRetry, "{1:}{2:}rpc: type {3}.{4}{:_}"};
const yerror::ErrorDef<> errReservedMethod{kPkg, "errReservedMethod", yerror::NoRetry,
                                           "{1:}{2:}Reserved method{:_}"};
const yerror::ErrorDef<> errMethodNotExported{kPkg, "errMethodNotExported", yerror::NoRetry,
                                              "{1:}{2:}Method not exported{:_}"};
// Spells out its own shorter advice, without the hint about the server stub, so an edit to
// RPC_STREAM_ADVICE does not reach this text.
const yerror::ErrorDef<> errNonRPCMethod{
    kPkg, "errNonRPCMethod", yerror::NoRetry,
    "{1:}{2:}Non-rpc method, at least 2 in-args are required, with first arg *context.T.  Use "
    "either rpc.ServerCall for non-streaming methods, or use a non-interface typesafe call for "
    "streaming methods.{:_}"};
const yerror::ErrorDef<> errInStreamServerCall{
    kPkg, "errInStreamServerCall", yerror::NoRetry,
    "{1:}{2:}Call arg rpc.StreamServerCall is invalid; cannot determine streaming "
    "types." RPC_STREAM_ADVICE};
const yerror::ErrorDef<> errNoFinalErrorOutArg{
    kPkg, "errNoFinalErrorOutArg", yerror::NoRetry,
    "{1:}{2:}Invalid out-args (final out-arg must be error){:_}"};
const yerror::ErrorDef<> errBadDescribe{
    kPkg, "errBadDescribe", yerror::NoRetry,
    "{1:}{2:}Describe__ must have signature Describe__() []rpc.InterfaceDesc{:_}"};
const yerror::ErrorDef<> errBadGlobber{
    kPkg, "errBadGlobber", yerror::NoRetry,
    "{1:}{2:}Globber must have signature Globber() *rpc.GlobState{:_}"};
const yerror::ErrorDef<> errBadGlob{
    kPkg, "errBadGlob", yerror::NoRetry,
    "{1:}{2:}Glob__ must have signature Glob__(ctx *context.T, call "
    "GlobServerCall, g *glob.Glob) error{:_}"};
const yerror::ErrorDef<> errBadGlobChildren{
    kPkg, "errBadGlobChildren", yerror::NoRetry,
    "{1:}{2:}GlobChildren__ must have signature GlobChildren__(ctx *context.T, call "
    "GlobChildrenServerCall, matcher *glob.Element) error{:_}"};
// This and the other errNeed definitions take the call type as {3}, so the message names the type
// that was refused.
const yerror::ErrorDef<std::string> errNeedStreamingCall{
    kPkg, "errNeedStreamingCall", yerror::NoRetry,
    "{1:}{2:}Call arg {3} is invalid streaming call: it must be a pointer to a struct that "
    "represents the typesafe streaming call." RPC_STREAM_ADVICE};
const yerror::ErrorDef<std::string> errNeedInitMethod{
    kPkg, "errNeedInitMethod", yerror::NoRetry,
    "{1:}{2:}Call arg {3} is invalid streaming call: it must "
    "have an Init method." RPC_STREAM_ADVICE};
const yerror::ErrorDef<std::string> errNeedNeedSigFunc{
    kPkg, "errNeedNeedSigFunc", yerror::NoRetry,
    "{1:}{2:}Call arg {3} is invalid streaming call: its Init method must take only the stream "
    "server call and return nothing." RPC_STREAM_ADVICE};
const yerror::ErrorDef<std::string> errNeedStreamMethod{
    kPkg, "errNeedStreamMethod", yerror::NoRetry,
    "{1:}{2:}Call arg {3} is invalid streaming call: it must have at least one of the RecvStream "
    "and SendStream methods." RPC_STREAM_ADVICE};
const yerror::ErrorDef<base::Error> errInvalidInStream{kPkg, "errInvalidInStream", yerror::NoRetry,
                                                       "{1:}{2:}Invalid in-stream type{:_}"};
const yerror::ErrorDef<base::Error> errInvalidOutStream{
    kPkg, "errInvalidOutStream", yerror::NoRetry, "{1:}{2:}Invalid out-stream type{:_}"};
const yerror::ErrorDef<std::string> errNeedRecvStreamSignature{
    kPkg, "errNeedRecvStreamSignature", yerror::NoRetry,
    "{1:}{2:}Call arg {3} is invalid streaming call: its RecvStream method must return a receiver "
    "with Advance() bool, Value() and Err() error." RPC_STREAM_ADVICE};
const yerror::ErrorDef<std::string> errNeedSendStreamSignature{
    kPkg, "errNeedSendStreamSignature", yerror::NoRetry,
    "{1:}{2:}Call arg {3} is invalid streaming call: its SendStream method must return a sender "
    "with Send(item) error." RPC_STREAM_ADVICE};
// Position 2 reads "Invalid in-arg 2 type", followed by the cause of the type failure.
const yerror::ErrorDef<int64_t, base::Error> errInvalidInArg{
    kPkg, "errInvalidInArg", yerror::NoRetry, "{1:}{2:}Invalid in-arg {3} type{:_}"};
const yerror::ErrorDef<int64_t, base::Error> errInvalidOutArg{
    kPkg, "errInvalidOutArg", yerror::NoRetry, "{1:}{2:}Invalid out-arg {3} type{:_}"};
// Takes both whole tag lists, as {3} and {4}, so that the message shows the two that disagree.
const yerror::ErrorDef<std::vector<ydl::Value>, std::vector<ydl::Value>> errDifferentTags{
    kPkg, "errDifferentTags", yerror::NoRetry, "{1:}{2:}different tags {3} and {4}{:_}"};
const yerror::ErrorDef<std::string, base::Error> errUnknown{kPkg, "errUnknown", yerror::NoRetry,
                                                            "{1:}{2:}method {3}{:_}"};

// Concurrent callers wait in call_once until the first has finished, so whoever returns from here
// finds everything registered. If the work throws, the flag stays unset and the next call runs it
// again from the start. Nothing called inside may call this Init in turn, since entering the same
// flag again would deadlock.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    naming::Init();
    ydlroot::signature::Init();
    naming::RegisterGlobReplies();
    // Names every definition above. A new error needs its extern line in errors.h, its definition
    // and an entry here; without the entry it still compiles but is not registered. The list holds
    // addresses, so its items must be objects of static lifetime.
    yerror::RegisterAll({&errReflectInvokerNil,
                         &errNoCompatibleMethods,
                         &errTagError,
                         &errAbortedDetail,
                         &errReservedMethod,
                         &errMethodNotExported,
                         &errNonRPCMethod,
                         &errInStreamServerCall,
                         &errNoFinalErrorOutArg,
                         &errBadDescribe,
                         &errBadGlobber,
                         &errBadGlob,
                         &errBadGlobChildren,
                         &errNeedStreamingCall,
                         &errNeedInitMethod,
                         &errNeedNeedSigFunc,
                         &errNeedStreamMethod,
                         &errInvalidInStream,
                         &errInvalidOutStream,
                         &errNeedRecvStreamSignature,
                         &errNeedSendStreamSignature,
                         &errInvalidInArg,
                         &errInvalidOutArg,
                         &errDifferentTags,
                         &errUnknown});
    // The call flow's headers, and what their fields travel as.
    ydlroot::time::Init();
    security::Init();
    ytrace::Init();
    // The headers come last, once the setup above has provided for what their fields travel as.
    ydl::Register<Request>();
    ydl::Register<Response>();
  });
}

}  // namespace y42::rpc
