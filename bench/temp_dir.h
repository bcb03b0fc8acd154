// A new, empty directory for a benchmark's files.
#ifndef BENCH_TEMP_DIR_H_
#define BENCH_TEMP_DIR_H_

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Made under base (the system's temporary directory by default) with a name
// that starts with prefix; the benchmark stops when it cannot be made.
inline std::string MakeTempDir(
    std::string_view prefix,
    const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

// Waits until no file under the directories has been made, removed or
// resized for three seconds (at most two minutes), and returns the seconds
// waited. A database just filled still compacts in the background, and a
// measure that overlaps one database's compaction and not the other's
// compares the machine's load, not the engines.
inline double WaitUntilFilesStill(const std::vector<std::string>& dirs) {
  using Clock = std::chrono::steady_clock;
  auto files = [&] {
    std::map<std::string, uintmax_t> sizes;
    for (const std::string& d : dirs) {
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(d, ec)) {
        if (e.is_regular_file(ec)) sizes[e.path().string()] = e.file_size(ec);
      }
    }
    return sizes;
  };
  const auto t0 = Clock::now();
  auto last = files();
  auto stillSince = t0;
  while (Clock::now() - stillSince < std::chrono::seconds(3) &&
         Clock::now() - t0 < std::chrono::minutes(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto now = files();
    if (now != last) stillSince = Clock::now();
    last = std::move(now);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

#endif  // BENCH_TEMP_DIR_H_
