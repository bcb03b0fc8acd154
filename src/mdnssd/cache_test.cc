/*
 * Checks the record cache over time: what counts as a new record, when one expires, what a lookup
 * returns and what a cleaning frees. The fixture gives each test its own cache and a clock that
 * the test moves by hand, so expiries can be checked to the nanosecond. Records come from small
 * builders, go in through Add and are read back through a channel or from CleanExpired. Many
 * checks compare pointers, because the cache hands out the very objects it was given.
 */
#include "mdnssd/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"
#include "mdnssd/dns/msg.h"

namespace mdnssd {
namespace {

using RRPtr = std::shared_ptr<dns::RR>;

// Each call makes a new object, so records with equal contents can still be told apart by pointer.
// cls is passed on whole: 0x8001 is class 1 with the cache-flush bit set.
RRPtr A(const std::string& name, uint32_t addr, uint32_t ttl = 120, uint16_t cls = 1) {
  auto r = std::make_shared<dns::RR_A>();
  r->Hdr = dns::RR_Header(name, dns::kTypeA, cls, ttl);
  r->A = addr;
  return r;
}

RRPtr Ptr(const std::string& name, const std::string& target, uint32_t ttl = 120,
          uint16_t cls = 1) {
  auto r = std::make_shared<dns::RR_PTR>();
  r->Hdr = dns::RR_Header(name, dns::kTypePTR, cls, ttl);
  r->Ptr = target;
  return r;
}

RRPtr Srv(const std::string& name, uint16_t weight, uint32_t ttl = 120) {
  auto r = std::make_shared<dns::RR_SRV>();
  r->Hdr = dns::RR_Header(name, dns::kTypeSRV, 1, ttl);
  r->Weight = weight;
  r->Port = 631;
  r->Target = "alpha.local.";
  return r;
}

RRPtr Txt(const std::string& name, std::vector<std::string> txt, uint32_t ttl = 120) {
  auto r = std::make_shared<dns::RR_TXT>();
  r->Hdr = dns::RR_Header(name, dns::kTypeTXT, 1, ttl);
  r->Txt = std::move(txt);
  return r;
}

// Takes no contents, so two of these for one name are equal in each field; Sameness uses that to
// show that they are still not merged.
RRPtr Hinfo(const std::string& name) {
  auto r = std::make_shared<dns::RR_HINFO>();
  r->Hdr = dns::RR_Header(name, dns::kTypeHINFO, 1, 120);
  r->Cpu = "ARM64";
  r->Os = "Linux";
  return r;
}

class CacheTest : public ::testing::Test {
 protected:
  // What a lookup delivers, in order.
  std::vector<RRPtr> Lookup(const std::string& name, uint16_t type) {
    // One thread fills the channel and then reads it, so the room must cover the whole delivery:
    // on a full channel Lookup would wait for a reader that never comes.
    base::Chan<RRPtr> rc(1000);
    cache.Lookup(name, type, rc);
    // Lookup leaves the channel open; without this the Recv loop would go on waiting after the
    // last record.
    rc.Close();
    std::vector<RRPtr> out;
    while (std::optional<RRPtr> rr = rc.Recv()) out.push_back(*rr);
    return out;
  }

  // Declared before the cache, which keeps a pointer to it, so that the clock is built first and
  // destroyed last.
  base::FakeClock clock;
  rrCache cache{0, &clock};
};

TEST_F(CacheTest, EqualRecordReplaces) {
  RRPtr first = Ptr("_p._tcp.local.", "alpha._p._tcp.local.");
  RRPtr second = Ptr("_p._tcp.local.", "alpha._p._tcp.local.");
  EXPECT_TRUE(cache.Add(first));
  // The first record expires at 120 s, the second, added at 60 s, at 180 s. The lookup at 60 s
  // therefore gives 120, where the first would give 60.
  clock.Advance(base::Second * 60);
  EXPECT_FALSE(cache.Add(second));
  std::vector<RRPtr> got = Lookup("_p._tcp.local.", dns::kTypePTR);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], second);
  EXPECT_EQ(got[0]->Header().Ttl, 120u);  // the later expiry
}

