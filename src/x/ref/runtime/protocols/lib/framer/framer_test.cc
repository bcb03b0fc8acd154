/*
 * Runs a framer over in-memory streams in place of sockets and checks both directions of the
 * framing. The read tests build framed bytes, by hand or with write3ByteUint, let MemStream hand
 * them out in pieces of a chosen size, and compare the messages and the error that ends them. The
 * write tests look at the bytes collected in out. The streams also count calls and note the
 * largest buffer offered to a read, which shows costs that the results alone hide: writes per
 * message, reads per batch, and memory held before a body has arrived.
 */
#include "x/ref/runtime/protocols/lib/framer/framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace x::ref::runtime::protocols::lib::framer {
namespace {

using namespace std::string_literals;

// An in-memory stream: reads hand out `in` at most `chunk` bytes at a time,
// then the end; writes append to `out`, or fail after `write_limit` bytes.
class MemStream : public ReadWriteCloser {
 public:
  // The default chunk is larger than the inputs built in these tests, so unless a test asks for
  // pieces, a read is bounded only by the caller's buffer and what is left.
  explicit MemStream(std::string in = "", size_t chunk = 1 << 30)
      : in_(std::move(in)), chunk_(chunk) {}
  flow::IOResult Read(std::span<char> buf) override {
    ++reads;
    // Records the room offered, not the bytes returned: that is the memory the framer has
    // committed before knowing whether the stream can fill it.
    largest_read = std::max(largest_read, buf.size());
    if (pos_ == in_.size()) return {0, base::EndOfStream()};
    // At least 1 for a non-empty buf and a non-zero chunk, since the end was handled above; this
    // keeps the stream's promise that a read without an error makes progress.
    size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    // With end_with_last, the last bytes come with the end of the stream.
    if (end_with_last && pos_ == in_.size()) return {n, base::EndOfStream()};
    return {n, base::Error()};
  }
  flow::IOResult Write(std::string_view data) override {
    ++writes;
    // The limit covers the whole of out, not one call. With a limit of 5, a 9-byte write on an
    // empty out stores 5 bytes and returns 5 with the error. The subtraction below relies on the
    // limit not being lowered under what out already holds.
    if (out.size() + data.size() > write_limit) {
      size_t n = write_limit - out.size();
      out.append(data.substr(0, n));
      return {n, base::NewError("broken pipe")};
    }
    out.append(data);
    return {data.size(), base::Error()};
  }
  base::Error Close() override { return base::Error(); }

