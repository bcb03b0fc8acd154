// The README's walkthrough of two stores in sync, run as a user runs it:
// each command spelled as the README spells it and run through the shell,
// with the README's variables (S, B, MT) set to this test's directory, its
// programs and its mount table; what each prints is checked against what
// the README shows under it. A command the README no longer holds, or
// output that differs from the README's, fails the test, so that neither
// drifts from the other.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/child_testutil.h"
#include "x/ref/services/tidestore/server/e2e/e2e_testutil.h"

namespace x::ref::services::tidestore::bridge {
namespace {

namespace e2e = ::x::ref::services::tidestore::server::e2e;

// The variables as the README sets them. The test listens on port 0, not
// on the README's port: the mount table's command is run with its address
// replaced, and MT then names the port it got.
const std::string kReadmeVars = "S=/tmp/ts-sync B=build/src MT=/127.0.0.1:8100";
const std::string kReadmeS = "/tmp/ts-sync", kReadmeMT = "/127.0.0.1:8100";
const std::string kReadmeMtAddress = "127.0.0.1:8100";

const std::string kMountTable =
    "$B/test_mount_table --y42.credentials=$S/root --y42.tcp.protocol=tcp "
    "--y42.tcp.address=127.0.0.1:8100 2>$S/mt.log";

std::string storeCommand(int i) {
  const std::string n = std::to_string(i);
  return "$B/tidestored --root-dir=$S/data" + n + " --y42.credentials=$S/i" + n +
         " --y42.tcp.protocol=tcp --y42.tcp.address=127.0.0.1:0 --y42.namespace.root=$MT --name=i" +
         n + " 2>$S/i" + n + ".log";
}

const std::vector<std::string> kCredentials = {
    "$B/tidestore_host_client --new-credentials $S/root root",
    "$B/tidestore_host_client --new-credentials $S/i1 i1 $S/root",
    "$B/tidestore_host_client --new-credentials $S/i2 i2 $S/root",
};

const std::vector<std::string> kSyncgroup = {
    "$B/tidestore_host_client $S/i1 create $MT/i1/root,demo/root,users",
    "$B/tidestore_host_client $S/i1 create-syncgroup $MT/i1/root,demo/root,users root,sg $MT",
    "$B/tidestore_host_client $S/i2 create $MT/i2/root,demo/root,users",
    "$B/tidestore_host_client $S/i2 join-syncgroup $MT/i2/root,demo root,sg i1",
};

// A write on one store, and the read on the other that shows it once
// synced.
struct writeThenRead {
  std::string put, get;
};
const std::vector<writeThenRead> kRows = {
    {"$B/tidestore_host_client $S/i1 put $MT/i1/root,demo/root,users/greeting "
     "\"hello from store 1\"",
     "$B/tidestore_host_client $S/i2 get $MT/i2/root,demo/root,users/greeting"},
    {"$B/tidestore_host_client $S/i2 put $MT/i2/root,demo/root,users/reply "
     "\"hello from store 2\"",
     "$B/tidestore_host_client $S/i1 get $MT/i1/root,demo/root,users/reply"},
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// An endpoint's parts that differ from run to run (ports and routing ids),
// made the same.
std::string shape(const std::string& line) {
  static const std::regex port(R"(127\.0\.0\.1:[0-9]+)"), rid("@[0-9a-f]{32}@");
  return std::regex_replace(std::regex_replace(line, port, "127.0.0.1:PORT"), rid, "@RID@");
}

// The README's lines, and for a command ("$ <command>") the lines it shows
// under it, up to a blank line, the next command or the end of the block.
class readme {
 public:
  explicit readme(const std::string& path) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }
  bool Has(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::optional<std::vector<std::string>> Output(const std::string& command) const {
    auto it = std::find(lines_.begin(), lines_.end(), "$ " + command);
    if (it == lines_.end()) return std::nullopt;
    std::vector<std::string> out;
    for (++it;
         it != lines_.end() && !it->empty() && !it->starts_with("$ ") && !it->starts_with("```");
         ++it) {
      out.push_back(*it);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

class ReadmeSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(readme_.Has(kReadmeVars)) << "the README sets the variables otherwise";
    bin_ = std::filesystem::path(TS_PROGRAM_TIDESTORED).parent_path().string();
    for (const char* p : {TS_PROGRAM_TEST_MOUNT_TABLE, TS_PROGRAM_TIDESTORE_HOST_CLIENT}) {
      ASSERT_EQ(std::filesystem::path(p).parent_path().string(), bin_) << p;
    }
  }

  std::vector<std::string> env() const { return {"S=" + dir_.path, "B=" + bin_, "MT=" + mt_}; }

  // Output as the README shows it: with its S and MT.
  std::vector<std::string> asInReadme(std::vector<std::string> lines) const {
    for (std::string& l : lines) {
      l = replaceAll(l, dir_.path, kReadmeS);
      if (!mt_.empty()) l = replaceAll(l, mt_, kReadmeMT);
    }
    return lines;
  }

  // The README's output of command; a failure when it holds no such
  // command.
  std::vector<std::string> shown(const std::string& command) {
    std::optional<std::vector<std::string>> out = readme_.Output(command);
    EXPECT_TRUE(out.has_value()) << "the README lacks the command: " << command;
    return out.value_or(std::vector<std::string>{"(not in the README)"});
  }

  // Runs the command, exit status 0, and its output as the README shows it.
  std::vector<std::string> run(const std::string& command) {
    base::testing::ChildResult r = base::testing::RunChild("/bin/sh", {"-c", command}, env());
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << command << ": status " << r.status << "\n"
        << joined(r.lines);
    return asInReadme(r.lines);
  }

  // A server in the shell's place, so that closing its input stops it.
  std::unique_ptr<base::testing::Child> serve(const std::string& command) {
    return std::make_unique<base::testing::Child>("/bin/sh",
                                                  std::vector<std::string>{"-c", "exec " + command},
                                                  base::testing::ChildOptions{.env = env()});
  }

  std::string log(const std::string& name) const {
    std::ifstream in(dir_.path + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  readme readme_{std::string(TS_SOURCE_DIR) + "/README.md"};
  e2e::tempDir dir_;
  std::string bin_, mt_;
};

TEST_F(ReadmeSyncTest, TwoStoresSyncAsTheReadmeShows) {
  for (const std::string& c : kCredentials) ASSERT_EQ(run(c), shown(c)) << c;

  // The mount table: its endpoint, then a MOUNT line as each store starts.
  auto mt = serve(replaceAll(kMountTable, kReadmeMtAddress, "127.0.0.1:0"));
  std::vector<std::string> mtLines;
  // A store that renews its mount prints the same line again.
  auto record = [&mtLines](const std::string& l) {
    if (std::find(mtLines.begin(), mtLines.end(), l) == mtLines.end()) mtLines.push_back(l);
  };
  std::optional<std::string> line = mt->ReadLine();
  ASSERT_TRUE(line && line->starts_with("ENDPOINT=")) << log("mt.log");
  mtLines.push_back(*line);
  std::smatch addr;
  ASSERT_TRUE(std::regex_search(*line, addr, std::regex(R"(@tcp@(127\.0\.0\.1:[0-9]+)@)")))
      << *line;
  mt_ = "/" + addr[1].str();

  std::vector<std::unique_ptr<base::testing::Child>> stores;
  for (int i = 1; i <= 2; ++i) {
    const std::string cmd = storeCommand(i);
    stores.push_back(serve(cmd));
    line = stores.back()->ReadLine();
    ASSERT_TRUE(line.has_value()) << log("i" + std::to_string(i) + ".log");
    std::vector<std::string> want = shown(cmd);
    ASSERT_EQ(want.size(), 1u) << cmd;
    EXPECT_EQ(shape(*line), shape(want[0]));
    // Commands name the store through the mount table: wait for its mount.
    const std::string mount = "MOUNT i" + std::to_string(i) + " ";
    while ((line = mt->ReadLine()) && !line->starts_with(mount)) record(*line);
    ASSERT_TRUE(line.has_value()) << joined(mtLines) << log("mt.log");
    record(*line);
  }
  std::vector<std::string> mtShown = shown(kMountTable);
  ASSERT_EQ(mtLines.size(), mtShown.size()) << joined(mtLines);
  for (size_t i = 0; i < mtLines.size(); ++i) EXPECT_EQ(shape(mtLines[i]), shape(mtShown[i]));

  for (const std::string& c : kSyncgroup) ASSERT_EQ(run(c), shown(c)) << log("i1.log");

  // The read shows the row once sync has brought it: asked again until it
  // does, within a minute.
  for (const writeThenRead& row : kRows) {
    ASSERT_EQ(run(row.put), shown(row.put));
    const std::vector<std::string> want = shown(row.get);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::vector<std::string> got;
    do {
      base::testing::ChildResult r = base::testing::RunChild("/bin/sh", {"-c", row.get}, env());
      got = asInReadme(r.lines);
    } while (got != want && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(got, want) << row.get << "\n" << log("i1.log") << log("i2.log");
  }

  // The end of its input (Ctrl-D) stops a store cleanly.
  for (auto& s : stores) {
    int status = s->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
