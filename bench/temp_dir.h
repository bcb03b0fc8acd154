// A new, empty directory for a benchmark's files.
#ifndef BENCH_TEMP_DIR_H_
#define BENCH_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

// Made under base (the system's temporary directory by default) with a name
// that starts with prefix; the benchmark stops when it cannot be made.
inline std::string MakeTempDir(
    std::string_view prefix,
    const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

#endif  // BENCH_TEMP_DIR_H_
