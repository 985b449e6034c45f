// The threads of the test process, as the kernel lists them: how tests wait
// for the update run's detached threads to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace zv::test {

// How many threads the process has right now.
inline size_t threadCount() {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The thread count before a test starts threads of its own. A thread is
// started and joined first: a sanitizer may add a helper thread of its own
// with the process's first new thread, and that one stays.
inline size_t baselineThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

// The update run and the apply workers are detached threads: nothing can join
// them, and a test process that exits while one is still unwinding (freeing
// its per-thread library state) makes the leak checker report that state. The
// kernel's task list is the only place their end shows, so a test that ran an
// update looks there before it ends, until at most `baseline` threads remain.
inline bool waitForThreadsToEnd(size_t baseline, std::chrono::seconds patience = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (threadCount() > baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zv::test
