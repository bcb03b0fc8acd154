#include "x/ref/runtime/internal/flow/conn/message_pipe.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/go.h"
#include "x/ref/runtime/internal/flow/conn/errors.h"
#include "y42/yerror/yerror.h"

namespace x::ref::runtime::internal::flow::conn {
namespace {

namespace message = ::y42::flow::message;

// One end of an in-memory message stream: what it writes lands in the
// peer's inbox. Single-threaded: a read with nothing queued is the end of
// the stream.
class FakeEnd : public ::y42::flow::MsgReadWriteCloser {
 public:
  std::deque<std::string> inbox;
  FakeEnd* peer = nullptr;
  std::vector<std::string> written;  // every message written, in order

  base::Error Close() override { return {}; }
  base::Result<std::string> ReadMsg() override {
    if (inbox.empty()) return base::EndOfStream();
    std::string m = std::move(inbox.front());
    inbox.pop_front();
    return m;
  }
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override {
    std::string m;
    for (std::string_view p : parts) m.append(p);
    const size_t n = m.size();
    written.push_back(m);
    peer->inbox.push_back(std::move(m));
    return {n, {}};
  }
};

message::Data MakeData(uint64_t id, uint64_t flags, std::vector<std::string_view> parts) {
  message::Data d;
  d.ID = id;
  d.Flags = flags;
  for (std::string_view p : parts) d.Payload.push_back(base::SharedBytes::Borrow(p));
  return d;
}

std::string Encoded(const message::Message& m) {
  std::string b;
  message::Append(m, b);
  return b;
}

class MessagePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    a_->peer = b_.get();
    b_->peer = a_.get();
  }

  // Both pipes switch to the box cipher with crossed keys.
  void Encrypt() {
    const crypto::BoxKeyPair ka = crypto::GenerateBoxKeyPair(), kb = crypto::GenerateBoxKeyPair();
    base::Result<std::string> ba = pa_.setupEncryption(nullptr, ka.Public, ka.Private, kb.Public);
    base::Result<std::string> bb = pb_.setupEncryption(nullptr, kb.Public, kb.Private, ka.Public);
    ASSERT_TRUE(ba.ok() && bb.ok());
    EXPECT_EQ(*ba, *bb);
    EXPECT_EQ(ba->size(), 64u);
  }

  std::shared_ptr<FakeEnd> a_ = std::make_shared<FakeEnd>(), b_ = std::make_shared<FakeEnd>();
  messagePipe pa_{a_}, pb_{b_};
};

TEST_F(MessagePipeTest, UnsealedBeforeTheHandshakeSwitches) {
  message::Setup setup;
  setup.Versions = {10, 14};
  setup.Mtu = 1 << 16;
  ASSERT_TRUE(pa_.writeMsg(nullptr, setup).ok());
  ASSERT_EQ(a_->written.size(), 1u);
  EXPECT_EQ(a_->written[0], Encoded(setup));
  base::Result<message::Message> got = pb_.readMsg(nullptr);
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(*got, message::Message(setup));
}

TEST_F(MessagePipeTest, SealedAfterTheSwitch) {
  Encrypt();
  const std::string big(3 * messagePipe::kInitialWriteBuf + 5, 'z');
  const std::vector<message::Message> msgs = {
      MakeData(10, 0, {"secret"}),
      message::HealthCheckRequest{},
      MakeData(12, message::CloseFlag, {big}),  // larger than the write buffer
      MakeData(10, 0, {"after"}),
  };
  for (const message::Message& m : msgs) {
    ASSERT_TRUE(pa_.writeMsg(nullptr, m).ok());
    const std::string& wire = a_->written.back();
    EXPECT_EQ(wire.size(), Encoded(m).size() + 16);
    EXPECT_EQ(wire.find("secret"), std::string::npos);
    base::Result<message::Message> got = pb_.readMsg(nullptr);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    EXPECT_EQ(*got, m) << message::String(*got);
  }
  // The other direction has its own sequence.
  ASSERT_TRUE(pb_.writeMsg(nullptr, message::TearDown{"bye"}).ok());
  base::Result<message::Message> got = pa_.readMsg(nullptr);
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ(std::get<message::TearDown>(*got).Message, "bye");
}

// A FakeEnd that reads a long message into the spare it is offered, when
// that can hold it, as the framer does; records the storage offered.
class RecyclingEnd : public FakeEnd {
 public:
  std::vector<std::pair<const char*, size_t>> offered;  // data and capacity

  base::Result<std::string> ReadMsgInto(std::string* spare) override {
    offered.emplace_back(spare->data(), spare->capacity());
    base::Result<std::string> m = ReadMsg();
    if (!m.ok() || m->size() < spareBuffers::kMinCapacity || spare->capacity() < m->size()) {
      return m;
    }
    std::string into = std::move(*spare);
    spare->clear();
    into.assign(*m);  // within its storage
    return into;
  }
};