  std::string out;
  int writes = 0;
  int reads = 0;
  bool end_with_last = false;
  size_t write_limit = SIZE_MAX;
  size_t largest_read = 0;  // the largest buffer a read was given

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Reads msgs in order, then expects the read after them to fail with end.
void ExpectMessages(Framer& f, const std::vector<std::string>& msgs, const base::Error& end,
                    const char* name) {
  for (const std::string& want : msgs) {
    base::Result<std::string> m = f.ReadMsg();
    // ASSERT only leaves this helper; the calling test runs on after it. It stops here because
    // dereferencing a failed result below would make no sense.
    ASSERT_TRUE(m.ok()) << name << ": " << m.error().ToString();
    EXPECT_EQ(*m, want) << name;
  }
  base::Result<std::string> last = f.ReadMsg();
  ASSERT_FALSE(last.ok()) << name;
  EXPECT_EQ(last.error(), end) << name << ": " << last.error().ToString();
}

TEST(FramerTest, HeaderIsTheComplementOfTheLength) {
  struct Case {
    size_t n;
    std::string header;  // empty: refused
  };
  // Worked case: 65536 is 0x010000, and 0xFFFFFF minus that is 0xFEFFFF. The s suffix matters for
  // the zero bytes: as a plain C string, the header of the largest message would end at its first
  // byte and look like the empty one that marks a refusal.
  const Case cases[] = {
      {0, "\xff\xff\xff"s},     {1, "\xff\xff\xfe"s},        {3, "\xff\xff\xfc"s},
      {65536, "\xfe\xff\xff"s}, {0xFFFFFF, "\x00\x00\x00"s}, {0x1000000, ""},
  };
  for (const Case& c : cases) {
    // Starts out non-zero so that the 00 00 00 header of the largest length passes only if the
    // function really stored it.
    char dst[3] = {1, 2, 3};
    base::Error err = write3ByteUint(dst, c.n);
    if (c.header.empty()) {
      EXPECT_EQ(yerror::IDOf(err), "yx/x/ref/runtime/protocols/lib/framer.LargerThan3ByteUInt");
      continue;
    }
    EXPECT_TRUE(err.ok()) << c.n;
    EXPECT_EQ(std::string(dst, 3), c.header) << c.n;
  }
}

TEST(FramerTest, WritesOneFramedMessagePerCall) {
  auto s = std::make_shared<MemStream>();
  std::shared_ptr<Framer> f = New(s);
  std::string_view parts[] = {"a", "bc"};
  flow::IOResult w = f->WriteMsg(parts);
  EXPECT_TRUE(w.err.ok());
  EXPECT_EQ(w.n, 3u);
  EXPECT_EQ(s->out,
            "\xff\xff\xfc"
            "abc"s);
  // MemStream has no gather write, so the header and both parts must have been joined in the
  // framer's buffer first.
  EXPECT_EQ(s->writes, 1);

  s->out.clear();
  // No parts at all is still a message: its header goes out, and the count is 0 because it leaves
  // the header out.
  w = f->WriteMsg({});
  EXPECT_EQ(w.n, 0u);
  std::string_view empties[] = {"", ""};
  EXPECT_EQ(f->WriteMsg(empties).n, 0u);
  EXPECT_EQ(s->out, "\xff\xff\xff\xff\xff\xff"s);

  // The buffer grows to the largest framed message and stays.
  std::string big(1000, 'x'), small(10, 'y');
  std::string_view b[] = {big};
  std::string_view sm[] = {small};
  EXPECT_EQ(f->WriteMsg(b).n, 1000u);
  EXPECT_EQ(f->WriteMsg(sm).n, 10u);
  // 1000 bytes of body plus 3 of header; the 13-byte frame written afterwards must not shrink it.
  EXPECT_EQ(f->BufferSize(), 1003u);
}

TEST(FramerTest, LargestMessageAndOneByteMore) {
  auto s = std::make_shared<MemStream>();
  std::shared_ptr<Framer> f = New(s);
  std::string max(kMaxMessage, 'm');
  std::string_view one[] = {max};
  flow::IOResult w = f->WriteMsg(one);
  ASSERT_TRUE(w.err.ok());
  EXPECT_EQ(w.n, kMaxMessage);
  EXPECT_EQ(s->out.substr(0, 3), "\x00\x00\x00"s);
  EXPECT_EQ(s->out.size(), kMaxMessage + 3);

  s->out.clear();
  // The limit applies to the sum of the parts: either part alone would fit, together they are one
  // byte over.
  std::string_view over[] = {max, "!"};
  w = f->WriteMsg(over);
  EXPECT_EQ(yerror::IDOf(w.err), ErrLargerThan3ByteUInt.ID);
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(s->out, "");
  // Still usable.
  std::string_view ok[] = {"ok"};
  EXPECT_EQ(f->WriteMsg(ok).n, 2u);
  EXPECT_EQ(s->out,
            "\xff\xff\xfd"
            "ok"s);
}

TEST(FramerTest, AFailedWriteReportsWhatWentOut) {
  auto s = std::make_shared<MemStream>();
  // The frame is 3 + 6 = 9 bytes. Five go out before the failure, three of them header, so the
  // caller is told that 2 bytes of its message were sent.
  s->write_limit = 5;
  std::shared_ptr<Framer> f = New(s);
  std::string_view parts[] = {"abcdef"};
  flow::IOResult w = f->WriteMsg(parts);
  EXPECT_EQ(w.err.ToString(), "broken pipe");
  EXPECT_EQ(w.n, 2u);
}

TEST(FramerTest, Reads) {
  const std::string two =
      "\xff\xff\xfc"
      "abc"
      "\xff\xff\xff"s;
  struct Case {
    const char* name;
    std::string in;
    size_t chunk;
    std::vector<std::string> msgs;  // read in order before the final error
    base::Error end;
  };
  // The two kinds of end differ by whether the piece being read had begun. One byte short of a
  // header, or two bytes of a three-byte body, is an unexpected end; a stream that stops right
  // after a complete header, with no byte of the body, is expected to give the plain end.
  const Case cases[] = {
      {"whole", two, 1 << 20, {"abc", ""}, base::EndOfStream()},
      {"a byte at a time", two, 1, {"abc", ""}, base::EndOfStream()},
      {"ends inside a header", "\xff\xff"s, 1, {}, base::UnexpectedEndOfStream()},
      {"ends before a body", "\xff\xff\xfe"s, 1, {}, base::EndOfStream()},
      {"ends inside a body",
       "\xff\xff\xfc"
       "ab"s,
       1,
       {},
       base::UnexpectedEndOfStream()},
      {"nothing", "", 1, {}, base::EndOfStream()},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Framer> f = New(std::make_shared<MemStream>(c.in, c.chunk));
    ExpectMessages(*f, c.msgs, c.end, c.name);
  }
  // A 65,536-byte message in 3-byte pieces.
  std::string body(65536, 'z');
  // The first piece is exactly the header, so the body has to be put together from more than
  // 21,000 short reads.
  std::shared_ptr<Framer> f = New(std::make_shared<MemStream>("\xfe\xff\xff"s + body, 3));
  base::Result<std::string> m = f->ReadMsg();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, body);
}

TEST(FramerTest, ReadsThroughABuffer) {
  auto framed = [](const std::string& body) {
    char h[3];
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void and this lambda
    // returns a string.
    EXPECT_TRUE(write3ByteUint(h, body.size()).ok());
    return std::string(h, 3) + body;
  };
  const std::string big(20000, 'b');  // larger than the read buffer
  struct Case {
    const char* name;
    std::vector<std::string> msgs;
    size_t chunk;
    bool end_with_last;
    int reads;  // stream reads for every message and the end; 0: not checked
  };
  // The first case is 16 bytes in three frames: one read fetches them together and a second finds
  // the end. In the next case the end arrives along with the bytes, so the framer has to deliver
  // both messages first and then report the error it kept, without asking the stream again. The
  // other counts depend on the buffer's size and are left open.
  const Case cases[] = {
      {"small ones in one read", {"abc", "", "defg"}, 1 << 20, false, 2},
      {"the end comes with the last bytes", {"abc", "de"}, 1 << 20, true, 1},
      {"a big one between small ones", {"abc", big, "x"}, 1 << 20, false, 0},
      {"a big one in pieces", {big, "tail"}, 7000, false, 0},
      {"a byte at a time", {"abc", big.substr(0, 300)}, 1, false, 0},
  };
  for (const Case& c : cases) {
    std::string in;
    for (const std::string& m : c.msgs) in += framed(m);
    auto s = std::make_shared<MemStream>(in, c.chunk);
    s->end_with_last = c.end_with_last;
    std::shared_ptr<Framer> f = New(s);
    ExpectMessages(*f, c.msgs, base::EndOfStream(), c.name);
    if (c.reads != 0) {
      EXPECT_EQ(s->reads, c.reads) << c.name;
    }
  }

  // Unframed reads take the bytes already buffered first.
  auto s = std::make_shared<MemStream>(framed("abc") + "rest");
  std::shared_ptr<Framer> f = New(s);
  ASSERT_EQ(*f->ReadMsg(), "abc");
  char buf[16];
  flow::IOResult r = f->Read(buf);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(std::string(buf, r.n), "rest");
  EXPECT_EQ(f->Read(buf).err, base::EndOfStream());
}

TEST(FramerTest, ABodyIsHeldOnlyAsItArrives) {
  // The largest header and a few bytes, then the stream ends: the reader
  // was never handed a buffer sized for the announced 16 MiB.
  const std::string few(1000, 'f');
  // The 1003 bytes come in one read or in pieces of 100; neither way may make the framer allocate
  // for the announced length.
  for (size_t chunk : {size_t{1} << 20, size_t{100}}) {
    auto s = std::make_shared<MemStream>("\x00\x00\x00"s + few, chunk);
    std::shared_ptr<Framer> f = New(s);
    base::Result<std::string> m = f->ReadMsg();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), base::UnexpectedEndOfStream());
    EXPECT_LE(s->largest_read, size_t{64} << 10) << chunk;
  }
  // A whole large message still arrives intact, its buffer grown on the way.
  std::string body(3 << 20, 'q');
  // Marks a byte every 4099 so that a block lost, repeated or misplaced while the buffer grows
  // shows up in the comparison. The marks differ from their neighbours: offset 4099 holds 3,
  // offset 8198 holds 6.
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>(i);
  char h[3];
  ASSERT_TRUE(write3ByteUint(h, body.size()).ok());
  auto s = std::make_shared<MemStream>(std::string(h, 3) + body + "\xff\xff\xff"s, 70000);
  std::shared_ptr<Framer> f = New(s);
  ExpectMessages(*f, {body, ""}, base::EndOfStream(), "grown");
  // Below the 3 MiB body, so a framer that offered the stream room for the whole body at once
  // would fail here.
  EXPECT_LE(s->largest_read, size_t{2} << 20);
}

