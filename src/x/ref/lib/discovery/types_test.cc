/*
 * Checks the discovery types from the outside: the text and validity of ids, encoding and decoding
 * of whole records, lookup of types by their registered names, the identity and wording of the
 * errors, and the description of the Directory service. The fixture runs Init before each test,
 * since the name lookups depend on its registrations. Records go through yomRoundTrip and are
 * compared with what went in, while the name and error checks walk tables of expected values.
 */
#include "x/ref/lib/discovery/types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "y42/context/context.h"
#include "y42/rpc/call_model.h"
#include "y42/ydl/native.h"
#include "y42/ydl/type.h"
#include "y42/yerror/yerror.h"
#include "y42/yom/oneshot.h"

namespace x::ref::lib::discovery {
namespace {

namespace ydl = ::y42::ydl;
namespace yerror = ::y42::yerror;
namespace rpc = ::y42::rpc;
namespace access = ::y42::security::access;

// SetUp runs again for each test, but the registrations happen on the first call in the process
// and later calls return at once.
class DiscoveryTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

// Encodes and decodes a record and returns the copy. The checks are EXPECT because ASSERT cannot
// be used in a function that returns a value; when encoding fails, the failure is recorded and a
// default record comes back.
template <typename R>
R yomRoundTrip(const R& r) {
  base::Result<std::string> bytes = ::y42::yom::Encode(r);
  EXPECT_TRUE(bytes.ok()) << bytes.error().ToString();
  R back;
  if (bytes.ok()) {
    base::Error err = ::y42::yom::Decode(*bytes, &back);
    EXPECT_TRUE(err.ok()) << err.ToString();
  }
  return back;
}

// The bytes between the first and the last stay zero, so idOf(0xab, 0x01) prints as ab, 28 zeros
// and 01.
ydisc::AdId idOf(uint8_t first, uint8_t last) {
  ydisc::AdId id;
  id.front() = first;
  id.back() = last;
  return id;
}

TEST_F(DiscoveryTypesTest, AdIdValidityAndText) {
  // The all-zero id counts as not set, yet it still prints in full: 32 digits for 16 bytes.
  ydisc::AdId zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), std::string(32, '0'));
  ydisc::AdId id = idOf(0xab, 0x01);
  EXPECT_TRUE(id.IsValid());
  EXPECT_EQ(id.String(), "ab000000000000000000000000000001");

  // Two ids made one after the other must differ, as advertisements are told apart by them.
  base::Result<ydisc::AdId> a = ydisc::NewAdId(), b = ydisc::NewAdId();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->IsValid());
  EXPECT_NE(*a, *b);
}

TEST_F(DiscoveryTypesTest, RecordsRoundTripThroughYom) {
  // Zero records read back zero.
  EXPECT_TRUE(yomRoundTrip(ydisc::Advertisement{}).YDLIsZero());
  EXPECT_TRUE(yomRoundTrip(AdInfo{}).YDLIsZero());

  // Each field that AdInfo lists for encoding gets a non-zero value, so one lost on the way shows
  // up in the comparison. HeardFrom stays empty because it is unlisted.
  AdInfo full;
  full.Ad.Id = idOf(1, 2);
  full.Ad.InterfaceName = "yx/a/b.C";
  // The trailing empty address must survive as an element: the list has to come back with two
  // entries, not one.
  full.Ad.Addresses = {"/h:1", ""};
  full.Ad.Attributes = {{"k", "v"}, {"k2", ""}};
  // The explicit length keeps both bytes; built from the literal alone, the string would end at
  // the leading zero byte and be empty.
  full.Ad.Attachments = {{"a", std::string("\x00\xff", 2)}};
  full.EncryptionAlgorithm = EncryptionAlgorithmIbe;
  full.EncryptionKeys = {EncryptionKey("k1"), EncryptionKey("")};
  full.Hash = AdHash{{1, 2, 3, 4, 5, 6, 7, 8}};
  // A negative value shows that the sign is kept.
  full.TimestampNs = -5;
  full.DirAddrs = {"/d:2"};
  full.Status = AdStatusPartial;
  full.Lost = true;
  EXPECT_EQ(yomRoundTrip(full), full);
  EXPECT_EQ(yomRoundTrip(full.Ad), full.Ad);
}

