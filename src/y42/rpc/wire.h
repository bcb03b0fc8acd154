// The two header records of a call flow. The client writes a Request before
// its arguments, before each item it streams (all fields zero) and to end
// its stream (only EndStreamArgs); the server writes a Response before each
// item it streams (all fields zero) and a final one (EndStreamResults, the
// call's Error, NumPosResults, TraceResponse) before its results.
//
//   rpc::Request req;
//   req.Suffix = "a/b";
//   req.Method = "Get";
//   req.NumPosArgs = 1;
//   if (base::Error err = enc.Encode(req)) ...     // then the argument
//
// A field at its zero value is not written, so an all-zero header is a
// record with no fields; a reader skips the fields it does not know. Deadline
// travels as the time remaining (a deadline at or before the present still
// travels, as at least 1 ns: only the zero time means none), and
// GrantedBlessings as their certificate chains, which a read verifies: bad
// blessings fail the read.
//
// Plain values; registered by rpc::Init().
#ifndef Y42_RPC_WIRE_H_
#define Y42_RPC_WIRE_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "y42/security/blessings.h"
#include "y42/ydl/record.h"
#include "y42/ydlroot/time/time_types.h"
#include "y42/ytrace/ytrace.h"

namespace y42::rpc {

struct Request {
  std::string Suffix;  // the object name suffix the call is addressed to
  std::string Method;  // "__" in front names a reserved method
  uint64_t NumPosArgs = 0;
  bool EndStreamArgs = false;            // only in the header that ends the client's stream
  ydlroot::time::Deadline Deadline;      // the zero time: none
  security::Blessings GrantedBlessings;  // for this call; none without a public key
  ytrace::Request TraceRequest;
  std::string Language;

  YDL_RECORD(Request, "yx/y42/rpc.Request", Suffix, Method, NumPosArgs, EndStreamArgs, Deadline,
             GrantedBlessings, TraceRequest, Language)
};

struct Response {
  base::Error Error;              // the call's error; none on success
  bool EndStreamResults = false;  // true in the final header
  uint64_t NumPosResults = 0;     // results that follow the final header
  ytrace::Response TraceResponse;
  bool AckBlessings = false;  // never set by this program's server, never read by its client

  YDL_RECORD(Response, "yx/y42/rpc.Response", Error, EndStreamResults, NumPosResults, TraceResponse,
             AckBlessings)
};

}  // namespace y42::rpc

#endif  // Y42_RPC_WIRE_H_