// A MemStream that also gathers: each WriteV is counted and appended.
class GatherStream : public MemStream, public GatherWriter {
 public:
  using MemStream::MemStream;
  // Goes through Write part by part, so write_limit applies across the parts and the count
  // includes those sent before the failing one. It also raises writes, which is why tests look at
  // gathers instead.
  flow::IOResult WriteV(std::span<const std::string_view> parts) override {
    ++gathers;
    size_t n = 0;
    for (std::string_view p : parts) {
      flow::IOResult w = Write(p);
      n += w.n;
      if (w.err) return {n, w.err};
    }
    return {n, base::Error()};
  }
  int gathers = 0;
};

TEST(FramerTest, AGatheringStreamGetsTheSameBytesInOneWrite) {
  std::string big(70000, 'g');
  const std::vector<std::vector<std::string_view>> msgs = {
      {"abc"},
      {},
      {"", ""},
      {"ab", "", "cde"},
      {big, "tail"},
      // More parts than are gathered at once: through the buffer instead.
      std::vector<std::string_view>(20, "p")};
  auto plain = std::make_shared<MemStream>();
  auto gather = std::make_shared<GatherStream>();
  std::shared_ptr<Framer> fp = New(plain), fg = New(gather);
  for (const std::vector<std::string_view>& m : msgs) {
    flow::IOResult wp = fp->WriteMsg(m), wg = fg->WriteMsg(m);
    EXPECT_TRUE(wg.err.ok());
    EXPECT_EQ(wg.n, wp.n);
  }
  EXPECT_EQ(gather->out, plain->out);
  // Six messages, less the one of 20 parts. The messages without any bytes count too, as their
  // headers are gathered.
  EXPECT_EQ(gather->gathers, 5);
  // Only the message of many parts went through the write buffer.
  EXPECT_EQ(fg->BufferSize(), 23u);

  // A failed gather reports what of the body went out.
  auto failing = std::make_shared<GatherStream>();
  failing->write_limit = 5;
  std::string_view parts[] = {"abcdef"};
  flow::IOResult w = New(failing)->WriteMsg(parts);
  EXPECT_EQ(w.err.ToString(), "broken pipe");
  EXPECT_EQ(w.n, 2u);
}

