// Fuzzes the reading of framed messages: a peer's bytes, delivered in
// pieces whose sizes the first input byte sets, read message by message to
// the end. Every message read must fit in what was delivered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "x/ref/runtime/protocols/lib/framer/framer.h"

namespace framer = ::x::ref::runtime::protocols::lib::framer;

namespace {

class Pieces : public framer::ReadWriteCloser {
 public:
  Pieces(std::string in, size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  y42::flow::IOResult Read(std::span<char> buf) override {
    if (pos_ == in_.size()) return {0, base::EndOfStream()};
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, base::Error()};
  }
  y42::flow::IOResult Write(std::string_view d) override { return {d.size(), base::Error()}; }
  base::Error Close() override { return base::Error(); }

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 16 + 1;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::shared_ptr<framer::Framer> f = framer::New(std::make_shared<Pieces>(in, chunk));
  size_t total = 0;
  for (;;) {
    base::Result<std::string> m = f->ReadMsg();
    if (!m.ok()) break;
    total += m->size() + 3;
    if (total > in.size()) std::abort();
  }
  return 0;
}
