/*
 * Serves a key-value store from a copy-on-write trie held in memory. The engine and its snapshots
 * read through one shared base, which checks a stored error under the object's mutex before it
 * touches the trie. Writes arrive as batches and replace the engine's version of the trie, while
 * snapshots and streams keep the version they began with. Each snapshot or stream is tied to the
 * resource node of the object it was made from, so ending that object ends it too.
 */
#include "x/ref/services/tidestore/store/memstore/memstore.h"

#include <string>
#include <utility>

#include "base/fatal.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "x/ref/services/tidestore/store/ptrie/ptrie.h"

namespace x::ref::services::tidestore::store::memstore {
namespace {

using transactions::WriteOp;
using transactions::WriteType;

class stream final : public Stream, public std::enable_shared_from_this<stream> {
 public:
  stream(const ptrie::T& data, std::string_view start, std::string_view limit)
      : pstream_(data.Scan(start, limit)) {}
  ~stream() override { Cancel(); }

  // Makes the stream and ties it to its parent's node.
  static std::shared_ptr<Stream> Make(const ptrie::T& data, ResourceNode& parent,
                                      std::string_view start, std::string_view limit) {
    // The tie is made after construction because it needs the shared pointer, which a constructor
    // does not have yet.
    auto s = std::make_shared<stream>(data, start, limit);
    internal::AddChildOf<stream>(parent, s->node_, s, [](stream& s) { s.Cancel(); });
    return s;
  }

  // Once done_ is set the trie stream is not asked again. Running out of keys closes the node at
  // once and leaves err_ unset, so that Err can tell an exhausted stream from a canceled one.
  bool Advance() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (done_) return false;
    done_ = !pstream_.Advance();
    if (done_) node_->Close();
    return !done_;
  }

  // Needs a pair staged by Advance: before the first call, or after the trie stream ran out, the
  // trie's Key is fatal. Cancel leaves pstream_ alone, so a staged pair stays readable after it.
  std::string_view Key(std::string* buf) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return pstream_.Key(buf);
  }

  std::string_view Value(std::string* buf) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    // The type is certain because WriteBatch stores nothing but std::string in the trie.
    return CopyIntoBuffer(buf, *pstream_.Value().Get<std::string>());
  }

  base::Error Err() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return ConvertError(err_);
  }

  // Does nothing on a stream that is exhausted or already canceled, so a scan that ran to its end
  // does not report a cancellation later.
  void Cancel() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (done_) return;
    done_ = true;
    node_->Close();
    err_ = NewCanceled("canceled stream");
  }

 private:
  base::Mutex mu_;
  const std::shared_ptr<ResourceNode> node_ = ResourceNode::New();
  ptrie::Stream pstream_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
};

// What the engine and its snapshots share: reads of a trie under the
// object's mutex until the object ends, and the end itself, which ends every
// stream still open on it. A stream holds the trie version it was opened on,
// so later writes to the engine never show in it.
class trieReader {
 public:
  base::Error Get(std::string_view key, std::string* value) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    base::Any v = data_.Get(key);
    if (v.Empty()) return ErrUnknownKey.New(nullptr, key);
    CopyIntoBuffer(value, *v.Get<std::string>());
    return base::Error();
  }

  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    // After the end the caller still gets a stream object, one that carries the stored error, and
    // not a null pointer.
    if (err_) return std::make_shared<InvalidStream>(err_);
    return stream::Make(data_, *node_, start, limit);
  }

 protected:
  explicit trieReader(ptrie::T data) : data_(std::move(data)) {}

  // The first call ends the object with Canceled(what); later calls return
  // that error.
  base::Error end(std::string_view what) EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    // The children end while mu_ is still held, so neither Scan nor NewSnapshot can tie a new one
    // to node_ between its closing and the setting of err_.
    node_->Close();
    err_ = NewCanceled(what);
    return base::Error();
  }

  base::Mutex mu_;
  // The parent of the streams opened on this object; a snapshot's node is itself a child of the
  // engine's.
  const std::shared_ptr<ResourceNode> node_ = ResourceNode::New();
  ptrie::T data_ GUARDED_BY(mu_);  // a snapshot's never changes
  base::Error err_ GUARDED_BY(mu_);
};

class snapshot final : public Snapshot, private trieReader {
 public:
  explicit snapshot(ptrie::T data) : trieReader(std::move(data)) {}
  // The result is dropped because the snapshot may have ended before, by its own Abort or the
  // engine's Close.
  ~snapshot() override { Abort().IgnoreError(); }

  static std::shared_ptr<Snapshot> Make(ptrie::T data, ResourceNode& parent) {
    auto s = std::make_shared<snapshot>(std::move(data));
    internal::AddChildOf<snapshot>(parent, s->node_, s,
                                   [](snapshot& s) { s.Abort().IgnoreError(); });
    return s;
  }

  base::Error Abort() override { return end("aborted snapshot"); }
  base::Error Get(std::string_view key, std::string* value) override {
    return trieReader::Get(key, value);
  }
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override {
    return trieReader::Scan(start, limit);
  }
};

class memstore final : public transactions::BatchStore, private trieReader {
 public:
  // Persistent mode is required: Copy in NewSnapshot is fatal without it, and open streams rely on
  // writes leaving the old nodes unchanged.
  memstore() : trieReader(ptrie::New(true)) {}
  ~memstore() override { Close().IgnoreError(); }

  base::Error Close() override { return end("closed store"); }
  base::Error Get(std::string_view key, std::string* value) override {
    return trieReader::Get(key, value);
  }
  std::shared_ptr<Stream> Scan(std::string_view start, std::string_view limit) override {
    return trieReader::Scan(start, limit);
  }

  std::shared_ptr<Snapshot> NewSnapshot() override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return std::make_shared<InvalidSnapshot>(err_);
    return snapshot::Make(data_.Copy(), *node_);
  }

  // The mutex is held over the whole batch, so Get, Scan and NewSnapshot see all of its writes or
  // none. Operations apply in order: a put of k followed by a delete of k leaves k absent.
  base::Error WriteBatch(const std::vector<WriteOp>& batch) override EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (err_) return ConvertError(err_);
    for (const WriteOp& op : batch) {
      switch (op.T) {
        case WriteType::WritePut:
          data_.Put(op.Key, base::Any(std::string(op.Value)));
          break;
        case WriteType::WriteDelete:
          data_.Delete(op.Key);
          break;
        default:
          transactions::FatalUnknownWriteType(op.T);
      }
    }
    return base::Error();
  }
};

}  // namespace

std::shared_ptr<transactions::BatchStore> New() { return std::make_shared<memstore>(); }

}  // namespace x::ref::services::tidestore::store::memstore
