// The errors of the reflection invoker, all with the action NoRetry and
// formats that begin with the component and operation parameters. They are
// made without a context, except the unknown-method error of Invoke and
// MethodSignature.
#ifndef Y42_RPC_ERRORS_H_
#define Y42_RPC_ERRORS_H_

#include "y42/yerror/yerror.h"

namespace y42::rpc {

extern const yerror::ErrorDef errReflectInvokerNil;
extern const yerror::ErrorDef errNoCompatibleMethods;  // type; method errors or text
extern const yerror::ErrorDef errTagError;             // type; cause
extern const yerror::ErrorDef errAbortedDetail;        // type name; method name; cause
extern const yerror::ErrorDef errReservedMethod;
extern const yerror::ErrorDef errMethodNotExported;
extern const yerror::ErrorDef errNonRPCMethod;
extern const yerror::ErrorDef errInStreamServerCall;  // registered only
extern const yerror::ErrorDef errNoFinalErrorOutArg;
extern const yerror::ErrorDef errBadDescribe;
extern const yerror::ErrorDef errBadGlobber;
extern const yerror::ErrorDef errBadGlob;
extern const yerror::ErrorDef errBadGlobChildren;
extern const yerror::ErrorDef errNeedStreamingCall;        // call type
extern const yerror::ErrorDef errNeedInitMethod;           // call type
extern const yerror::ErrorDef errNeedNeedSigFunc;          // call type
extern const yerror::ErrorDef errNeedStreamMethod;         // call type
extern const yerror::ErrorDef errInvalidInStream;          // cause
extern const yerror::ErrorDef errInvalidOutStream;         // cause
extern const yerror::ErrorDef errNeedRecvStreamSignature;  // call type
extern const yerror::ErrorDef errNeedSendStreamSignature;  // call type
extern const yerror::ErrorDef errInvalidInArg;             // position; cause
extern const yerror::ErrorDef errInvalidOutArg;            // index; cause
extern const yerror::ErrorDef errDifferentTags;            // first tags; other tags
extern const yerror::ErrorDef errUnknown;                  // method name; cause

// Registers the errors above (after the standard ones) and the signature
// records; idempotent and thread-safe.
void Init();

}  // namespace y42::rpc

#endif  // Y42_RPC_ERRORS_H_
