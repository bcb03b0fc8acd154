// libtidestore.so exports what a host calls and nothing else: the functions
// of the C header, and, when built with its JNI layer, JNI_OnLoad and one
// entry point per native method of the Java classes. Its internals would
// otherwise clash with the host's other native libraries.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/child_testutil.h"

namespace x::ref::services::tidestore::bridge {
namespace {

const std::string kBridge = TS_SOURCE_DIR "/src/x/ref/services/tidestore/bridge";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every match of the pattern's first group in text.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The functions the C header declares (its comments left out).
std::set<std::string> headerFunctions() {
  std::string text = slurp(kBridge + "/capi/tidestore_c.h");
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*)"), "");
  return matches(text, R"(\b(y42_tidestore_\w+)\s*\()");
}

// JNI_OnLoad and the entry point of every native method of the Java
// classes (package yj.tidestore.internal; no overloads, no '_' in names).
std::set<std::string> jniEntryPoints() {
  std::set<std::string> out = {"JNI_OnLoad"};
  const std::filesystem::path dir = kBridge + "/jni/java/yj/tidestore/internal";
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".java") continue;
    for (const std::string& method :
         matches(slurp(file.path()), R"(\bnative\s+[\w<>\[\], ]+?\s+(\w+)\s*\()")) {
      out.insert("Java_yj_tidestore_internal_" + file.path().stem().string() + "_" + method);
    }
  }
  return out;
}

// The first few names of a set, for a failure's message.
std::string some(const std::set<std::string>& names) {
  std::string out;
  int n = 0;
  for (const std::string& name : names) {
    if (n++ == 10) return out + " ...";
    out += " " + name;
  }
  return out;
}

TEST(ExportedSymbols, AreTheCInterfaceAndTheJniEntryPoints) {
  base::testing::ChildResult r =
      base::testing::RunChild("/usr/bin/nm", {"-D", "--defined-only", TS_LIBTIDESTORE});
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "nm: status " << r.status;
  std::set<std::string> exported;
  for (const std::string& line : r.lines) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) exported.insert(name.substr(0, name.find('@')));
  }

  std::set<std::string> want = headerFunctions();
  ASSERT_GT(want.size(), 50u) << "the header's functions were not found";
  if (TS_WITH_JNI) {
    std::set<std::string> jni = jniEntryPoints();
    ASSERT_GT(jni.size(), 10u) << "the Java natives were not found";
    want.insert(jni.begin(), jni.end());
  }
  std::set<std::string> extra, missing;
  for (const std::string& s : exported) {
    if (!want.count(s)) extra.insert(s);
  }
  for (const std::string& s : want) {
    if (!exported.count(s)) missing.insert(s);
  }
  EXPECT_TRUE(extra.empty()) << extra.size() << " exported beyond the interface: " << some(extra);
  EXPECT_TRUE(missing.empty()) << missing.size() << " not exported: " << some(missing);
}

}  // namespace
}  // namespace x::ref::services::tidestore::bridge
