// One side of rpc_bench: the three calls it times, each checked, on a
// client connected to its own server. Any failure stops the program.
#ifndef BENCH_RPC_BENCH_SIDE_H_
#define BENCH_RPC_BENCH_SIDE_H_

#include <memory>
#include <string>

class rpcSide {
 public:
  virtual ~rpcSide() = default;
  // A call without arguments or results.
  virtual void Null() = 0;
  // A call whose one result is its one argument.
  virtual void Echo(const std::string& data) = 0;
  // A call whose server sends n items of size bytes.
  virtual void Download(int n, int size) = 0;
};

// gRPC's side (rpc_bench_grpc.cc), with TLS on a certificate made for the run.
std::unique_ptr<rpcSide> NewGrpcSide();
std::string GrpcVersion();

[[noreturn]] void die(const std::string& what);

#endif  // BENCH_RPC_BENCH_SIDE_H_
