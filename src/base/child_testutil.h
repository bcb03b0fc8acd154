// Child processes for tests: a program started with its arguments (no
// shell in between), in this process's environment with some entries added
// or replaced.
//
//   base::testing::ChildResult r =
//       base::testing::RunChild(TS_PROGRAM_CLIENT, {creds, name}, {"TMPDIR=/tmp/x"});
//   EXPECT_EQ(WEXITSTATUS(r.status), 0);   // r.lines: its standard output
#ifndef BASE_CHILD_TESTUTIL_H_
#define BASE_CHILD_TESTUTIL_H_

#include <string>
#include <vector>

namespace base::testing {

struct ChildResult {
  int status = -1;  // as waitpid gives it; -1 when the program did not start
  std::vector<std::string> lines;
};

// Runs the program with args and env ("NAME=value" entries), reads its
// standard output to the end and reaps it; standard error stays the
// caller's own.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// For callers that spawn on their own: the argument vector (program first),
// and this process's environment with env's entries added or in place of
// those of the same name. Both point into the strings given (storage for
// the environment), which must outlive them.
std::vector<char*> ChildArgv(const std::string& program, const std::vector<std::string>& args);
std::vector<char*> ChildEnvironment(const std::vector<std::string>& env,
                                    std::vector<std::string>& storage);

}  // namespace base::testing

#endif  // BASE_CHILD_TESTUTIL_H_
