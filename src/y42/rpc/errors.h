// The errors of the reflection invoker, all with the action NoRetry and
// formats that begin with the component and operation parameters. They are
// made without a context, except the unknown-method error of Invoke and
// MethodSignature.
#ifndef Y42_RPC_ERRORS_H_
#define Y42_RPC_ERRORS_H_

#include <vector>

#include "y42/ydl/value.h"
#include "y42/yerror/yerror.h"

namespace y42::rpc {

extern const yerror::ErrorDef<> errReflectInvokerNil;
extern const yerror::ErrorDef<std::string, base::Any>
    errNoCompatibleMethods;                                           // type; method errors or text
extern const yerror::ErrorDef<std::string, base::Error> errTagError;  // type; cause
extern const yerror::ErrorDef<std::string, std::string, base::Error>
    errAbortedDetail;  // type name; method name; cause
extern const yerror::ErrorDef<> errReservedMethod;
extern const yerror::ErrorDef<> errMethodNotExported;
extern const yerror::ErrorDef<> errNonRPCMethod;
extern const yerror::ErrorDef<> errInStreamServerCall;  // registered only
extern const yerror::ErrorDef<> errNoFinalErrorOutArg;
extern const yerror::ErrorDef<> errBadDescribe;
extern const yerror::ErrorDef<> errBadGlobber;
extern const yerror::ErrorDef<> errBadGlob;
extern const yerror::ErrorDef<> errBadGlobChildren;
extern const yerror::ErrorDef<std::string> errNeedStreamingCall;        // call type
extern const yerror::ErrorDef<std::string> errNeedInitMethod;           // call type
extern const yerror::ErrorDef<std::string> errNeedNeedSigFunc;          // call type
extern const yerror::ErrorDef<std::string> errNeedStreamMethod;         // call type
extern const yerror::ErrorDef<base::Error> errInvalidInStream;          // cause
extern const yerror::ErrorDef<base::Error> errInvalidOutStream;         // cause
extern const yerror::ErrorDef<std::string> errNeedRecvStreamSignature;  // call type
extern const yerror::ErrorDef<std::string> errNeedSendStreamSignature;  // call type
extern const yerror::ErrorDef<int64_t, base::Error> errInvalidInArg;    // position; cause
extern const yerror::ErrorDef<int64_t, base::Error> errInvalidOutArg;   // index; cause
extern const yerror::ErrorDef<std::vector<ydl::Value>, std::vector<ydl::Value>>
    errDifferentTags;                                                // first tags; other tags
extern const yerror::ErrorDef<std::string, base::Error> errUnknown;  // method name; cause

// Registers the errors above (after the standard ones), the signature
// records and the call flow's headers (wire.h); idempotent and thread-safe.
void Init();

}  // namespace y42::rpc

#endif  // Y42_RPC_ERRORS_H_
