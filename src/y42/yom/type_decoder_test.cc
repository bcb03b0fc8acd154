#include "y42/yom/type_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/go.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "y42/context/context.h"
#include "y42/ydl/type_builder.h"
#include "y42/ydl/value.h"
#include "y42/yom/byte_io.h"
#include "y42/yom/decoder.h"
#include "y42/yom/decoder_testutil.h"
#include "y42/yom/encoder.h"
#include "y42/yom/errors.h"
#include "y42/yom/type_encoder.h"
#include "y42/yom/yom_testutil.h"

namespace y42::yom {
namespace {

namespace ydl = ::y42::ydl;
using testing::Is;
using testing::TypeMessage;
using testing::Unhex;

// A byte source fed by the test: reads block until bytes are fed or the
// source is closed (then the end of the data).
class FeedSource final : public ByteSource {
 public:
  void Feed(std::string_view b) {
    base::MutexLock l(&mu_);
    data_.append(b);
    cv_.SignalAll();
  }
  void Close() {
    base::MutexLock l(&mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  // Returns once a reader waits in Read for bytes that have not come.
  void AwaitReader() {
    base::MutexLock l(&mu_);
    while (waiting_ == 0) cv_.Wait(&mu_);
  }
  ReadResult Read(std::span<uint8_t> window) override {
    base::MutexLock l(&mu_);
    while (data_.empty() && !closed_) {
      ++waiting_;
      cv_.SignalAll();
      cv_.Wait(&mu_);
      --waiting_;
    }
    if (data_.empty()) return ReadResult{0, base::EndOfStream()};
    size_t n = std::min(window.size(), data_.size());
    std::memcpy(window.data(), data_.data(), n);
    data_.erase(0, n);
    return ReadResult{n, base::Error()};
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::string data_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int waiting_ GUARDED_BY(mu_) = 0;
};

class TypeDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitForTest(); }

  // An inline type decoder over a stream of type messages.
  static std::shared_ptr<TypeDecoder> Over(const std::string& messages) {
    auto buf =
        std::make_shared<decbuf>(std::make_shared<StringSource>(Unhex("81") + messages), 1024);
    return std::make_shared<TypeDecoder>(buf);
  }
};

TEST_F(TypeDecoderTest, BootstrapIdsNeedNoMessage) {
  std::shared_ptr<TypeDecoder> td = Over("");
  for (TypeId id : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 39, 40}) {
    base::Result<const ydl::Type*> t = td->lookupType(id);
    ASSERT_TRUE(t.ok()) << id;
    EXPECT_EQ(*t, bootstrapIdToType(id));
  }
  // Unknown ids on a decoder without a reading task.
  for (TypeId id : {0, 12, 13, 17, 38, 41}) {
    EXPECT_TRUE(Is(td->lookupType(id).error(), errStartNotCalled)) << id;
  }
}

TEST_F(TypeDecoderTest, MessageErrors) {
  struct Case {
    const char* name;
    std::string messages;
    const yerror::IDAction* id;
    std::string text;
  };
  const std::string list41 = TypeMessage(41, wireTypeListT{{"", kWireIdUint16}});
  const Case cases[] = {
      {"id 5", TypeMessage(5, wireTypeListT{{"", kWireIdUint16}}), &errTypeInvalid,
       "id 5 invalid, the min user type id is 41"},
      {"id 40", TypeMessage(40, wireTypeListT{{"", kWireIdUint16}}), &errTypeInvalid, "id 40"},
      {"a built id again", list41 + list41, &errAlreadyDefined,
       "id 41 already defined as []uint16"},
      {"a waiting id again",
       TypeMessage(41, wireTypeListT{{"", 42}}, true) +
           TypeMessage(41, wireTypeListT{{"", 42}}, true),
       &errAlreadyDefined, "id 41 already defined as {{ 42}}"},
      {"an id not seen", TypeMessage(41, wireTypeMapT{{"", 3, 42}}), &errUnknownType,
       "unknown type id 42"},
      {"unnamed NamedT", TypeMessage(41, wireTypeNamedT{{"", 3}}), &errUnknownWireTypeDef, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TypeDecoder> td = Over(c.messages);
    base::Error err;
    while (err.ok()) err = td->readSingleType();
    EXPECT_TRUE(Is(err, *c.id)) << err.ToString();
    EXPECT_NE(err.ToString().find(c.text), std::string::npos) << err.ToString();
  }
}

TEST_F(TypeDecoderTest, RecursiveTypeBuildsAsOneCycle) {
  const std::string messages =
      TypeMessage(42, wireTypeOptionalT{{"", 41}}, true) +
      TypeMessage(41, wireTypeStructT{{"yx/test.N", {{"A", kWireIdInt32}, {"Next", 42}}}});
  std::shared_ptr<TypeDecoder> td = Over(messages);
  ASSERT_TRUE(td->readSingleType().ok());
  EXPECT_EQ(td->lookupKnownType(42), nullptr);  // only stored
  ASSERT_TRUE(td->readSingleType().ok());
  const ydl::Type* n = td->lookupKnownType(41);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->String(), "yx/test.N struct{A int32;Next ?yx/test.N}");
  EXPECT_EQ(td->lookupKnownType(42), ydl::OptionalType(n));
}

// Types from a peer are refused when they nest too deep, hold too many
// elements inline, or describe themselves with too much text.
TEST_F(TypeDecoderTest, ShapeLimits) {
  {
    std::string chain;
    TypeId prev = kWireIdString;
    for (uint64_t id = 41; id < 41 + kMaxTypeDepth + 1; ++id) {
      chain += TypeMessage(id, wireTypeListT{{"", prev}});
      prev = id;
    }
    std::shared_ptr<TypeDecoder> td = Over(chain);
    base::Error err;
    int built = 0;
    while ((err = td->readSingleType()).ok()) ++built;
    EXPECT_EQ(built, kMaxTypeDepth - 1);  // the string counts as one level
    EXPECT_NE(err.ToString().find("nests deeper than 64"), std::string::npos) << err.ToString();
  }
  {
    // A chain of incomplete records closed by one message: refused by depth
    // before the build recurses.
    std::string chain;
    for (uint64_t id = 42; id < 42 + 1000; ++id)
      chain += TypeMessage(id, wireTypeListT{{"", id + 1}}, true);
    chain += TypeMessage(1042, wireTypeStructT{{"yx/test.C", {{"A", 41}}}}, true);
    chain += TypeMessage(41, wireTypeListT{{"", 42}});
    std::shared_ptr<TypeDecoder> td = Over(chain);
    base::Error err;
    while ((err = td->readSingleType()).ok()) {
    }
    EXPECT_NE(err.ToString().find("nests deeper"), std::string::npos) << err.ToString();
  }
  {
    // The errors name the type's own id, named or not.
    std::vector<wireField> many(kMaxZeroValueElems + 1, wireField{"F", kWireIdBool});
    const std::pair<std::string, std::string> cases[] = {
        {TypeMessage(41, wireTypeArrayT{{"", kWireIdInt64, 1u << 20}}),
         "array length 1048576 of type id 41"},
        {TypeMessage(43, wireTypeArrayT{{"yx/test.A", kWireIdInt64, 1u << 20}}),
         "array length 1048576 of type id 43"},
        {TypeMessage(44, wireTypeStructT{{"yx/test.Wide", many}}),
         "type id 44 has more than 65536 fields"},
    };
    for (const auto& [message, text] : cases) {
      base::Error err = Over(message)->readSingleType();
      EXPECT_NE(err.ToString().find(text), std::string::npos) << err.ToString();
    }
  }
  {
    // 256 x 256 elements in nested arrays, each array small.
    std::shared_ptr<TypeDecoder> td =
        Over(TypeMessage(41, wireTypeArrayT{{"", kWireIdInt64, 256}}) +
             TypeMessage(42, wireTypeArrayT{{"", 41, 256}}));
    ASSERT_TRUE(td->readSingleType().ok());
    base::Error err = td->readSingleType();
    EXPECT_NE(err.ToString().find("elements inline"), std::string::npos) << err.ToString();
  }
  {
    // Each unnamed union holds the previous one twice: the text doubles.
    std::string m;
    TypeId prev = kWireIdString;
    for (uint64_t id = 41; id < 41 + 30; ++id) {
      m += TypeMessage(id, wireTypeUnionT{{"", {{"A", prev}, {"B", prev}}}});
      prev = id;
    }
    std::shared_ptr<TypeDecoder> td = Over(m);
    base::Error err;
    int built = 0;
    while ((err = td->readSingleType()).ok()) ++built;
    EXPECT_LT(built, 20);
    EXPECT_NE(err.ToString().find("bytes of text"), std::string::npos) << err.ToString();
  }
}

// Incomplete records that nothing completes are not kept without bound, by
// count or by size; records that complete make room again.
TEST_F(TypeDecoderTest, WaitingRecordsAreBounded) {
  struct Case {
    const char* name;
    std::function<std::string(uint64_t id)> message;
    int64_t accepted;
  };
  const std::string label(1000, 'x');
  const Case cases[] = {
      {"many small",
       [](uint64_t id) {
         return TypeMessage(id, wireTypeListT{{"", 1u << 30}}, true);
       },
       kMaxWaitingTypes},
      {"big ones",
       [&](uint64_t id) {
         wireEnum e{"yx/test.E", std::vector<std::string>(100, label)};
         return TypeMessage(id, wireTypeEnumT{e}, true);
       },
       kMaxWaitingTypeBytes / (100 * 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string m;
    for (uint64_t id = 41; id < 41 + static_cast<uint64_t>(c.accepted) + 1; ++id)
      m += c.message(id);
    std::shared_ptr<TypeDecoder> td = Over(m);
    base::Error err;
    int64_t stored = 0;
    while ((err = td->readSingleType()).ok()) ++stored;
    EXPECT_LE(stored, c.accepted);
    EXPECT_GE(stored, c.accepted * 9 / 10);
    EXPECT_NE(err.ToString().find("incomplete types wait"), std::string::npos) << err.ToString();
  }
  // A long stream of cycles that complete keeps going.
  std::string m;
  for (uint64_t id = 41; id < 41 + 2 * kMaxWaitingTypes; id += 2) {
    std::string name = "yx/test.N" + std::to_string(id);
    m += TypeMessage(id + 1, wireTypeOptionalT{{"", id}}, true) +
         TypeMessage(id, wireTypeStructT{{name, {{"Next", id + 1}}}});
  }
  std::shared_ptr<TypeDecoder> td = Over(m);
  for (int64_t i = 0; i < 2 * kMaxWaitingTypes; ++i) ASSERT_TRUE(td->readSingleType().ok()) << i;
}

// A separate type flow read by the reading task while value decoders wait.
TEST_F(TypeDecoderTest, SeparateFlowLookupsWaitForTheirType) {
  auto flow = std::make_shared<FeedSource>();
  std::shared_ptr<TypeDecoder> td = NewTypeDecoder(flow);
  td->Start();
  base::Result<const ydl::Type*> got = base::NewError("not yet");
  base::Task waiter = base::Go("waiter", [&] { got = td->lookupType(42); });
  // 42 is incomplete: recorded only; the waiter keeps waiting.
  flow->Feed(Unhex("81") + TypeMessage(42, wireTypeOptionalT{{"", 41}}, true));
  flow->Feed(TypeMessage(41, wireTypeStructT{{"yx/test.M", {{"Next", 42}}}}));
  waiter.Join();
  ASSERT_TRUE(got.ok()) << got.error().ToString();
  EXPECT_EQ((*got)->Kind(), ydl::Kind::kOptional);
  // Known ids keep resolving after the flow ends; unknown ones end with it.
  flow->Close();
  base::Result<const ydl::Type*> unknown = td->lookupType(50);
  EXPECT_EQ(unknown.error(), base::EndOfStream());
  EXPECT_TRUE(td->lookupType(41).ok());
}

// A waiter without a thread: the signal taken before a lookup that found
// nothing fires at the next message handled, incomplete ones included, and
// there is none once the reading has ended.
TEST_F(TypeDecoderTest, ProgressFiresAtEachMessageAndEndsWithTheFlow) {
  auto flow = std::make_shared<FeedSource>();
  std::shared_ptr<TypeDecoder> td = NewTypeDecoder(flow);
  EXPECT_EQ(td->Progress(), nullptr) << "no reading task yet";
  td->Start();
  base::SignalPtr first = td->Progress();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(td->lookupKnownType(42), nullptr);
  EXPECT_FALSE(first->Closed());
  flow->Feed(Unhex("81") + TypeMessage(42, wireTypeOptionalT{{"", 41}}, true));
  first->Wait();
  EXPECT_EQ(td->lookupKnownType(42), nullptr) << "42 waits for 41";
  base::SignalPtr second = td->Progress();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->Closed());
  flow->Feed(TypeMessage(41, wireTypeStructT{{"yx/test.P", {{"Next", 42}}}}));
  second->Wait();
  EXPECT_NE(td->lookupKnownType(42), nullptr);
  base::SignalPtr last = td->Progress();
  ASSERT_NE(last, nullptr);
  flow->Close();
  last->Wait();
  EXPECT_EQ(td->Progress(), nullptr) << "the flow has ended";
}

TEST_F(TypeDecoderTest, FailedFlowEndsLookups) {
  auto flow = std::make_shared<FeedSource>();
  std::shared_ptr<TypeDecoder> td = NewTypeDecoder(flow);
  td->Start();
  flow->Feed(Unhex("81") + TypeMessage(41, wireTypeListT{{"", kWireIdString}}) +
             TypeMessage(5, wireTypeListT{{"", kWireIdString}}));
  base::Result<const ydl::Type*> t = td->lookupType(60);
  EXPECT_TRUE(Is(t.error(), errTypeInvalid)) << t.error().ToString();
  EXPECT_TRUE(td->lookupType(41).ok());
  flow->Close();
}

// Cancellation ends a waiting lookup at once; Stop lets the read in progress
// finish, so a lookup waiting for the type it brings gets that type, and
// one waiting for another id ends when the task does.
TEST_F(TypeDecoderTest, StopAndCancelEndWaits) {
  auto flow = std::make_shared<FeedSource>();
  std::shared_ptr<TypeDecoder> td = NewTypeDecoder(flow);
  td->Start();
  {
    auto [ctx, cancel] = context::WithCancel(context::RootContext().first);
    base::Result<const ydl::Type*> got = base::NewError("not yet");
    base::Task waiter = base::Go("waiter", [&, c = ctx] { got = td->lookupType(77, c); });
    cancel();
    waiter.Join();
    EXPECT_EQ(got.error(), context::Canceled());
  }
  base::Result<const ydl::Type*> got41 = base::NewError("not yet");
  base::Result<const ydl::Type*> got77 = base::NewError("not yet");
  base::Task waiter41 = base::Go("waiter", [&] { got41 = td->lookupType(41); });
  base::Task waiter77 = base::Go("waiter", [&] { got77 = td->lookupType(77); });
  // Stop while the task is inside its read (a task that has not begun one
  // ends at once, which a loaded machine could otherwise bring about).
  flow->AwaitReader();
  td->Stop();
  // The task still records the message it was reading, then ends.
  flow->Feed(Unhex("81") + TypeMessage(41, wireTypeListT{{"", kWireIdString}}));
  waiter41.Join();
  waiter77.Join();
  ASSERT_TRUE(got41.ok()) << got41.error().ToString();
  EXPECT_EQ((*got41)->String(), "[]string");
  EXPECT_TRUE(Is(got77.error(), errStartNotCalled)) << got77.error().ToString();
  flow->Close();
}

// Start right after a stopped task ended, while lookups keep asking for an
// id that never comes: no thread may hang. Run under ThreadSanitizer too.
TEST_F(TypeDecoderTest, StartAfterStopWhileLookupsWait) {
  auto flow = std::make_shared<FeedSource>();
  std::shared_ptr<TypeDecoder> td = NewTypeDecoder(flow);
  td->Start();
  flow->Feed(Unhex("81"));
  std::atomic<bool> quit{false};
  std::vector<base::Task> lookups;
  for (int i = 0; i < 2; ++i) {
    lookups.push_back(base::Go("lookup", [&] {
      while (!quit.load()) (void)td->lookupType(5000);
    }));
  }
  constexpr int kRounds = 1000;
  for (int r = 0; r < kRounds; ++r) {
    td->Stop();
    // The read in progress still ends (a task that had not begun one ends at
    // once); then lookups of unknown ids end with errStartNotCalled.
    flow->Feed(TypeMessage(41 + r, wireTypeListT{{"", kWireIdString}}));
    base::Result<const ydl::Type*> got = td->lookupType(5000);
    ASSERT_TRUE(Is(got.error(), errStartNotCalled)) << got.error().ToString();
    td->Start();
  }
  quit.store(true);
  td->Stop();
  flow->Close();
  for (base::Task& t : lookups) t.Join();
  EXPECT_NE(td->lookupKnownType(41), nullptr);
}

// Value encoders on 8 threads share one type encoder; their streams are read
// by 8 decoders that share one type decoder fed from the type flow.
TEST_F(TypeDecoderTest, SharedTypeFlowFromEightEncoders) {
  constexpr int kThreads = 8;
  auto typeSink = std::make_shared<StringSink>();
  std::shared_ptr<TypeEncoder> te = NewTypeEncoder(typeSink);
  std::vector<std::vector<ydl::Value>> values(kThreads);
  std::vector<std::shared_ptr<StringSink>> sinks;
  {
    testing::RandomValues rv(99);
    const ydl::Type* shared = rv.Type(3);
    for (int i = 0; i < kThreads; ++i) {
      sinks.push_back(std::make_shared<StringSink>());
      for (int k = 0; k < 20; ++k) values[i].push_back(rv.Value(k % 2 == 0 ? shared : rv.Type(2)));
    }
  }
  // The sink of the type flow is not thread-safe; the type encoder writes it
  // under its own lock.
  std::vector<base::Task> tasks;
  for (int i = 0; i < kThreads; ++i) {
    tasks.push_back(base::Go("enc", [&, i] {
      std::unique_ptr<Encoder> enc = NewEncoderWithTypeEncoder(sinks[i], te);
      for (const ydl::Value& v : values[i]) ASSERT_TRUE(enc->Encode(v).ok());
    }));
  }
  for (base::Task& t : tasks) t.Join();
  tasks.clear();

  auto flow = std::make_shared<FeedSource>();
  std::shared_ptr<TypeDecoder> td = NewTypeDecoder(flow);
  td->Start();
  for (int i = 0; i < kThreads; ++i) {
    tasks.push_back(base::Go("dec", [&, i] {
      std::unique_ptr<Decoder> dec =
          NewDecoderWithTypeDecoder(std::make_shared<StringSource>(sinks[i]->data()), td);
      for (const ydl::Value& want : values[i]) {
        ydl::Value got;
        base::Error err = dec->Decode(&got);
        ASSERT_TRUE(err.ok()) << err.ToString();
        EXPECT_TRUE(ydl::EqualValue(got, want)) << got.String() << " vs " << want.String();
      }
    }));
  }
  // The types arrive in pieces while the decoders wait for them.
  const std::string types = typeSink->data();
  for (size_t i = 0; i < types.size(); i += 7) flow->Feed(std::string_view(types).substr(i, 7));
  for (base::Task& t : tasks) t.Join();
  flow->Close();
}

// A value-only stream that carries a type message is refused.
TEST_F(TypeDecoderTest, TypeMessageOnAValueOnlyStream) {
  std::shared_ptr<TypeDecoder> td = Over("");
  std::unique_ptr<Decoder> dec = NewDecoderWithTypeDecoder(
      std::make_shared<StringSource>(Unhex("81") + TypeMessage(41, wireTypeListT{{"", 3}})), td);
  ydl::Value v;
  EXPECT_TRUE(Is(dec->Decode(&v), errInvalid));
}

}  // namespace
}  // namespace y42::yom
