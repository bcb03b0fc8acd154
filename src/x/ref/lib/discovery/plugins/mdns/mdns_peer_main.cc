// A process that advertises and scans over the mDNS plugin, driven line by
// line on standard input; each command answers one line ("ok ..." or
// "err ..."), and what a scan sees comes as "event ..." lines. Tests start
// it on this host (the plugin in loopback mode on a port of the test's
// own) or inside a network namespace they made.
//
//   plugin <host> <port>                 the plugin alone (port 0: 5353)
//   announce <iface> <attribute bytes>   its TXT strings, in hex: ok <instance> <hex>,...
//   instance <host> <port>               a discovery instance over the plugin, on lo:
//                                        ok <its principal's public key>
//   trust <public key>                   the other peer's blessings as roots
//   advertise <iface> <address> <attachment bytes>   ok <id>
//   readvertise <address>                the same id, a new address
//   stop                                 ends the advertisement
//   scan <interface name>                event found|lost <id> ...
//   attachment <id> <name>               ok <length> <first byte>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/signal.h"
#include "x/ref/lib/discovery/discovery.h"
#include "x/ref/lib/discovery/discovery_testutil.h"
#include "x/ref/lib/discovery/plugins/mdns/encoding.h"
#include "x/ref/lib/discovery/plugins/mdns/mdns.h"
#include "x/ref/lib/discovery/types.h"
#include "y42/context/context.h"
#include "y42/runtime.h"
#include "y42/security/principal.h"

