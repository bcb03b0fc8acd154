/*
 * Gathers stream contents and checks errors for store tests, and reruns the test binary as a child
 * process whose progress comes back through a pipe. Both child runners begin in startChild, which
 * hands them the running child and the pipe's read end. They collect raw bytes until end of file,
 * close that end themselves and pass the text to wholeLines. If the start fails, the test is
 * marked failed and they return no lines.
 */
#include "x/ref/services/tidestore/store/store_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include "base/child_testutil.h"
#include "y42/yerror/yerror.h"

namespace x::ref::services::tidestore::store::testutil {

Pairs Drain(Stream& s) {
  Pairs out;
  std::string k, v;
  while (s.Advance()) {
    // Both ways of reading the pair agree.
    std::string kb, vb;
    auto [key, value] = s.KeyValueView(&kb, &vb);
    // Copied at once, since the views may point into kb, vb or the stream itself.
    out.emplace_back(std::string(key), std::string(value));
    EXPECT_EQ(s.Key(&k), out.back().first);
    EXPECT_EQ(s.Value(&v), out.back().second);
  }
  base::Error err = s.Err();
  EXPECT_FALSE(err) << err.ToString();
  return out;
}

Pairs ScanAll(StoreReader& r, std::string_view start, std::string_view limit) {
  // The pointer Scan returns lives until the full expression ends, so the stream outlasts the
  // drain.
  return Drain(*r.Scan(start, limit));
}

void ExpectErr(const base::Error& err, std::string_view id, std::string_view contains) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(err) << "no error, want " << id;
  EXPECT_EQ(y42::yerror::IDOf(err), id) << err.ToString();
  EXPECT_NE(err.ToString().find(contains), std::string::npos)
      << err.ToString() << " lacks " << contains;
}

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "storetest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  char* dir = mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return tmpl;
}

namespace {

// The descriptor the child reports on.
constexpr int kReportFd = 3;

// Starts the test program again running only the filtered test, with the
// write end of a pipe at kReportFd, named by fdEnv; returns it and the read
// end.
std::pair<std::unique_ptr<base::testing::Child>, int> startChild(std::string_view filter,
                                                                 const Pairs& env,
                                                                 const char* fdEnv) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child, which reports on kReportFd
  // alone.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {nullptr, -1};
  }
  base::testing::ChildOptions opts;
  for (const auto& [name, value] : env) opts.env.push_back(name + "=" + value);
  opts.env.push_back(std::string(fdEnv) + "=" + std::to_string(kReportFd));
  opts.in = opts.out = opts.err = base::testing::ChildStream::kInherit;
  opts.fds = {{fds[1], kReportFd}};
  auto child = std::make_unique<base::testing::Child>(
      "/proc/self/exe", std::vector<std::string>{"--gtest_filter=" + std::string(filter)}, opts);
  // While the parent held a write end, reads of the pipe would never reach end of file.
  close(fds[1]);
  if (!child->started()) {
    ADD_FAILURE() << "the child did not start";
    close(fds[0]);
    return {nullptr, -1};
  }
  return {std::move(child), fds[0]};
}

// The whole lines of the text; a torn last line is dropped.
std::vector<std::string> wholeLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\nbc\nd" this yields "a" and "bc".
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

}  // namespace

std::vector<std::string> RunChild(std::string_view filter, const Pairs& env, const char* fdEnv) {
  auto [child, fd] = startChild(filter, env, fdEnv);
  if (!child) return {};
  std::string text;
  char buf[4096];
  // Drained before Stop, so a child with more output than the pipe holds is not left blocked in
  // write.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  int status = child->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
  return wholeLines(text);
}

std::vector<std::string> KillChildAtRandom(std::string_view filter, const Pairs& env,
                                           const char* fdEnv, int firstWaitMs, int maxRunMs) {
  static std::mt19937 rng(std::random_device{}());
  auto [child, fd] = startChild(filter, env, fdEnv);
  if (!child) return {};
  std::string text;
  char buf[4096];
  pollfd pfd{fd, POLLIN, 0};
  // A hangup also makes poll return 1; read then gives 0 and nothing is appended.
  if (poll(&pfd, 1, firstWaitMs) == 1) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  // With maxRunMs 200 the wait is 0 to 199 ms; maxRunMs must be positive, as the remainder by zero
  // is undefined.
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % static_cast<unsigned>(maxRunMs)));
  int status = child->Kill();
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  // Bytes written before the kill stay in the pipe and are still read here.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return wholeLines(text);
}

}  // namespace x::ref::services::tidestore::store::testutil
