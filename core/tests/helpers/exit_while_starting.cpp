// A small program that exits the way the desktop program's exit hook does
// (close the process registry, kill what it holds, end the process without
// unwinding) while several threads keep starting children.
//
//   exit_while_starting <script> <threads> <delay ms>
//
// Each thread starts `/bin/sh <script>` over and over and keeps every child
// it started running. After <delay ms> the main thread exits. Once the
// registry is closed it tries one more start and prints its error on
// standard output.
#include "process/command.hpp"
#include "process/registry.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  using namespace common::process;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <script> <threads> <delay ms>\n", argv[0]);
    return 2;
  }
  const std::string script = argv[1];
  const int threads = std::atoi(argv[2]);
  const int delay_ms = std::atoi(argv[3]);
  for (int i = 0; i < threads; ++i) {
    std::thread([script] {
      std::vector<Child> running;
      for (;;) {
        auto child = spawn(Command("/bin/sh").arg(script).stdout_to(Stdio::Null).stderr_to(Stdio::Null));
        if (child) {
          running.push_back(std::move(*child));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  const auto registry = registry::ChildRegistry::global();
  registry->close();
  registry->kill_all();
  auto after = spawn(Command("/bin/sh").arg(script));
  std::printf("after close: %s\n", after ? "started" : after.error().message().c_str());
  std::fflush(stdout);
  ::_exit(0);
}
