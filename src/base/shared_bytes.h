// SharedBytes: a read-only view of bytes that keeps the buffer holding them
// alive. Many views share one buffer; the buffer is freed when its last view
// goes. This is how bytes read from a transport travel upwards without being
// copied: the transport reads one message into a std::string, hands it over
// as a SharedBytes, and each layer above takes views of the part it decodes
// (a connection message's payload, a flow's queued data). Whoever holds a
// view holds exactly what it needs to read it, for as long as it keeps it.
//
//   std::string msg = ReadFromSocket();            // one transport message
//   base::SharedBytes all(std::move(msg));         // owns it, no copy
//   base::SharedBytes payload = all.Sub(3);        // bytes 3.. of the same buffer
//   all = {};                                      // payload keeps the buffer alive
//   Use(payload.view());
//
// What a view may rely on: the bytes it shows never change while any view of
// them exists. An owning SharedBytes is made from a std::string (moved in,
// never copied) or by Copy; nothing can write through a view. The one
// exception is Borrow, a view that owns nothing: the caller keeps the bytes
// alive and unchanged while the view (and every Sub of it) is used. It is
// meant for handing a caller's buffer to a synchronous write, never for
// anything kept beyond the call.
//
// A SharedBytes is a value: cheap to copy (a shared pointer and a span) and
// safe to pass between threads; distinct threads may read the same buffer
// through their own views at once.
#ifndef BASE_SHARED_BYTES_H_
#define BASE_SHARED_BYTES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class SharedBytes {
 public:
  // No bytes.
  SharedBytes() = default;
  // Owns the string's bytes (moved in; a copy of an lvalue is the caller's
  // choice, made explicit by std::string(s)).
  explicit SharedBytes(std::string bytes)
      : owner_(std::make_shared<const std::string>(std::move(bytes))), view_(*owner_) {}
  // All the bytes of a buffer someone else made (with a deleter of their
  // own, say, that recycles it); null is no bytes.
  explicit SharedBytes(std::shared_ptr<const std::string> owner)
      : owner_(std::move(owner)), view_(owner_ ? std::string_view(*owner_) : std::string_view()) {}
  // A new buffer holding a copy of the bytes.
  static SharedBytes Copy(std::string_view bytes) { return SharedBytes(std::string(bytes)); }
  // A view that owns nothing (see the header comment).
  static SharedBytes Borrow(std::string_view bytes) {
    SharedBytes b;
    b.view_ = bytes;
    return b;
  }

  // The bytes [offset, offset + n) of this view, sharing its buffer. An
  // offset beyond the end, or a count reaching past it, is clipped to the end.
  SharedBytes Sub(size_t offset, size_t n = std::string_view::npos) const {
    SharedBytes b;
    b.owner_ = owner_;
    b.view_ = offset >= view_.size() ? std::string_view() : view_.substr(offset, n);
    return b;
  }

  std::string_view view() const { return view_; }
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // A copy of the bytes, owned by the caller.
  std::string ToString() const { return std::string(view_); }
  // Whether this view keeps a buffer alive (false for Borrow and for no bytes).
  bool owning() const { return owner_ != nullptr; }

  // Views compare by their bytes, not by their buffer.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view_ == b.view_; }
  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

}  // namespace base

#endif  // BASE_SHARED_BYTES_H_
