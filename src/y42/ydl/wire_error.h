// The wire form of an error: the record "yx/y42/ydl.WireError" and its retry
// code enum. The schema's error type (ErrorType()) is the optional of the
// record, so no error travels as the absent value.
//
// The error module binds base::Error to this record at its start-up; until
// then errors cannot be written or read (see NativeInfoForError).
#ifndef Y42_YDL_WIRE_ERROR_H_
#define Y42_YDL_WIRE_ERROR_H_

#include <string>
#include <vector>

#include "y42/ydl/record.h"
#include "y42/ydl/value.h"

namespace y42::ydl {

// The retry action of an error: NoRetry 0, RetryConnection 1, RetryRefetch 2,
// RetryBackoff 3; -1 after a failed Set ("unknown label %q in
// ydl.WireRetryCode").
YDL_ENUM(WireRetryCode, "yx/y42/ydl.WireRetryCode", NoRetry, RetryConnection, RetryRefetch,
         RetryBackoff);

struct WireError {
  std::string Id;                // the error's identifier
  WireRetryCode RetryCode;       // its retry action
  std::string Msg;               // its text
  std::vector<Value> ParamList;  // its parameters; an entry may be nothing (absent)

  YDL_RECORD(WireError, "yx/y42/ydl.WireError", Id, RetryCode, Msg, ParamList)
};

// Registers both records; idempotent and thread-safe. The error module calls
// it before binding base::Error to the record.
void WireErrorInit();

}  // namespace y42::ydl

#endif  // Y42_YDL_WIRE_ERROR_H_