TEST(MessagePipeSparesTest, ALongMessagesBufferComesBackForTheNextOne) {
  Init();
  auto a = std::make_shared<FakeEnd>();
  auto b = std::make_shared<RecyclingEnd>();
  a->peer = b.get();
  b->peer = a.get();
  messagePipe pa(a);
  auto pb = std::make_unique<messagePipe>(b);
  const crypto::BoxKeyPair ka = crypto::GenerateBoxKeyPair(), kb = crypto::GenerateBoxKeyPair();
  ASSERT_TRUE(pa.setupEncryption(nullptr, ka.Public, ka.Private, kb.Public).ok());
  ASSERT_TRUE(pb->setupEncryption(nullptr, kb.Public, kb.Private, ka.Public).ok());

  const std::string long1(65536, '1'), long2(65536, '2'), huge(spareBuffers::kMaxCapacity, 'h');
  auto send = [&](const std::string& body) {
    ASSERT_TRUE(pa.writeMsg(nullptr, MakeData(9, 0, {body})).ok());
  };
  auto payload = [&]() -> base::SharedBytes {
    base::Result<message::Message> got = pb->readMsg(nullptr);
    EXPECT_TRUE(got.ok()) << got.error().ToString();
    if (!got.ok()) return {};
    return std::get<message::Data>(*got).Payload.at(0);
  };
  auto within = [](const std::pair<const char*, size_t>& buf, const base::SharedBytes& p) {
    return buf.first <= p.data() && p.data() < buf.first + buf.second;
  };

  send(long1);
  send(long2);
  send("short");
  send(long1);
  send(huge);
  send(long2);
  base::SharedBytes first = payload();
  EXPECT_EQ(first, long1);
  // While the first is held, the second gets a buffer of its own.
  base::SharedBytes second = payload();
  EXPECT_EQ(second, long2);
  EXPECT_FALSE(within(b->offered.back(), first));
  const std::string firstBytes = first.ToString();
  const char* firstData = first.data();
  first = {};
  // A short message is offered the first's buffer and leaves it be; the
  // next long one is read into it.
  EXPECT_EQ(payload(), "short");
  EXPECT_TRUE(firstData >= b->offered.back().first &&
              firstData < b->offered.back().first + b->offered.back().second);
  base::SharedBytes third = payload();
  EXPECT_EQ(third, long1);
  EXPECT_EQ(second, long2) << "a recycled buffer is never one still viewed";
  // A message longer than any buffer kept is read as ever.
  EXPECT_EQ(payload(), huge);
  EXPECT_EQ(payload(), long2);
  // Views may outlive the pipe.
  pb.reset();
  EXPECT_EQ(third, long1);
  EXPECT_EQ(firstBytes, long1);
}

// With encryption off for a flow, the payload parts go out together as one
// more transport message, unsealed, and come back as one part.
TEST_F(MessagePipeTest, PayloadWithEncryptionOffTravelsApart) {
  Encrypt();
  message::OpenFlow open;
  open.ID = 10;
  open.BlessingsKey = 1;
  open.Flags = message::DisableEncryptionFlag;
  open.Payload = {base::SharedBytes::Borrow("first")};
  for (const message::Message& m :
       {message::Message(MakeData(10, message::DisableEncryptionFlag, {"ab", "cd", "ef"})),
        message::Message(open)}) {
    ASSERT_TRUE(pa_.writeMsg(nullptr, m).ok());
    ASSERT_GE(a_->written.size(), 2u);
    const std::string& payload = a_->written.back();
    EXPECT_TRUE(payload == "abcdef" || payload == "first") << payload;
    base::Result<message::Message> got = pb_.readMsg(nullptr);
    ASSERT_TRUE(got.ok()) << got.error().ToString();
    const std::vector<base::SharedBytes>& parts = std::holds_alternative<message::Data>(*got)
                                                      ? std::get<message::Data>(*got).Payload
                                                      : std::get<message::OpenFlow>(*got).Payload;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].view(), payload);
    EXPECT_TRUE(b_->inbox.empty());
  }
  // The payload message missing: the transport's error.
  ASSERT_TRUE(pa_.writeMsg(nullptr, MakeData(10, message::DisableEncryptionFlag, {"x"})).ok());
  b_->inbox.pop_back();
  EXPECT_EQ(pb_.readMsg(nullptr).error(), base::EndOfStream());
}