TEST_F(DiscoveryTypesTest, RegisteredNamesAndErrors) {
  // Registering again changes nothing.
  Init();
  // Pairs the type known at compile time with the name it must be found under. The names are
  // spelled out, so a changed registration name fails here.
  struct Named {
    const ydl::ReflectType* type;
    std::string name;
  } named[] = {
      {ydl::ReflectTypeOf<ydisc::AdId>(), "yx/y42/discovery.AdId"},
      {ydl::ReflectTypeOf<ydisc::Attributes>(), "yx/y42/discovery.Attributes"},
      {ydl::ReflectTypeOf<ydisc::Attachments>(), "yx/y42/discovery.Attachments"},
      {ydl::ReflectTypeOf<ydisc::Advertisement>(), "yx/y42/discovery.Advertisement"},
      {ydl::ReflectTypeOf<Uuid>(), "yx/x/ref/lib/discovery.Uuid"},
      {ydl::ReflectTypeOf<EncryptionAlgorithm>(), "yx/x/ref/lib/discovery.EncryptionAlgorithm"},
      {ydl::ReflectTypeOf<EncryptionKey>(), "yx/x/ref/lib/discovery.EncryptionKey"},
      {ydl::ReflectTypeOf<AdStatus>(), "yx/x/ref/lib/discovery.AdStatus"},
      {ydl::ReflectTypeOf<AdHash>(), "yx/x/ref/lib/discovery.AdHash"},
      {ydl::ReflectTypeOf<AdInfo>(), "yx/x/ref/lib/discovery.AdInfo"},
  };
  for (const Named& n : named) {
    // A decoder meeting the name can make the type.
    const ydl::ReflectInfo* info = ydl::ReflectInfoFromName(n.name);
    // Fatal, because info is dereferenced next.
    ASSERT_NE(info, nullptr) << n.name;
    EXPECT_EQ(info->Type, n.type) << n.name;
  }

  auto [ctx, cancel] = ::y42::context::RootContext();
  // The ids are given without the package path, which the loop puts in front. The messages hold
  // just the part after component and operation.
  struct Case {
    base::Error err;
    std::string id, msg;
  } cases[] = {
      {NewErrAdvertisementNotFound(ctx, idOf(0xff, 0)), "AdvertisementNotFound",
       "advertisement not found: ff000000000000000000000000000000"},
      {NewErrAlreadyBeingAdvertised(ctx, idOf(0, 1)), "AlreadyBeingAdvertised",
       "already being advertised: 00000000000000000000000000000001"},
      {NewErrBadAdvertisement(ctx, base::NewError("id not valid")), "BadAdvertisement",
       "invalid advertisement: id not valid"},
      {NewErrBadQuery(ctx, base::NewError("x")), "BadQuery", "invalid query: x"},
      {NewErrDiscoveryClosed(ctx), "DiscoveryClosed", "discovery closed"},
      {NewErrNoDiscoveryPlugin(ctx), "NoDiscoveryPlugin", "no discovery plugin"},
  };
  // The text is compared at its end because it starts with the component and operation, which are
  // not what is tested here.
  for (const Case& c : cases) {
    EXPECT_EQ(yerror::IDOf(c.err), "yx/x/ref/lib/discovery." + c.id);
    EXPECT_EQ(yerror::ActionOf(c.err), yerror::NoRetry);
    EXPECT_TRUE(c.err.ToString().ends_with(c.msg)) << c.err.ToString();
  }
}

// Gives DirectoryServer something to wrap. The test reads the description and calls neither
// method, so empty results will do.
class nullDirectory : public DirectoryServerMethods {
 public:
  base::Result<AdInfo> Lookup(const ::y42::context::Ptr&, const rpc::ServerCall&,
                              const ydisc::AdId&) override {
    return AdInfo{};
  }
  base::Result<::y42::ydl::Bytes> GetAttachment(const ::y42::context::Ptr&, const rpc::ServerCall&,
                                                const ydisc::AdId&, const std::string&) override {
    return ::y42::ydl::Bytes();
  }
};

// The description comes from the interface macro, so this pins the method order, argument names
// and access tags written there.
TEST_F(DiscoveryTypesTest, DirectoryDescribesItsMethodsWithReadTags) {
  std::vector<rpc::InterfaceDesc> got =
      DirectoryServer(std::make_shared<nullDirectory>())->Describe__();
  ASSERT_EQ(got.size(), 1u);
  const rpc::InterfaceDesc& d = got[0];
  EXPECT_EQ(d.Name, "Directory");
  EXPECT_EQ(d.PkgPath, "yx/x/ref/lib/discovery");
  EXPECT_EQ(d.Doc, "// Directory is the interface for advertisement directory service.");
  struct Want {
    std::string name;
    std::vector<std::string> ins;
  } want[] = {{"Lookup", {"id"}}, {"GetAttachment", {"id", "name"}}};
  // Fatal, because the loop indexes both methods. Order counts: Lookup is at 0 and GetAttachment
  // at 1.
  ASSERT_EQ(d.Methods.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const rpc::MethodDesc& m = d.Methods[i];
    EXPECT_EQ(m.Name, want[i].name);
    std::vector<std::string> ins;
    for (const rpc::ArgDesc& a : m.InArgs) ins.push_back(a.Name);
    EXPECT_EQ(ins, want[i].ins);
    ASSERT_EQ(m.OutArgs.size(), 1u);
    // The macro leaves the result's name blank, and the description must show it so.
    EXPECT_EQ(m.OutArgs[0].Name, "");
    ASSERT_EQ(m.Tags.size(), 1u) << m.Name;
    // The tag must carry its own type as well as the text: a plain string "Read" would fail the
    // type check.
    EXPECT_EQ(m.Tags[0].Type(), ydl::TypeOf<access::Tag>());
    EXPECT_EQ(m.Tags[0].RawString(), "Read");
  }
}

}  // namespace
}  // namespace x::ref::lib::discovery
