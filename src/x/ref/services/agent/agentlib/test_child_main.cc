// A second process for the agent client's tests. Commands:
//   trylock DIR  one TryLock of DIR's lock; prints "true", "false" or
//                "error: <text>", then waits for the end of its input and
//                exits without unlocking.
//   race DIR     waits for a line on its input, then does as trylock.
//   load DIR     loads DIR's principal; prints "ok" or "error: <text>",
//                then waits for the end of its input, closes the principal
//                and exits.
#include <cstdio>
#include <iostream>
#include <string>

#include "x/ref/services/agent/agentlib/loader.h"
#include "x/ref/services/agent/internal/lock/lock.h"

namespace agentlib = ::x::ref::services::agent::agentlib;
namespace lock = ::x::ref::services::agent::internal::lock;

namespace {

void waitForEOF() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int tryLock(const std::string& dir) {
  auto took = lock::NewDirLock(dir)->TryLock();
  if (!took.ok()) {
    std::cout << "error: " << took.error().ToString() << std::endl;
  } else {
    std::cout << (*took ? "true" : "false") << std::endl;
  }
  waitForEOF();
  return 0;
}

int load(const std::string& dir) {
  auto p = agentlib::LoadPrincipal(dir);
  if (!p.ok()) {
    std::cout << "error: " << p.error().ToString() << std::endl;
    waitForEOF();
    return 0;
  }
  std::cout << "ok" << std::endl;
  waitForEOF();
  base::Error err = (*p)->Close();
  return err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: agent_test_child trylock|race|load DIR\n";
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "trylock") return tryLock(argv[2]);
  if (cmd == "race") {
    std::string go;
    if (!std::getline(std::cin, go)) return 1;
    return tryLock(argv[2]);
  }
  if (cmd == "load") return load(argv[2]);
  return 2;
}