// Which records count as the same entry, by kind.
TEST_F(CacheTest, Sameness) {
  struct Case {
    const char* name;
    RRPtr first, second;
    bool second_new;
  };
  // HINFO and header-only records count as new even when nothing differs, so a repeat takes an
  // entry of its own.
  const Case cases[] = {
      {"A same address, other class", A("h.", 1), A("h.", 1, 120, 3), false},
      {"A other address", A("h.", 1), A("h.", 2), true},
      {"SRV other weight", Srv("s.", 1), Srv("s.", 2), true},
      {"SRV same", Srv("s.", 1), Srv("s.", 1), false},
      {"TXT same strings", Txt("t.", {"a", "b"}), Txt("t.", {"a", "b"}), false},
      {"TXT other order", Txt("t.", {"a", "b"}), Txt("t.", {"b", "a"}), true},
      {"TXT prefix", Txt("t.", {"a"}), Txt("t.", {"a", "b"}), true},
      {"HINFO twice", Hinfo("h."), Hinfo("h."), true},
      {"header-only twice", std::make_shared<dns::RR_Header>("h.", dns::kTypeA, 1, 120),
       std::make_shared<dns::RR_Header>("h.", dns::kTypeA, 1, 120), true},
      {"typed after header-only", std::make_shared<dns::RR_Header>("h.", dns::kTypeA, 1, 120),
       A("h.", 1), true},
      {"letter case", A("Alpha.local.", 1), A("alpha.local.", 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache per case, since several cases share the name h. and would otherwise meet each
    // other's records.
    rrCache fresh(0, &clock);
    EXPECT_TRUE(fresh.Add(c.first));
    EXPECT_EQ(fresh.Add(c.second), c.second_new);
  }
  // Letter case: each spelling finds only its own record.
  EXPECT_TRUE(cache.Add(A("Alpha.local.", 1)));
  EXPECT_TRUE(cache.Add(A("alpha.local.", 2)));
  ASSERT_EQ(Lookup("alpha.local.", dns::kTypeA).size(), 1u);
  EXPECT_EQ(Lookup("ALPHA.local.", dns::kTypeA).size(), 0u);
}

TEST_F(CacheTest, TtlCapped) {
  RRPtr rr = A("h.", 1, 7200);
  EXPECT_TRUE(cache.Add(rr));
  EXPECT_EQ(rr->Header().Ttl, 4500u);
  clock.Advance(base::Second * 4500);
  EXPECT_TRUE(cache.CleanExpired().empty());  // not yet strictly later
  clock.Advance(base::Nanosecond);
  std::vector<RRPtr> gone = cache.CleanExpired();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], rr);
}

TEST_F(CacheTest, FlushBitEmptiesItsList) {
  ASSERT_TRUE(cache.Add(A("h.", 1)));
  ASSERT_TRUE(cache.Add(A("h.", 2)));
  ASSERT_TRUE(cache.Add(Txt("h.", {"kept"})));
  // Equals the cached address 1, yet Add returns true, because the list is emptied before an equal
  // record is looked for. Only the list of this name and type goes, so the TXT record stays.
  RRPtr flush = A("h.", 1, 120, 0x8001);
  EXPECT_TRUE(cache.Add(flush));
  std::vector<RRPtr> got = Lookup("h.", dns::kTypeA);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], flush);
  EXPECT_EQ(Lookup("h.", dns::kTypeTXT).size(), 1u);
  // The dropped records are not reported as expired later.
  clock.Advance(base::Second * 121);
  EXPECT_EQ(cache.CleanExpired().size(), 2u);  // the flushing A and the TXT
}

TEST_F(CacheTest, TtlZero) {
  RRPtr rr = A("h.", 1, 0);
  EXPECT_TRUE(cache.Add(rr));
  // At the very instant of expiry a record is already hidden from lookups, while CleanExpired
  // removes it only once the clock is later.
  EXPECT_TRUE(Lookup("h.", dns::kTypeA).empty());
  clock.Advance(base::Nanosecond);
  std::vector<RRPtr> gone = cache.CleanExpired();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], rr);
}

TEST_F(CacheTest, HolesReused) {
  RRPtr short1 = A("h.", 1, 10);
  ASSERT_TRUE(cache.Add(short1));
  ASSERT_TRUE(cache.Add(A("h.", 2)));
  ASSERT_TRUE(cache.Add(A("h.", 3)));
  clock.Advance(base::Second * 11);
  ASSERT_EQ(cache.CleanExpired(), std::vector<RRPtr>{short1});
  RRPtr next = A("h.", 4);
  EXPECT_TRUE(cache.Add(next));
  std::vector<RRPtr> got = Lookup("h.", dns::kTypeA);
  ASSERT_EQ(got.size(), 3u);
  // The cleaned record stood first and the new one takes its place, giving 4, 2, 3; appended, it
  // would come last.
  EXPECT_EQ(got[0], next);
}

