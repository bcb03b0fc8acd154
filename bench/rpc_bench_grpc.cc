// The gRPC side of rpc_bench: a synchronous server with TLS on 127.0.0.1:0
// and a client over one channel. Apart from rpc_bench.cc because gRPC's
// headers define thread-annotation macros under the names ours use.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rpc_bench_side.h"
#include "rpc_compare.grpc.pb.h"
#include "temp_dir.h"

// Runs the gRPC half of the comparison: a server and its client in one process, joined by TLS over
// loopback TCP. NewGrpcSide builds an object whose constructor makes a throwaway certificate,
// starts the server with it and opens a channel that trusts it as root; the destructor lets go of
// the client before it shuts the server down. The client calls check their status, and sizes or
// counts where data comes back, and end the whole process through die, which rpc_bench.cc calls
// too.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rpc_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {

// Runs openssl with a fixed argument list (no shell); false when it fails.
bool runOpenssl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which must stay unchanged until the spawn below has
  // returned.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Its progress lines would only clutter the figures.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns its error number directly; on failure there is no child to wait for.
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A self-signed certificate for "localhost" and 127.0.0.1 with its key, made
// for this run only.
std::pair<std::string, std::string> testCertificate() {
  std::filesystem::path dir = MakeTempDir("rpc_bench");
  std::filesystem::path key = dir / "key.pem", cert = dir / "cert.pem";
  bool ok = runOpenssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key.string(), "-out", cert.string()});
  // A file that openssl did not write reads as an empty string, which the check below catches.
  std::pair<std::string, std::string> out{readFile(cert), readFile(key)};
  // Removed before the check, because die exits without coming back and would leave the key on
  // disk.
  std::filesystem::remove_all(dir);
  if (!ok || out.first.empty() || out.second.empty()) die("openssl could not make a certificate");
  return out;
}

class grpcService final : public rpcbench::Bench::Service {
  grpc::Status Null(grpc::ServerContext*, const rpcbench::Empty*, rpcbench::Empty*) override {
    return grpc::Status::OK;
  }
  grpc::Status Echo(grpc::ServerContext*, const rpcbench::Blob* in, rpcbench::Blob* out) override {
    out->set_data(in->data());
    return grpc::Status::OK;
  }
  grpc::Status Download(grpc::ServerContext*, const rpcbench::DownloadRequest* req,
                        grpc::ServerWriter<rpcbench::Blob>* w) override {
    rpcbench::Blob item;
    // Built once and sent n times, so filling the payload is not paid again for each message.
    item.set_data(std::string(static_cast<size_t>(req->size()), 'x'));
    for (int64_t i = 0; i < req->n(); ++i) {
      if (!w->Write(item)) return grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
    }
    return grpc::Status::OK;
  }
};

class theirs final : public rpcSide {
 public:
  theirs() {
    auto [cert, key] = testCertificate();
    grpc::SslServerCredentialsOptions sopts;
    // The private key comes first in this pair, while testCertificate returns the certificate
    // first.
    sopts.pem_key_cert_pairs.push_back({key, cert});
    int port = 0;
    grpc::ServerBuilder b;
    // Port 0 lets the kernel choose; BuildAndStart stores the chosen number in port, so it can be
    // read only after that call.
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(sopts), &port);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    if (!server_ || port == 0) die("the gRPC server did not start");
    grpc::SslCredentialsOptions copts;
    // The certificate is self-signed, so it serves as its own root.
    copts.pem_root_certs = cert;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                         grpc::SslCredentials(copts), args);
    stub_ = rpcbench::Bench::NewStub(channel_);
  }
  ~theirs() override {
    stub_.reset();
    channel_.reset();
    server_->Shutdown();
  }

  void Null() override {
    // A ClientContext is good for one call only, hence a new one each time.
    grpc::ClientContext c;
    rpcbench::Empty in, out;
    grpc::Status s = stub_->Null(&c, in, &out);
    if (!s.ok()) die("gRPC Null: " + s.error_message());
  }
  void Echo(const std::string& data) override {
    grpc::ClientContext c;
    rpcbench::Blob in, out;
    in.set_data(data);
    grpc::Status s = stub_->Echo(&c, in, &out);
    if (!s.ok()) die("gRPC Echo: " + s.error_message());
    if (out.data().size() != data.size()) die("gRPC Echo: wrong size");
  }
  void Download(int n, int size) override {
    grpc::ClientContext c;
    rpcbench::DownloadRequest req;
    req.set_n(n);
    req.set_size(size);
    std::unique_ptr<grpc::ClientReader<rpcbench::Blob>> r = stub_->Download(&c, req);
    rpcbench::Blob item;
    int got = 0;
    // Read returns false both at the normal end and on a broken stream; Finish tells which it was.
    while (r->Read(&item)) {
      if (item.data().size() != static_cast<size_t>(size)) die("short item");
      ++got;
    }
    grpc::Status s = r->Finish();
    if (!s.ok()) die("gRPC Download: " + s.error_message());
    if (got != n) die("gRPC Download: wrong count");
  }

 private:
  // Declared before server_, so destroyed after it: the server holds a bare pointer to the
  // service.
  grpcService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rpcbench::Bench::Stub> stub_;
};

}  // namespace

std::unique_ptr<rpcSide> NewGrpcSide() { return std::make_unique<theirs>(); }

std::string GrpcVersion() { return grpc::Version(); }
