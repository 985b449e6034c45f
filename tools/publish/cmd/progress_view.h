// How the long subcommands (publish, upload) show their progress on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zv::publish {

// "512 B", "1.5 MiB".
std::string amount(double bytes);

// A redrawn bar on a terminal; on anything else a plain line per tenth, so
// logs stay short.
class ProgressView {
 public:
  ProgressView();
  void update(int64_t done, int64_t total);
  // Ends a drawn bar's line.
  void finish();

 private:
  bool tty_;
  std::chrono::steady_clock::time_point start_;
  int lastTenth_ = 0;
  bool drawn_ = false;
};

}  // namespace zv::publish
