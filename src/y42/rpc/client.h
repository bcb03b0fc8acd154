// The RPC client as the layers below RPC call it: one method on a named
// object, with positional arguments and results in their encoded form.
//
//   std::vector<yom::RawBytes> results;
//   base::Error err = client->Call(ctx, location, "Discharge",
//                                  {yom::RawBytesOf(caveat), yom::RawBytesOf(impetus)}, &results);
//
// Only this interface exists so far; the client itself comes with the RPC
// layer, and tests give their own.
#ifndef Y42_RPC_CLIENT_H_
#define Y42_RPC_CLIENT_H_

#include <string_view>
#include <vector>

#include "base/error.h"
#include "y42/context/context.h"
#include "y42/yom/raw_bytes.h"

namespace y42::rpc {

class Client {
 public:
  virtual ~Client() = default;
  // Calls method on the object called name and fills results with what it
  // returned; fails when the object cannot be reached, ctx ends or the
  // server returns an error. Safe to call from many threads at once.
  virtual base::Error Call(const context::Ptr& ctx, std::string_view name, std::string_view method,
                           const std::vector<yom::RawBytes>& args,
                           std::vector<yom::RawBytes>* results) = 0;
};

}  // namespace y42::rpc

#endif  // Y42_RPC_CLIENT_H_
