#include "x/ref/lib/pubsub/pubsub.h"

#include <gtest/gtest.h>

namespace x::ref::lib::pubsub {
namespace {

class IntSetting : public Setting {
 public:
  IntSetting(std::string name, int v) : name_(std::move(name)), v_(v) {}
  std::string Description() const override { return "an int"; }
  std::string Name() const override { return name_; }
  std::string String() const override { return name_ + "=" + std::to_string(v_); }
  base::Any Value() const override { return base::Any(int64_t{v_}); }

 private:
  std::string name_;
  int v_;
};

SettingPtr S(const std::string& name, int v) { return std::make_shared<IntSetting>(name, v); }

// The settings of a view, as "name=value" texts in name order.
std::vector<std::string> Texts(const Stream& st) {
  std::vector<std::string> out;
  for (const auto& [name, s] : st.Latest) out.push_back(s->String());
  return out;
}

std::string Recv(const SettingChan& ch) {
  std::optional<SettingPtr> s = ch.Recv();
  return s ? (*s)->String() : "closed";
}

TEST(PublisherTest, BadRequests) {
  Publisher pub;
  SettingChan in;
  base::Result<base::SignalPtr> r = pub.CreateStream("net", "d", SettingChan::Nil());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), "yx/x/ref/lib/pubsub.errNeedNonNilChannel");
  EXPECT_EQ(r.error().ToString(), "must provide a non-nil channel");
  ASSERT_TRUE(pub.CreateStream("net", "d", in).ok());
  r = pub.CreateStream("net", "other", SettingChan());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(yerror::IDOf(r.error()), errStreamExists.ID);
  EXPECT_EQ(r.error().ToString(), "stream net already exists");

  base::Result<Stream> f = pub.ForkStream("nope", SettingChan(1));
  EXPECT_EQ(f.error().ToString(), "stream nope doesn't exist");
  EXPECT_EQ(yerror::IDOf(pub.CloseFork("nope", SettingChan(1))), errStreamDoesntExist.ID);
  EXPECT_EQ(yerror::IDOf(pub.ForkStream("net", SettingChan::Nil()).error()),
            errNeedNonNilChannel.ID);
  EXPECT_FALSE(pub.Latest("nope").has_value());

  pub.Shutdown();
  // Shutdown is tested before the name.
  for (const char* name : {"net", "nope"}) {
    f = pub.ForkStream(name, SettingChan(1));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().ToString(), std::string("stream ") + name + " has been shut down");
    EXPECT_EQ(yerror::IDOf(pub.CloseFork(name, SettingChan(1))), errStreamShutDown.ID);
  }
  in.Close();
}

TEST(PublisherTest, EverySettingReachesASubscriberOnce) {
  Publisher pub;
  SettingChan in;
  ASSERT_TRUE(pub.CreateStream("net", "network", in).ok());
  SettingChan a(8), b(8);
  base::Result<Stream> fa = pub.ForkStream("net", a);
  ASSERT_TRUE(fa.ok());
  EXPECT_EQ(fa->Name, "net");
  EXPECT_EQ(fa->Description, "network");
  EXPECT_TRUE(fa->Latest.empty());

  in.Send(S("x", 1));
  EXPECT_EQ(Recv(a), "x=1");  // recorded before it was sent
  base::Result<Stream> fb = pub.ForkStream("net", b);
  ASSERT_TRUE(fb.ok());
  EXPECT_EQ(Texts(*fb), std::vector<std::string>{"x=1"});

  in.Send(S("y", 2));
  in.Send(S("x", 3));
  EXPECT_EQ(Recv(a), "y=2");
  EXPECT_EQ(Recv(a), "x=3");
  EXPECT_EQ(Recv(b), "y=2");  // x=1 came in the view only
  EXPECT_EQ(Recv(b), "x=3");
  // The later setting of a name replaces the earlier.
  EXPECT_EQ(Texts(*pub.Latest("net")), (std::vector<std::string>{"x=3", "y=2"}));

  in.Close();
  EXPECT_EQ(Recv(a), "closed");
  EXPECT_EQ(Recv(b), "closed");
  // The stream stays: a late subscriber gets the record and nothing else.
  SettingChan late(1);
  base::Result<Stream> fl = pub.ForkStream("net", late);
  ASSERT_TRUE(fl.ok());
  EXPECT_EQ(Texts(*fl), (std::vector<std::string>{"x=3", "y=2"}));
  EXPECT_FALSE(late.TryRecv().has_value());
  EXPECT_FALSE(late.Closed());
}

