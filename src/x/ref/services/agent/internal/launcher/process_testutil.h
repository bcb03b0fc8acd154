// Helpers for tests that start processes.
#ifndef X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_PROCESS_TESTUTIL_H_
#define X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_PROCESS_TESTUTIL_H_

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "x/ref/services/agent/internal/launcher/process.h"

namespace x::ref::services::agent::internal::launcher::testing {

// A child with pipes on its standard input and output. Destroying it closes
// its input and reaps it.
class Piped {
 public:
  Piped(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {});
  ~Piped();
  bool started() const { return proc_ != nullptr; }
  // One line of its output without the line feed; "" at its end.
  std::string ReadLine();
  void WriteLine(const std::string& s);
  void CloseInput();
  Process& proc() { return *proc_; }

 private:
  std::unique_ptr<Process> proc_;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// The children of this process that are zombies, waiting up to about five
// seconds for the list to become empty.
std::vector<pid_t> ZombieChildren();

// A temporary directory removed, with what it holds, at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable file.
void WriteExecutable(const std::string& path, const std::string& content);

// The process id of an exited and reaped process.
pid_t DeadPid();

// A file's content; "" when it cannot be read.
std::string ReadFile(const std::string& path);

// Whether a process of that id exists (a zombie too).
bool Exists(pid_t pid);

}  // namespace x::ref::services::agent::internal::launcher::testing

#endif  // X_REF_SERVICES_AGENT_INTERNAL_LAUNCHER_PROCESS_TESTUTIL_H_
