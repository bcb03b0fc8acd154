// The description records of RPC interfaces: what an interface declared with
// YRPC_INTERFACE (interface.h) says about itself, and what a served object's
// Describe__ returns. The RPC layer takes every method's tags from them and
// builds the interface signatures that the reserved signature methods report.
//
//   const rpc::InterfaceDesc& d = tidestore::RowDesc();
//   d.Methods[0].Name;      // "Exists"
//   d.Methods[0].Tags[0];   // the access tag "Read", a typed value
//
// Tables made by the interface form are constant once built and shared by
// every copy (a copy of a record copies its lists; no one changes them).
#ifndef Y42_RPC_DESC_H_
#define Y42_RPC_DESC_H_

#include <string>
#include <vector>

#include "y42/ydl/value.h"

namespace y42::rpc {

// One argument, result or stream.
struct ArgDesc {
  std::string Name;
  std::string Doc;
  friend bool operator==(const ArgDesc&, const ArgDesc&) = default;
};

// One embedded interface.
struct EmbedDesc {
  std::string Name;
  std::string PkgPath;
  std::string Doc;
  friend bool operator==(const EmbedDesc&, const EmbedDesc&) = default;
};

struct MethodDesc {
  std::string Name;
  std::string Doc;
  std::vector<ArgDesc> InArgs;   // positional, without the context and the call
  std::vector<ArgDesc> OutArgs;  // results before the final error
  ArgDesc InStream;
  ArgDesc OutStream;
  std::vector<ydl::Value> Tags;  // such as the access tag
};

struct InterfaceDesc {
  std::string Name;
  std::string PkgPath;  // the module path
  std::string Doc;
  std::vector<EmbedDesc> Embeds;
  std::vector<MethodDesc> Methods;  // in declaration order; embedded ones not repeated
};

}  // namespace y42::rpc

#endif  // Y42_RPC_DESC_H_
