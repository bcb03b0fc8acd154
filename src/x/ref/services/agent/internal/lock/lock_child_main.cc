// A second process for the agent client's tests. Commands:
//   trylock DIR  one TryLock of DIR's lock; prints "true", "false" or
//                "error: <text>", then waits for the end of its input and
//                exits without unlocking.
//   race DIR     waits for a line on its input, then does as trylock.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "x/ref/services/agent/internal/lock/lock.h"

namespace lock = ::x::ref::services::agent::internal::lock;

namespace {

void tryLock(const std::string& dir) {
  auto took = lock::NewDirLock(dir)->TryLock();
  if (!took.ok()) {
    std::cout << "error: " << took.error().ToString() << std::endl;
  } else {
    std::cout << (*took ? "true" : "false") << std::endl;
  }
}

void waitForEOF() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: agent_test_child trylock|race DIR\n";
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "race") {
    std::string go;
    if (!std::getline(std::cin, go)) return 1;
    cmd = "trylock";
  }
  if (cmd != "trylock") return 2;
  tryLock(argv[2]);
  waitForEOF();
  return 0;
}
