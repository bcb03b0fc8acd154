#include "y42/rpc/errors.h"

#include <mutex>

#include "y42/naming/errors.h"
#include "y42/naming/glob_reply.h"
#include "y42/ydlroot/signature/signature.h"

namespace y42::rpc {

#define RPC_ERR(suffix) "yx/y42/rpc." suffix, yerror::NoRetry
#define RPC_STREAM_ADVICE                                                                   \
  "  Use either rpc.ServerCall for non-streaming methods, or use a non-interface typesafe " \
  "call for streaming methods.  Perhaps you forgot to wrap your server with the "           \
  "YDL-generated server stub.{:_}"

const yerror::ErrorDef errReflectInvokerNil{RPC_ERR("errReflectInvokerNil"),
                                            "{1:}{2:}rpc: ReflectInvoker(nil) is invalid{:_}"};
const yerror::ErrorDef errNoCompatibleMethods{
    RPC_ERR("errNoCompatibleMethods"), "{1:}{2:}rpc: type {3} has no compatible methods{:_}"};
const yerror::ErrorDef errTagError{RPC_ERR("errTagError"), "{1:}{2:}rpc: type {3} tag error{:_}"};
const yerror::ErrorDef errAbortedDetail{RPC_ERR("errAbortedDetail"),
                                        "{1:}{2:}rpc: type {3}.{4}{:_}"};
const yerror::ErrorDef errReservedMethod{RPC_ERR("errReservedMethod"),
                                         "{1:}{2:}Reserved method{:_}"};
const yerror::ErrorDef errMethodNotExported{RPC_ERR("errMethodNotExported"),
                                            "{1:}{2:}Method not exported{:_}"};
const yerror::ErrorDef errNonRPCMethod{
    RPC_ERR("errNonRPCMethod"),
    "{1:}{2:}Non-rpc method, at least 2 in-args are required, with first arg *context.T.  Use "
    "either rpc.ServerCall for non-streaming methods, or use a non-interface typesafe call for "
    "streaming methods.{:_}"};
const yerror::ErrorDef errInStreamServerCall{
    RPC_ERR("errInStreamServerCall"),
    "{1:}{2:}Call arg rpc.StreamServerCall is invalid; cannot determine streaming "
    "types." RPC_STREAM_ADVICE};
const yerror::ErrorDef errNoFinalErrorOutArg{
    RPC_ERR("errNoFinalErrorOutArg"), "{1:}{2:}Invalid out-args (final out-arg must be error){:_}"};
const yerror::ErrorDef errBadDescribe{
    RPC_ERR("errBadDescribe"),
    "{1:}{2:}Describe__ must have signature Describe__() []rpc.InterfaceDesc{:_}"};
const yerror::ErrorDef errBadGlobber{
    RPC_ERR("errBadGlobber"), "{1:}{2:}Globber must have signature Globber() *rpc.GlobState{:_}"};
const yerror::ErrorDef errBadGlob{RPC_ERR("errBadGlob"),
                                  "{1:}{2:}Glob__ must have signature Glob__(ctx *context.T, call "
                                  "GlobServerCall, g *glob.Glob) error{:_}"};
const yerror::ErrorDef errBadGlobChildren{
    RPC_ERR("errBadGlobChildren"),
    "{1:}{2:}GlobChildren__ must have signature GlobChildren__(ctx *context.T, call "
    "GlobChildrenServerCall, matcher *glob.Element) error{:_}"};
const yerror::ErrorDef errNeedStreamingCall{
    RPC_ERR("errNeedStreamingCall"),
    "{1:}{2:}Call arg {3} is invalid streaming call: it must be a pointer to a struct that "
    "represents the typesafe streaming call." RPC_STREAM_ADVICE};
const yerror::ErrorDef errNeedInitMethod{RPC_ERR("errNeedInitMethod"),
                                         "{1:}{2:}Call arg {3} is invalid streaming call: it must "
                                         "have an Init method." RPC_STREAM_ADVICE};
const yerror::ErrorDef errNeedNeedSigFunc{
    RPC_ERR("errNeedNeedSigFunc"),
    "{1:}{2:}Call arg {3} is invalid streaming call: its Init method must take only the stream "
    "server call and return nothing." RPC_STREAM_ADVICE};
const yerror::ErrorDef errNeedStreamMethod{
    RPC_ERR("errNeedStreamMethod"),
    "{1:}{2:}Call arg {3} is invalid streaming call: it must have at least one of the RecvStream "
    "and SendStream methods." RPC_STREAM_ADVICE};
const yerror::ErrorDef errInvalidInStream{RPC_ERR("errInvalidInStream"),
                                          "{1:}{2:}Invalid in-stream type{:_}"};
const yerror::ErrorDef errInvalidOutStream{RPC_ERR("errInvalidOutStream"),
                                           "{1:}{2:}Invalid out-stream type{:_}"};
const yerror::ErrorDef errNeedRecvStreamSignature{
    RPC_ERR("errNeedRecvStreamSignature"),
    "{1:}{2:}Call arg {3} is invalid streaming call: its RecvStream method must return a receiver "
    "with Advance() bool, Value() and Err() error." RPC_STREAM_ADVICE};
const yerror::ErrorDef errNeedSendStreamSignature{
    RPC_ERR("errNeedSendStreamSignature"),
    "{1:}{2:}Call arg {3} is invalid streaming call: its SendStream method must return a sender "
    "with Send(item) error." RPC_STREAM_ADVICE};
const yerror::ErrorDef errInvalidInArg{RPC_ERR("errInvalidInArg"),
                                       "{1:}{2:}Invalid in-arg {3} type{:_}"};
const yerror::ErrorDef errInvalidOutArg{RPC_ERR("errInvalidOutArg"),
                                        "{1:}{2:}Invalid out-arg {3} type{:_}"};
const yerror::ErrorDef errDifferentTags{RPC_ERR("errDifferentTags"),
                                        "{1:}{2:}different tags {3} and {4}{:_}"};
const yerror::ErrorDef errUnknown{RPC_ERR("errUnknown"), "{1:}{2:}method {3}{:_}"};

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    yerror::Init();
    naming::Init();
    ydlroot::signature::Init();
    naming::RegisterGlobReplies();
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
  });
}

}  // namespace y42::rpc
