/*
 * Checks how popFront cuts a message into pieces and how writerQueue hands out the turn to write.
 * The cutting tests turn strings into payloads, cut them, and compare piece, remainder and byte
 * count as strings again. The queue tests use writers that append their name to a shared log when
 * notified, so the log is the order of grants.
 */
#include "x/ref/runtime/internal/flow/conn/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace x::ref::runtime::internal::flow::conn {
namespace {

// Each string becomes one payload, empty ones included, so part boundaries survive into the
// comparison.
std::deque<Payload> Parts(const std::vector<std::string>& ps) {
  std::deque<Payload> out;
  for (const std::string& p : ps) out.push_back(Payload(p));
  return out;
}

std::vector<std::string> Strings(const std::vector<Payload>& ps) {
  std::vector<std::string> out;
  for (const Payload& p : ps) out.push_back(p.ToString());
  return out;
}

TEST(PopFrontTest, Cuts) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    uint64_t count;
    std::vector<std::string> piece;
    std::vector<std::string> rest;
  };
  std::string a10(10, 'a'), b20(20, 'b'), c30(30, 'c');
  const Case cases[] = {
      {"cuts inside a part",
       {a10, b20, c30},
       25,
       {a10, std::string(15, 'b')},
       {std::string(5, 'b'), c30}},
      {"whole parts", {a10, b20}, 30, {a10, b20}, {}},
      {"ample credit", {a10}, 65536, {a10}, {}},
      {"zero credit takes nothing", {a10}, 0, {}, {a10}},
      {"empty parts go along", {"", a10, "", b20}, 11, {"", a10, "", "b"}, {std::string(19, 'b')}},
      {"full piece stops before empty parts", {a10, "", b20}, 10, {a10}, {"", b20}},
      {"nothing left", {}, 10, {}, {}},
  };
  for (const Case& c : cases) {
    std::deque<Payload> rest = Parts(c.parts);
    std::vector<Payload> out;
    // The expected count is the sum of the piece's sizes, so it falls below count when the parts
    // run out: 30 parts bytes against 65536 would give 30.
    uint64_t want = 0;
    for (const std::string& p : c.piece) want += p.size();
    EXPECT_EQ(popFront(rest, out, c.count), want) << c.name;
    EXPECT_EQ(Strings(out), c.piece) << c.name;
    EXPECT_EQ(Strings(std::vector<Payload>(rest.begin(), rest.end())), c.rest) << c.name;
  }
}

TEST(PopFrontTest, MessageOfOneHundredFiftyThousandBytes) {
  for (uint64_t unit : {uint64_t{65536}, uint64_t{65536 - 32}}) {
    std::deque<Payload> rest = Parts({std::string(150000, 'x')});
    std::vector<uint64_t> pieces;
    // Ends because unit is above zero, so each call on a non-empty message shortens it.
    while (!rest.empty()) {
      std::vector<Payload> out;
      pieces.push_back(popFront(rest, out, unit));
    }
    // For 65536 the last piece is 150000 - 131072 = 18928 bytes; for 65504 it is 18992.
    std::vector<uint64_t> want{unit, unit, 150000 - 2 * unit};
    EXPECT_EQ(pieces, want);
  }
}

class fakeWriter : public writer {
 public:
  fakeWriter(std::string n, int p, std::vector<std::string>* log) : name(n), p_(p), log_(log) {}
  int priority() const override { return p_; }
  void notify() override { log_->push_back(name); }
  std::string name;

 private:
  int p_;
  std::vector<std::string>* log_;
};

TEST(WriterQueueTest, PrioritiesFirstThenTurns) {
  std::vector<std::string> log;
  writerQueue q;
  fakeWriter f1("f1", kFlowPriority, &log), f2("f2", kFlowPriority, &log);
  fakeWriter ctl("ctl", kControlPriority, &log), td("td", kTearDownPriority, &log);
  q.activate(&f1);
  q.activate(&f2);
  q.activate(&f1);  // already in: no second entry
  q.notifyNext(nullptr);
  EXPECT_EQ(q.writing(), &f1);
  // A control message queued while f1 writes goes next, teardown last.
  q.activate(&td);
  q.activate(&ctl);
  q.notifyNext(nullptr);  // f1 still holds the turn: nothing happens
  q.notifyNext(&f1);
  EXPECT_EQ(q.writing(), &ctl);
  // Leaving the ring comes before passing the turn; otherwise ctl, still heading the first ring,
  // would be granted again.
  q.deactivate(&ctl);
  q.notifyNext(&ctl);
  // f2 stays in its ring, which turned to f1 when f2 was granted, so f1 is next.
  q.notifyNext(&f2);
  // Leaving the ring does not give up the turn: f1 remains the holder until notifyNext(&f1) below,
  // which finds only td waiting.
  q.deactivate(&f1);
  q.deactivate(&f2);
  q.notifyNext(&f1);
  EXPECT_EQ(log, (std::vector<std::string>{"f1", "ctl", "f2", "f1", "td"}));
  q.deactivate(&td);
  q.notifyNext(&td);
  EXPECT_EQ(q.writing(), nullptr);
  for (int p = 0; p < kNumPriorities; ++p) EXPECT_EQ(q.head(p), nullptr);
}

TEST(WriterQueueTest, NewcomerGoesBeforeALoneWriterHoldingTheTurn) {
  std::vector<std::string> log;
  writerQueue q;
  fakeWriter a("a", 1, &log), b("b", 1, &log);
  q.activate(&a);
  q.notifyNext(nullptr);  // a writes, alone in its ring
  // a is both head and holder, so b becomes head; with a left as head, a would be granted twice
  // running.
  q.activate(&b);
  q.notifyNext(&a);
  q.notifyNext(&b);
  q.notifyNext(&a);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(WriterQueueTest, DeactivateKeepsTheRingWhole) {
  std::vector<std::string> log;
  writerQueue q;
  fakeWriter a("a", 1, &log), b("b", 1, &log), c("c", 1, &log);
  q.activate(&a);
  q.activate(&b);
  q.activate(&c);
  q.deactivate(&b);
  q.deactivate(&b);  // in no ring: unchanged
  EXPECT_EQ(b.next, &b);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.next, &a);
  EXPECT_EQ(a.prev, &c);
  // a is the head, so the head moves on to c, whose links then close on itself.
  q.deactivate(&a);
  EXPECT_EQ(q.head(1), &c);
  EXPECT_EQ(c.next, &c);
}

}  // namespace
}  // namespace x::ref::runtime::internal::flow::conn
