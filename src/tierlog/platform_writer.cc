#include "tierlog/platform_writer.h"

#include <string>

#include "platform/log_service.h"
#include "tierlog/log.h"

namespace tierlog {
namespace {

class platformWriter final : public flushSyncWriter {
 public:
  platformWriter(int32_t prio, std::string_view tag) : prio_(prio), tag_(tag) {}

  base::Error Flush() override { return {}; }
  base::Error Sync() override { return {}; }

  // One service entry per line; the text after the last line feed is handed
  // on only when it is not empty, so a record ending in a line feed makes no
  // empty entry.
  base::Result<size_t> Write(std::string_view bytes) override {
    std::string_view rest = bytes;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      writePiece(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    if (!rest.empty()) writePiece(rest);
    return bytes.size();
  }

 private:
  void writePiece(std::string_view piece) {
    // The service takes zero-terminated text: a piece holding a zero byte
    // ends there.
    std::string text(piece);
    platform::GetLogService()->write(prio_, tag_.c_str(), text.c_str());
  }

  const int32_t prio_;
  const std::string tag_;
};

}  // namespace

int32_t PlatformPriority(Severity s) {
  if (s.Get() <= kInfo.Get()) return 4;
  if (s == kWarning) return 5;
  if (s == kError) return 6;
  return 7;
}

std::unique_ptr<flushSyncWriter> newPlatformWriter(std::string_view tag, Severity severity) {
  return std::make_unique<platformWriter>(PlatformPriority(severity), tag);
}

std::unique_ptr<flushSyncWriter> newFlushSyncWriter(const Log& logger, Severity severity) {
  return newPlatformWriter(logger.name(), severity);
}

}  // namespace tierlog