TEST(PublisherTest, CloseForkHandsTheChannelBack) {
  Publisher pub;
  SettingChan in;
  ASSERT_TRUE(pub.CreateStream("s", "d", in).ok());
  SettingChan twice(4), other(4), never(1);
  ASSERT_TRUE(pub.ForkStream("s", twice).ok());
  ASSERT_TRUE(pub.ForkStream("s", twice).ok());
  ASSERT_TRUE(pub.ForkStream("s", other).ok());
  EXPECT_TRUE(pub.CloseFork("s", never).ok());  // not subscribed: nothing changes
  EXPECT_TRUE(pub.CloseFork("s", twice).ok());  // one of the two goes
  in.Send(S("v", 1));
  EXPECT_EQ(Recv(other), "v=1");
  EXPECT_EQ(Recv(twice), "v=1");
  EXPECT_TRUE(pub.CloseFork("s", twice).ok());
  in.Send(S("v", 2));
  EXPECT_EQ(Recv(other), "v=2");
  in.Close();
  EXPECT_EQ(Recv(other), "closed");
  // Handed back: never closed by the publisher, and nothing more on it.
  EXPECT_FALSE(twice.Closed());
  EXPECT_FALSE(twice.TryRecv().has_value());
}

TEST(PublisherTest, Shutdown) {
  Publisher pub;
  EXPECT_EQ(pub.String(), "");
  SettingChan in1, in2;
  base::Result<base::SignalPtr> stop = pub.CreateStream("b", "second", in2);
  ASSERT_TRUE(pub.CreateStream("a", "first", in1).ok());
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(pub.String(), "(a: first) (b: second)");
  SettingChan sub(1);
  ASSERT_TRUE(pub.ForkStream("a", sub).ok());

  pub.Shutdown();
  EXPECT_TRUE((*stop)->Closed());
  EXPECT_EQ(Recv(sub), "closed");
  pub.Shutdown();
  EXPECT_EQ(pub.String(), "shutdown");

  // Inputs are still taken and recorded.
  in1.Send(S("k", 1));
  in1.Send(S("k", 2));
  in1.Send(S("j", 3));  // taken only once k=2 was recorded
  std::vector<std::string> got = Texts(*pub.Latest("a"));
  EXPECT_EQ(got[got.size() - 1], "k=2");
  // A stream made now starts stopped.
  SettingChan in3;
  base::Result<base::SignalPtr> late = pub.CreateStream("c", "late", in3);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE((*late)->Closed());
  in1.Close();
  in2.Close();
  in3.Close();
}

TEST(PublisherTest, ShutdownFreesAStreamHeldUpByASlowSubscriber) {
  Publisher pub;
  SettingChan in;
  ASSERT_TRUE(pub.CreateStream("s", "d", in).ok());
  SettingChan slow;  // unbuffered, and nobody receives
  ASSERT_TRUE(pub.ForkStream("s", slow).ok());
  in.Send(S("v", 1));  // the task now waits on the slow subscriber
  pub.Shutdown();
  in.Send(S("v", 2));  // taken again: the wait ended
  EXPECT_EQ(Recv(slow), "closed");
  in.Close();
}

}  // namespace
}  // namespace x::ref::lib::pubsub
