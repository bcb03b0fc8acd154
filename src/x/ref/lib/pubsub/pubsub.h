// A hub of named settings streams. A producer creates a stream fed by its
// input channel; the publisher keeps the latest setting of each name and
// copies every setting, as it arrives, to the stream's subscribers. A
// subscriber joins with ForkStream, which also hands it what was recorded
// so far: every setting reaches it exactly once, either in that copy or on
// its channel.
//
//   pubsub::Publisher pub;
//   base::Chan<pubsub::SettingPtr> in(1);
//   base::SignalPtr stop = *pub.CreateStream("net", "network settings", in);
//   base::Chan<pubsub::SettingPtr> mine(8);
//   base::Result<pubsub::Stream> st = pub.ForkStream("net", mine);
//   in.Send(setting);        // recorded, then sent on `mine`
//   ...
//   in.Close();              // ends the stream; `mine` is closed
//
// Ownership: the producer owns its input and ends the stream by closing it;
// a subscriber channel handed to ForkStream is the publisher's to send on
// and close (at the end of the input or at Shutdown) until CloseFork hands
// it back. Each stream has one task, which runs until its input is closed;
// destroying the publisher waits for those tasks, so producers close their
// inputs first.
//
// A subscriber that stops receiving without CloseFork holds up its stream
// (and through it the producer) until it receives again or the publisher
// shuts down.
//
// Locks: the publisher's lock before a stream's lock, never after; a
// stream's task takes only its stream's lock and never holds it while it
// sends.
#ifndef X_REF_LIB_PUBSUB_PUBSUB_H_
#define X_REF_LIB_PUBSUB_PUBSUB_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/any.h"
#include "base/chan.h"
#include "base/go.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "y42/yerror/yerror.h"

namespace x::ref::lib::pubsub {

namespace yerror = ::y42::yerror;

// One setting of a stream; its Name identifies it within the stream.
class Setting {
 public:
  virtual ~Setting() = default;
  virtual std::string Description() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string String() const = 0;
  virtual base::Any Value() const = 0;
};

using SettingPtr = std::shared_ptr<const Setting>;
using SettingChan = base::Chan<SettingPtr>;

// A view of a stream; Latest is the caller's own copy.
struct Stream {
  std::string Name;
  std::string Description;
  std::map<std::string, SettingPtr> Latest;
};

extern const yerror::ErrorDef<> errNeedNonNilChannel;
extern const yerror::ErrorDef<std::string> errStreamExists;
extern const yerror::ErrorDef<std::string> errStreamShutDown;
extern const yerror::ErrorDef<std::string> errStreamDoesntExist;

// Registers the module's errors; idempotent.
void Init();

class Publisher {
 public:
  Publisher();
  // Shuts down and waits for every stream's task (their inputs closed).
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Starts a stream fed by `input`; returns the publisher's stop signal,
  // closed at Shutdown (already closed after it). Errors: a nil input
  // (errNeedNonNilChannel), a name in use (errStreamExists).
  base::Result<base::SignalPtr> CreateStream(const std::string& name,
                                             const std::string& description, SettingChan input)
      EXCLUDES(mu_);
  // Subscribes `ch` and returns the settings recorded so far. Errors: after
  // Shutdown (errStreamShutDown, tested first), an unknown name
  // (errStreamDoesntExist), a nil channel (errNeedNonNilChannel).
  base::Result<Stream> ForkStream(const std::string& name, SettingChan ch) EXCLUDES(mu_);
  // Unsubscribes one occurrence of `ch` without closing it; a channel that
  // is not subscribed changes nothing. Errors as ForkStream.
  base::Error CloseFork(const std::string& name, const SettingChan& ch) EXCLUDES(mu_);
  // The recorded settings of the stream; nullopt for an unknown name.
  std::optional<Stream> Latest(const std::string& name) EXCLUDES(mu_);
  // "(name: description) ..." per stream in name order; "shutdown" after
  // Shutdown.
  std::string String() EXCLUDES(mu_);
  // Closes the stop signal; every stream then closes its subscribers'
  // channels. Idempotent.
  void Shutdown() EXCLUDES(mu_);

 private:
  struct fork;

  base::SharedMutex mu_;
  const base::SignalPtr stop_;  // constant; closed once, under mu_
  bool shutdown_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<fork>> streams_ GUARDED_BY(mu_);
  std::map<std::string, base::Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace x::ref::lib::pubsub

#endif  // X_REF_LIB_PUBSUB_PUBSUB_H_