namespace {

namespace disc = ::x::ref::lib::discovery;
namespace ydisc = ::y42::discovery;
namespace context = ::y42::context;
namespace mdns = ::x::ref::lib::discovery::plugins::mdns;

base::Mutex outMu;

// Scan tasks and the command loop both write here; the mutex keeps their lines whole, and
// std::endl flushes each one so that a reader on a pipe sees it at once.
void say(const std::string& line) {
  base::MutexLock l(&outMu);
  std::cout << line << std::endl;
}

// Two lower-case digits a byte, high half first: "k" (0x6b) becomes "6b". The unsigned char keeps
// bytes from 0x80 up from giving a negative index.
std::string hexOf(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The reverse of hexOf: "6b76" becomes "kv". A last digit without a partner is ignored.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Holds the state that one command leaves for the next. The plugin command sets root_ and plugin_,
// which announce uses; the instance command sets env_ and session_, which trust, advertise, scan
// and attachment rely on.
class peer {
 public:
  // The scans are cancelled before their tasks are joined, because each task reads until its
  // update channel closes. The factory is shut down after that. plugin_ is set only by the plugin
  // command; an instance's plugin belongs to its factory.
  ~peer() {
    for (auto& [ctx, cancel] : scans_) cancel();
    stopAd();
    for (auto& t : scanTasks_) t.Join();
    if (factory_) factory_->Shutdown();
    if (plugin_) plugin_->Close();
  }

  // Runs until standard input ends, one command at a time. A failed command answers "err ..." and
  // the loop goes on.
  void run() {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      if (cmd == "plugin") {
        std::string host;
        int port = 0;
        in >> host >> port;
        std::tie(root_, rootCancel_) = context::RootContext();
        auto p = mdns::newWithLoopback(root_, host, port, false);
        if (!p.ok()) {
          say("err " + p.error().ToString());
          continue;
        }
        plugin_ = *p;
        say("ok");
      } else if (cmd == "announce") {
        std::string iface;
        size_t attrLen = 0;
        in >> iface >> attrLen;
        announce(iface, attrLen);
      } else if (cmd == "instance") {
        std::string host;
        int port = 0;
        in >> host >> port;
        env_ = std::make_unique<disc::testing::LoopbackEnv>();
        auto p = mdns::newWithLoopback(env_->ctx(), host, port, true);
        if (!p.ok()) {
          say("err " + p.error().ToString());
          continue;
        }
        auto f = disc::NewFactory(env_->ctx(), {*p});
        if (!f.ok()) {
          say("err " + f.error().ToString());
          continue;
        }
        factory_ = *f;
        session_ = factory_->New(env_->ctx()).value();
        // The key goes out in hex so that it fits in one word of the answer, the form in which
        // trust reads it back on the other peer.
        say("ok " + hexOf(::y42::GetPrincipal(env_->ctx())->PublicKey()->MarshalBinary()));
      } else if (cmd == "trust") {
        std::string key;
        in >> key;
        base::Error err = ::y42::GetPrincipal(env_->ctx())
                              ->Roots()
                              ->Add(unhex(key), ::y42::security::BlessingPattern("discovery-test"));
        say(err ? "err " + err.ToString() : "ok");
      } else if (cmd == "advertise") {
        // Starts from an empty advertisement, so no id or attachment of an earlier one carries
        // over.
        ad_ = ydisc::Advertisement();
        size_t attachmentLen = 0;
        std::string addr;
        in >> ad_.InterfaceName >> addr >> attachmentLen;
        ad_.Addresses = {addr};
        ad_.Attributes["k"] = "v";
        if (attachmentLen > 0) ad_.Attachments["photo"] = std::string(attachmentLen, 'p');
        advertise();
      } else if (cmd == "readvertise") {
        std::string addr;
        in >> addr;
        // The old advertisement has fully ended before the new one starts. ad_ is kept, and with
        // it the id; only the addresses change.
        stopAd();
        ad_.Addresses = {addr};
        advertise();
      } else if (cmd == "stop") {
        stopAd();
        say("ok");
      } else if (cmd == "scan") {
        std::string iface;
        in >> iface;
        scan(iface);
      } else if (cmd == "attachment") {
        std::string id, name;
        in >> id >> name;
        attachment(id, name);
      } else {
        say("err unknown command " + cmd);
      }
    }
  }

 private:
  // The id, address and timestamp are fixed, so the printed TXT strings vary only with the
  // interface name and the attribute length.
  void announce(const std::string& iface, size_t attrLen) {
    disc::AdInfo a;
    for (int i = 0; i < 16; ++i) a.Ad.Id[i] = static_cast<uint8_t>(0x10 + i);
    a.Ad.InterfaceName = iface;
    a.Ad.Addresses = {"/127.0.0.1:1"};
    a.Ad.Attributes["big"] = std::string(attrLen, 'a');
    a.TimestampNs = 42;
    // Built here only to be printed; the plugin builds its own from the same record. A large
    // enough attribute fails at this point, before anything is announced.
    auto txt = mdns::newTxtRecords(a);
    if (!txt.ok()) {
      say("err " + txt.error().ToString());
      return;
    }
    auto [ctx, cancel] = context::WithCancel(root_);
    adCancel_ = cancel;
    adDone_ = base::NewSignal();
    if (base::Error err = plugin_->Advertise(ctx, std::make_shared<const disc::AdInfo>(a),
                                             [d = adDone_] { d->Close(); })) {
      say("err " + err.ToString());
      return;
    }
    std::string hex;
    // The strings are joined by commas: "k" and "v" print as "6b,76".
    for (const auto& s : *txt) hex += (hex.empty() ? "" : ",") + hexOf(s);
    say("ok " + mdns::encodeAdId(a.Ad.Id) + " " + hex);
  }

  void advertise() {
    auto [ctx, cancel] = context::WithCancel(env_->ctx());
    // ad_ goes in by pointer so that the session can fill in its id, which the answer prints and a
    // later readvertise uses again.
    auto done = session_->Advertise(ctx, &ad_, {});
    if (!done.ok()) {
      cancel();
      say("err " + done.error().ToString());
      return;
    }
    // Set only once the session has accepted the advertisement: stopAd waits for the done signal,
    // and a refusal returns none.
    adCancel_ = cancel;
    adDone_ = *done;
    say("ok " + ad_.Id.String());
  }

  // Waits for the advertisement's end, so an "ok" to stop means it is over and not just cancelled.
  // Clearing adCancel_ makes a second call do nothing.
  void stopAd() {
    if (!adCancel_) return;
    adCancel_();
    adDone_->Wait();
    adCancel_ = nullptr;
  }

  void scan(const std::string& iface) {
    auto [ctx, cancel] = context::WithCancel(env_->ctx());
    // The query selects by interface name: for printer it reads v.InterfaceName="printer".
    auto updates = session_->Scan(ctx, "v.InterfaceName=\"" + iface + "\"");
    if (!updates.ok()) {
      cancel();
      say("err " + updates.error().ToString());
      return;
    }
    // No command ends a single scan; the cancel function is kept for the destructor.
    scans_.emplace_back(ctx, cancel);
    base::Chan<ydisc::UpdatePtr> ch = *updates;
    scanTasks_.push_back(base::Go("peer-scan", [this, ch] {
      while (auto u = ch.Recv()) {
        const ydisc::UpdatePtr& up = *u;
        {
          // Stored before the event is printed, so an attachment command sent in reply to the
          // event finds its update.
          base::MutexLock l(&updatesMu_);
          updates_[up->Id().String()] = up;
        }
        if (up->IsLost()) {
          say("event lost " + up->Id().String());
          continue;
        }
        std::string addrs;
        for (const auto& a : up->Addresses()) addrs += (addrs.empty() ? "" : ",") + a;
        // Several addresses are joined by commas, as in "event found <id> printer /a:1,/b:2 k=v".
        say("event found " + up->Id().String() + " " + up->InterfaceName() + " " + addrs +
            " k=" + up->Attribute("k"));
      }
    }));
    say("ok");
  }

  void attachment(const std::string& id, const std::string& name) {
    ydisc::UpdatePtr up;
    {
      // Only the pointer is copied under the mutex. The fetch below can take a while, and scan
      // tasks must be able to record updates meanwhile.
      base::MutexLock l(&updatesMu_);
      auto it = updates_.find(id);
      if (it != updates_.end()) up = it->second;
    }
    if (!up) {
      say("err no update for " + id);
      return;
    }
    auto ch = up->Attachment(env_->ctx(), name);
    auto got = disc::testing::RecvWithin(ch);
    if (!got) {
      say("err no attachment");
    } else if (got->Error) {
      say("err " + got->Error.ToString());
    } else {
      // 700 bytes of "p" answer "ok 700 p"; empty data answers "ok 0 -", which keeps the number of
      // fields the same.
      say("ok " + std::to_string(got->Data.size()) + " " +
          (got->Data.empty() ? std::string("-") : got->Data.substr(0, 1)));
    }
  }

  context::Ptr root_;
  context::CancelFunc rootCancel_;
  std::unique_ptr<disc::testing::LoopbackEnv> env_;
  std::shared_ptr<disc::Plugin> plugin_;
  std::shared_ptr<disc::Factory> factory_;
  std::shared_ptr<ydisc::T> session_;
  ydisc::Advertisement ad_;
  context::CancelFunc adCancel_;
  base::SignalPtr adDone_;
  std::vector<std::pair<context::Ptr, context::CancelFunc>> scans_;
  std::vector<base::Task> scanTasks_;
  // Guards updates_, which scan tasks write and the command loop reads.
  base::Mutex updatesMu_;
  // The latest update for each id across all scans, a lost one included.
  std::map<std::string, ydisc::UpdatePtr> updates_;
};

}  // namespace

int main() {
  {
    // The inner block destroys the peer before the exit below, which runs no destructors: its
    // scans, advertisement and plugin end here.
    peer p;
    p.run();
  }
  // The runtime's process-wide objects stay for the process's life: the
  // exit skips static destructors that its last tasks may still reach.
  std::cout.flush();
  std::_Exit(0);
}
