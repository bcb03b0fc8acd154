/*
 * Tests blessing roots, mostly the persisting kind, on files held in memory. The fixture gives
 * each test a signer, a serializer, empty roots built on both, and three generated public keys.
 * The serializer counts saves and can be told to fail, which shows when a change is written and
 * what remains after a failed one. An Error is true when it holds a failure, so ASSERT_FALSE
 * around Add means that the pattern was added.
 */
#include "x/ref/lib/security/blessing_roots.h"

#include <gtest/gtest.h>

#include "x/ref/lib/security/credentials_testutil.h"
#include "x/ref/lib/security/errors.h"
#include "x/ref/lib/security/init.h"
#include "x/ref/lib/security/principal.h"
#include "y42/security/errors.h"

namespace x::ref::lib::security {
namespace {

namespace ysec = ::y42::security;
using ::y42::yerror::IDOf;

class BlessingRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    auto p = NewPrincipal();
    ASSERT_TRUE(p.ok());
    signer_ = principalSigner(*p);
    files_ = std::make_shared<testing::MemSerializer>();
    auto r = newPersistingBlessingRoots(files_, signer_);
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    roots_ = *r;
    for (int i = 0; i < 3; i++) {
      // Only the first half of the generated pair, the public key, is kept, in the byte form that
      // Add and Recognized take.
      keys_.push_back((*NewPrincipalKey()).first->MarshalBinary());
    }
  }

  std::shared_ptr<testing::MemSerializer> files_;
  std::shared_ptr<const serialization::Signer> signer_;
  std::shared_ptr<ysec::BlessingRoots> roots_;
  std::vector<std::string> keys_;
};

TEST_F(BlessingRootsTest, AddKeepsOrderAndWritesOncePerChange) {
  ASSERT_FALSE(roots_->Add(keys_[0], "alice"));
  ASSERT_FALSE(roots_->Add(keys_[0], "alice"));
  // The second, identical Add succeeds but changes nothing, so it costs no save.
  EXPECT_EQ(files_->saves, 1);
  ASSERT_FALSE(roots_->Add(keys_[0], "bob:$"));
  EXPECT_EQ(files_->saves, 2);
  // The refused pattern and the unreadable key both fail before anything is written, so the count
  // below stays at 2.
  EXPECT_EQ(IDOf(roots_->Add(keys_[1], "...")), errRootsAddPattern.ID);
  EXPECT_TRUE(roots_->Add("not a key", "carol"));
  EXPECT_EQ(files_->saves, 2);
  std::string text = roots_->DebugString();
  std::string fp = (*ysec::UnmarshalPublicKey(keys_[0]))->String();
  // Patterns of one key share a row, in the order they were added.
  EXPECT_NE(text.find(fp + "   [alice bob:$]\n"), std::string::npos) << text;

  // Loaded again from the files: the same roots.
  auto again = newPersistingBlessingRoots(files_, signer_);
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  EXPECT_EQ((*again)->DebugString(), text);
  auto dump = (*again)->Dump();
  // Dump maps patterns to keys, so the single key stored under two patterns gives two entries.
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump.at("alice").at(0)->MarshalBinary(), keys_[0]);
  EXPECT_EQ(dump.at("bob:$").at(0)->MarshalBinary(), keys_[0]);
}

TEST_F(BlessingRootsTest, Recognized) {
  ASSERT_FALSE(roots_->Add(keys_[0], "alice"));
  ASSERT_FALSE(roots_->Add(keys_[0], "bob:$"));
  // "alice" covers itself and names that go on with a colon; "alicex" only shares its letters. The
  // "$" in "bob:$" ends the match at "bob". Key 1 was never added, so no name is recognized for
  // it.
  struct Case {
    int key;
    std::string name;
    bool ok;
  } cases[] = {
      {0, "alice", true}, {0, "alice:phone", true}, {0, "alicex", false},
      {0, "bob", true},   {0, "bob:phone", false},  {1, "alice", false},
  };
  for (const Case& c : cases) {
    base::Error err = roots_->Recognized(keys_[c.key], c.name);
    EXPECT_EQ(!err, c.ok) << c.key << " " << c.name << ": " << err.ToString();
    if (err) {
      EXPECT_EQ(IDOf(err), ysec::UnrecognizedRoot.ID);
      std::string fp = (*ysec::UnmarshalPublicKey(keys_[c.key]))->String();
      EXPECT_NE(err.ToString().find(fp), std::string::npos) << err.ToString();
    }
  }
  // A key that can't be parsed must be told apart from a valid key that is not a root.
  base::Error bad = roots_->Recognized("garbage", "alice");
  ASSERT_TRUE(bad);
  EXPECT_NE(IDOf(bad), ysec::UnrecognizedRoot.ID);
}

TEST_F(BlessingRootsTest, DebugStringAndDump) {
  auto empty = newInMemoryBlessingRoots();
  EXPECT_TRUE(empty->Dump().empty());
  // The title's 10 characters and 37 spaces make a key column 47 wide, followed by the three-space
  // gap.
  std::string header = "Public key" + std::string(37, ' ') + "   Pattern\n";
  EXPECT_EQ(empty->DebugString(), header);
  // Rows ordered by the bracketed pattern text, whatever the keys.
  ASSERT_FALSE(roots_->Add(keys_[0], "zed"));
  ASSERT_FALSE(roots_->Add(keys_[1], "amy"));
  ASSERT_FALSE(roots_->Add(keys_[2], "amy"));
  std::string text = roots_->DebugString();
  EXPECT_EQ(text.rfind(header, 0), 0u);
  EXPECT_LT(text.find("[amy]"), text.find("[zed]")) << text;
  auto dump = roots_->Dump();
  EXPECT_EQ(dump.at("amy").size(), 2u);
  EXPECT_EQ(dump.at("zed").size(), 1u);
}

TEST_F(BlessingRootsTest, FailedSaveIsUndone) {
  ASSERT_FALSE(roots_->Add(keys_[0], "alice"));
  files_->failWrites = true;
  // Two kinds of undo: key 1 is new, so its whole entry has to go, while key 0 was there before
  // and must lose "carol" but keep "alice".
  EXPECT_TRUE(roots_->Add(keys_[1], "bob"));
  EXPECT_TRUE(roots_->Add(keys_[0], "carol"));
  EXPECT_EQ(IDOf(roots_->Recognized(keys_[1], "bob")), ysec::UnrecognizedRoot.ID);
  EXPECT_TRUE(roots_->Recognized(keys_[0], "carol"));
  EXPECT_FALSE(roots_->Recognized(keys_[0], "alice"));
  EXPECT_EQ(roots_->Dump().size(), 1u);
}

TEST_F(BlessingRootsTest, NeedsDataAndSigner) {
  EXPECT_EQ(IDOf(newPersistingBlessingRoots(nullptr, signer_).error()),
            errDataOrSignerUnspecified.ID);
  EXPECT_EQ(IDOf(newPersistingBlessingRoots(files_, nullptr).error()),
            errDataOrSignerUnspecified.ID);
}

}  // namespace
}  // namespace x::ref::lib::security