TEST_F(MessagePipeTest, ReadFailures) {
  // The transport's error comes back unchanged.
  EXPECT_EQ(pb_.readMsg(nullptr).error(), base::EndOfStream());
  // Unsealed garbage is the decoder's error.
  b_->inbox.push_back("\x01");
  EXPECT_EQ(::y42::yerror::IDOf(pb_.readMsg(nullptr).error()), message::ErrUnknownMsg.ID);

  Encrypt();
  ASSERT_TRUE(pa_.writeMsg(nullptr, MakeData(10, 0, {"abc"})).ok());
  std::string& wire = b_->inbox.back();
  const size_t size = wire.size();
  wire[size - 1] ^= 0x20;
  base::Result<message::Message> got = pb_.readMsg(nullptr);
  ASSERT_FALSE(got.ok());
  const auto* e = got.error().As<::y42::yerror::E>();
  ASSERT_NE(e, nullptr) << got.error().ToString();
  EXPECT_EQ(e->ID, message::ErrInvalidMsg.ID);
  EXPECT_EQ(*e->ParamList[2].Get<uint8_t>(), 0);
  EXPECT_EQ(*e->ParamList[3].Get<uint64_t>(), size);
  EXPECT_EQ(*e->ParamList[4].Get<uint64_t>(), 0u);
  // A message too short to hold the seal fails the same way.
  b_->inbox.push_back("short");
  EXPECT_EQ(::y42::yerror::IDOf(pb_.readMsg(nullptr).error()), message::ErrInvalidMsg.ID);
}

TEST_F(MessagePipeTest, UnusablePeerKeyKeepsTheCipher) {
  const crypto::BoxKeyPair k = crypto::GenerateBoxKeyPair();
  base::Result<std::string> binding =
      pa_.setupEncryption(nullptr, k.Public, k.Private, crypto::BoxKey{});
  EXPECT_EQ(::y42::yerror::IDOf(binding.error()), crypto::errInvalidPublicKey.ID);
  ASSERT_TRUE(pa_.writeMsg(nullptr, message::HealthCheckResponse{}).ok());
  EXPECT_EQ(a_->written.back(), "\x72");
}

// A stream end for two threads: messages travel over channels.
class ChanEnd : public ::y42::flow::MsgReadWriteCloser {
 public:
  ChanEnd(base::Chan<std::string> in, base::Chan<std::string> out) : in_(in), out_(out) {}
  base::Error Close() override {
    out_.Close();
    return {};
  }
  base::Result<std::string> ReadMsg() override {
    std::optional<std::string> m = in_.Recv();
    if (!m) return base::EndOfStream();
    return std::move(*m);
  }
  ::y42::flow::IOResult WriteMsg(std::span<const std::string_view> parts) override {
    std::string m;
    for (std::string_view p : parts) m.append(p);
    const size_t n = m.size();
    if (!out_.Send(std::move(m))) return {0, base::EndOfStream()};
    return {n, {}};
  }

 private:
  base::Chan<std::string> in_, out_;
};

// Each side writes and reads at the same time: the cipher's two directions
// are independent.
TEST(MessagePipeThreadsTest, OneWriterAndOneReaderAtOnce) {
  Init();
  base::Chan<std::string> ab(8), ba(8);
  messagePipe pa(std::make_shared<ChanEnd>(ba, ab)), pb(std::make_shared<ChanEnd>(ab, ba));
  const crypto::BoxKeyPair ka = crypto::GenerateBoxKeyPair(), kb = crypto::GenerateBoxKeyPair();
  ASSERT_TRUE(pa.setupEncryption(nullptr, ka.Public, ka.Private, kb.Public).ok());
  ASSERT_TRUE(pb.setupEncryption(nullptr, kb.Public, kb.Private, ka.Public).ok());
  constexpr int kCount = 300;
  auto writer = [](messagePipe& p) {
    for (int i = 0; i < kCount; ++i) {
      const std::string body(static_cast<size_t>(i * 7), static_cast<char>(i));
      ASSERT_TRUE(p.writeMsg(nullptr, MakeData(static_cast<uint64_t>(i), 0, {body})).ok());
    }
  };
  auto reader = [](messagePipe& p) {
    for (int i = 0; i < kCount; ++i) {
      base::Result<message::Message> m = p.readMsg(nullptr);
      ASSERT_TRUE(m.ok()) << i << ": " << m.error().ToString();
      const auto& d = std::get<message::Data>(*m);
      ASSERT_EQ(d.ID, static_cast<uint64_t>(i));
      const size_t n = d.Payload.empty() ? 0 : d.Payload[0].size();
      ASSERT_EQ(n, static_cast<size_t>(i * 7));
    }
  };
  std::vector<base::Task> tasks;
  tasks.push_back(base::Go("a-writer", [&] { writer(pa); }));
  tasks.push_back(base::Go("a-reader", [&] { reader(pa); }));
  tasks.push_back(base::Go("b-writer", [&] { writer(pb); }));
  tasks.push_back(base::Go("b-reader", [&] { reader(pb); }));
  for (base::Task& t : tasks) t.Join();
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
