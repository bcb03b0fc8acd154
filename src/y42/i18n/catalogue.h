// i18n::Catalogue: the process-wide message catalogue, mapping a language
// identifier and a message identifier to a message format (format.h).
//
//   i18n::Cat().SetWithBase("en-US", "yx/app.NotFound", "{1:}{2:} not found{:_}");
//   std::string msg = i18n::Cat().Format("en-US", "yx/app.NotFound", params);
//
// Catalogue files hold one format per line: the language identifier, the
// message identifier and the format as a quoted string (double quotes with
// backslash escapes, or back quotes taken literally), separated by blanks;
// anything after the string is ignored, and lines whose language identifier
// begins with "#" are comments:
//
//   en yx/app.NotFound "{1:}{2:} not found{:_}"
//   # a comment
#ifndef Y42_I18N_CATALOGUE_H_
#define Y42_I18N_CATALOGUE_H_

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/any.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "y42/i18n/format.h"
#include "y42/i18n/lang_id.h"

namespace y42::i18n {

// Safe for use from any thread: lookups and Output hold the reader lock,
// stores the writer lock (Merge once per accepted line, never across reads).
class Catalogue {
 public:
  Catalogue() = default;
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The format stored for the language, else for its base language, else
  // empty. There is no other fall-back.
  std::string Lookup(std::string_view lang, std::string_view msg) const EXCLUDES(lock_);

  // What Lookup finds, shared and never changed, or nullptr for none.
  std::shared_ptr<const std::string> LookupFormat(std::string_view lang, std::string_view msg) const
      EXCLUDES(lock_);
  // The format Format uses: the one Lookup finds, else the message
  // identifier followed by "{:_}" when has_params. Shared, never changed:
  // formatting from it later gives what Format gives now.
  std::shared_ptr<const std::string> FormatOf(std::string_view lang, std::string_view msg,
                                              bool has_params) const EXCLUDES(lock_);

  // FormatParams of the format Lookup finds; without one, of the message
  // identifier followed by "{:_}" when there are parameters.
  std::string Format(std::string_view lang, std::string_view msg, base::FmtArgs params) const
      EXCLUDES(lock_);
  std::string Format(std::string_view lang, std::string_view msg,
                     std::span<const base::Any> params) const EXCLUDES(lock_);

  // Stores the format (an empty format removes the entry) and returns the
  // previous one, empty when there was none.
  std::string Set(std::string_view lang, std::string_view msg, std::string_view format)
      EXCLUDES(lock_);
  // As Set, and, when the format is not empty and the language differs from
  // its base language, also stores it for the base language when that has no
  // format for the identifier (under the same hold of the lock).
  std::string SetWithBase(std::string_view lang, std::string_view msg, std::string_view format)
      EXCLUDES(lock_);

  // Applies each well-formed catalogue line of `in` with SetWithBase; skips
  // the others silently. Returns the stream's read error, none at its end.
  base::Error Merge(std::istream& in) EXCLUDES(lock_);
  // Merge of the named file; returns the error of opening it or of Merge.
  base::Error MergeFromFile(const std::string& filename) EXCLUDES(lock_);

  // Writes every stored format as one catalogue line (double-quoted, so that
  // Merge reads it back unchanged). Returns the first write error.
  base::Error Output(std::ostream& out) const EXCLUDES(lock_);

 private:
  using FormatPtr = std::shared_ptr<const std::string>;

  std::string StoreLocked(const std::string& lang, std::string_view msg, std::string_view format)
      REQUIRES(lock_);
  // The stored format, or nullptr.
  const FormatPtr* LookupLocked(std::string_view lang, std::string_view msg) const
      REQUIRES_SHARED(lock_);

  mutable base::SharedMutex lock_;
  // A language is present only while it has a format; no format is empty.
  // Formats are shared with the errors formatted from them, so a stored one
  // is replaced, never changed.
  // Lookups hash the message identifier; Output sorts.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Formats = std::unordered_map<std::string, FormatPtr, TextHash, std::equal_to<>>;
  std::map<std::string, Formats, std::less<>> formats_ GUARDED_BY(lock_);
};

// The process-wide catalogue: created empty on the first call, never
// destroyed.
Catalogue& Cat();

}  // namespace y42::i18n

#endif  // Y42_I18N_CATALOGUE_H_