TEST(FramerTest, ALongMessageIsReadIntoTheSpare) {
  auto framed = [](const std::string& body) {
    char h[3];
    EXPECT_TRUE(write3ByteUint(h, body.size()).ok());
    return std::string(h, 3) + body;
  };
  std::string longer(Framer::kSpareMin + 5000, 'L');
  for (size_t i = 0; i < longer.size(); i += 97) longer[i] = static_cast<char>(i);
  const std::string shortest(Framer::kSpareMin, 'S');
  struct Case {
    const char* name;
    std::string body;
    std::string spare;  // its size and bytes; capacity at least its size
    size_t reserve;     // more capacity for the spare
    bool taken;         // the message is read into the spare's storage
  };
  // Two conditions decide taken: the body has at least kSpareMin bytes, and the spare's capacity
  // can hold it. The size and old contents of the spare must not matter, hence the stale bytes
  // both longer and shorter than the message.
  const Case cases[] = {
      {"a short message leaves it", "abc", std::string(100, 'x'), 1 << 17, false},
      {"one byte short of taking it", shortest.substr(1), "", 1 << 17, false},
      {"the shortest it takes", shortest, "", 1 << 17, true},
      {"stale bytes beyond the message", longer, std::string(1 << 17, 'x'), 0, true},
      {"stale bytes within the message", longer, std::string(1000, 'x'), 1 << 17, true},
      {"too small to hold it", longer, std::string(1000, 'x'), 2000, false},
      {"no spare at all", longer, "", 0, false},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1} << 20, size_t{3000}}) {
      std::shared_ptr<Framer> f =
          New(std::make_shared<MemStream>(framed(c.body) + "\xff\xff\xff"s, chunk));
      std::string spare = c.spare;
      spare.reserve(c.reserve);
      // Taken after reserve, which may move the storage. If the message later has this address, it
      // was read into the spare's own allocation and not copied out of it.
      const char* storage = spare.data();
      const std::string before = spare;
      base::Result<std::string> m = f->ReadMsgInto(&spare);
      ASSERT_TRUE(m.ok()) << c.name;
      EXPECT_EQ(*m, c.body) << c.name;
      if (c.body.size() < Framer::kSpareMin) {
        EXPECT_EQ(spare, before) << c.name << ": a short message leaves the spare alone";
      } else {
        // Holds for a spare that was too small as well: after a long message the caller gets it
        // back empty in either case.
        EXPECT_TRUE(spare.empty()) << c.name;
      }
      EXPECT_EQ(m->data() == storage, c.taken) << c.name << " " << chunk;
      // What follows is read as ever.
      ExpectMessages(*f, {""}, base::EndOfStream(), c.name);
    }
  }

  // A spare is no licence to hold more than its storage before the bytes
  // arrive: an announced 16 MiB that ends early grows only as before.
  const std::string few(1000, 'f');
  auto s = std::make_shared<MemStream>("\x00\x00\x00"s + few, 100);
  std::string spare;
  // 128 KiB of capacity against an announced 16,777,215 bytes: the framer may offer the stream
  // what the spare already has, but no more on the strength of the header.
  spare.reserve(1 << 17);
  base::Result<std::string> m = New(s)->ReadMsgInto(&spare);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), base::UnexpectedEndOfStream());
  EXPECT_LE(s->largest_read, size_t{1} << 17);
}