TEST_F(CacheTest, LookupDelivers) {
  ASSERT_TRUE(cache.Add(A("h.", 1, 20)));
  ASSERT_TRUE(cache.Add(Txt("h.", {"x"}, 20)));
  ASSERT_TRUE(cache.Add(Srv("h.", 1, 5)));
  ASSERT_TRUE(cache.Add(A("other.", 9)));
  // No cleaning runs in this test, so Lookup itself has to skip the SRV record that expired at 5
  // s.
  clock.Advance(base::Millisecond * 9500);
  // Type 255: every type of the name with life left; remaining time in
  // whole seconds, 10.5 s as 10.
  std::vector<RRPtr> any = Lookup("h.", dns::kTypeANY);
  ASSERT_EQ(any.size(), 2u);
  for (const RRPtr& rr : any) EXPECT_EQ(rr->Header().Ttl, 10u) << dns::String(*rr);
  EXPECT_TRUE(Lookup("h.", dns::kTypeSRV).empty());  // only an expired entry
  EXPECT_TRUE(Lookup("h.", dns::kTypeAAAA).empty());
  EXPECT_TRUE(Lookup("nobody.", dns::kTypeANY).empty());
  // Less than a second left goes out as 0.
  clock.Advance(base::Millisecond * 10400);
  std::vector<RRPtr> last = Lookup("h.", dns::kTypeA);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]->Header().Ttl, 0u);
}

// Cleaning frees what it empties: the cache's size follows its live records,
// not every name it ever heard.
TEST_F(CacheTest, CleanFreesNames) {
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(cache.Add(A("host" + std::to_string(i) + ".local.", 1, 1)));
  }
  ASSERT_TRUE(cache.Add(A("live.local.", 1, 120)));
  ASSERT_TRUE(cache.Add(Txt("live.local.", {"short"}, 1)));
  clock.Advance(base::Second * 2);
  // The 10000 hosts and the short TXT. The name live.local. stays, as its A record lives on.
  EXPECT_EQ(cache.CleanExpired().size(), 10001u);
  EXPECT_EQ(cache.NameCount(), 1u);
  EXPECT_TRUE(Lookup("live.local.", dns::kTypeTXT).empty());
  clock.Advance(base::Second * 120);
  EXPECT_EQ(cache.CleanExpired().size(), 1u);
  EXPECT_EQ(cache.NameCount(), 0u);
  // A name heard again after that starts afresh.
  EXPECT_TRUE(cache.Add(A("host1.local.", 1)));
  EXPECT_EQ(Lookup("host1.local.", dns::kTypeA).size(), 1u);
}

// At log level 2 every change is a dated line on standard error.
TEST_F(CacheTest, LogLines) {
  rrCache logged(2, &clock);
  ::testing::internal::CaptureStderr();
  logged.Add(A("h.", 1));
  logged.Add(A("h.", 2, 0));
  // No time has passed, so the record with Ttl 0 stays. The cleaning a nanosecond later makes the
  // hole that address 3 fills.
  logged.CleanExpired();
  clock.Advance(base::Nanosecond);
  logged.CleanExpired();
  logged.Add(A("h.", 3));
  logged.Add(A("h.", 3, 120, 0x8001));
  logged.Add(A("h.", 3));
  std::string out = ::testing::internal::GetCapturedStderr();
  const std::string a1 = "{Name=h., Rrtype=1, Class=1, Ttl=120, Rdlength=0, A=0.0.0.1}";
  const std::string a2 = "{Name=h., Rrtype=1, Class=1, Ttl=0, Rdlength=0, A=0.0.0.2}";
  const std::string a3 = "{Name=h., Rrtype=1, Class=1, Ttl=120, Rdlength=0, A=0.0.0.3}";
  const std::string f3 = "{Name=h., Rrtype=1, Class=32769, Ttl=120, Rdlength=0, A=0.0.0.3}";
  // Five additions give six lines: the flush adds one, and the two cleanings write none.
  const std::string want[] = {
      "adding cached entry for " + a1 + " (append)",
      "adding cached entry for " + a2 + " (append)",
      "adding cached entry for " + a3 + " (in a hole)",
      "cache flush for " + f3,
      "adding cached entry for " + f3 + " (append)",
      "replacing cached entry for " + f3 + " with " + a3,
  };
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
  // Has to end the test on a mismatch, since the loop below indexes want by line.
  ASSERT_EQ(lines.size(), std::size(want)) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // "2026/12/15 08:30:00 " before each text.
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"))(lines[i]))
        << lines[i];
    // Date, space, time and space take 10 + 1 + 8 + 1 = 20 characters.
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

}  // namespace
}  // namespace mdnssd