TEST(FramerTest, TheReadLimitRefusesLongerMessagesBeforeTheirBody) {
  struct Case {
    size_t limit;
    size_t n;
    bool ok;
  };
  // The limit is inclusive: with 100, a message of 100 bytes passes and one of 101 does not.
  const Case cases[] = {
      {100, 100, true}, {100, 101, false}, {100, 0, true}, {0, 1, false}, {100, kMaxMessage, false},
  };
  for (const Case& c : cases) {
    char h[3];
    ASSERT_TRUE(write3ByteUint(h, c.n).ok());
    // At most 200 bytes of body are supplied. Accepted cases need no more than 100, and a refused
    // one must fail on its header, so the 16 MiB case needs no 16 MiB of input.
    auto s = std::make_shared<MemStream>(std::string(h, 3) +
                                         std::string(std::min(c.n, size_t{200}), 'l'));
    std::shared_ptr<Framer> f = New(s);
    f->SetReadLimit(c.limit);
    base::Result<std::string> m = f->ReadMsg();
    EXPECT_EQ(m.ok(), c.ok) << c.limit << " " << c.n;
    if (c.ok) {
      EXPECT_EQ(m->size(), c.n);
    } else {
      EXPECT_EQ(yerror::IDOf(m.error()), "yx/x/ref/runtime/protocols/lib/framer.MessageTooLarge")
          << m.error().ToString();
    }
  }
  // Lifted, the same message passes.
  std::string body(5000, 'x');
  char h[3];
  ASSERT_TRUE(write3ByteUint(h, body.size()).ok());
  std::shared_ptr<Framer> f = New(std::make_shared<MemStream>(std::string(h, 3) + body));
  // 4096 alone would refuse the 5000 bytes. The second call replaces it, and SIZE_MAX is cut down
  // to kMaxMessage.
  f->SetReadLimit(4096);
  f->SetReadLimit(SIZE_MAX);
  EXPECT_EQ(f->ReadMsg().value(), body);
}

}  // namespace
}  // namespace x::ref::runtime::protocols::lib::framer
