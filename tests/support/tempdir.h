// A private temporary folder for one test, removed with everything in it, and
// small file helpers for setting up and inspecting game folders.
#pragma once

#include <string>
#include <string_view>

namespace zv::test {

class TempDir {
 public:
  TempDir();   // a fresh folder under /tmp; throws std::runtime_error on failure
  ~TempDir();  // removes it recursively, never following links
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(std::string_view rel) const;

 private:
  std::string path_;
};

// Writes data to path, creating missing parent folders. Throws on failure.
void writeFile(const std::string& path, std::string_view data);
// The whole content; throws std::runtime_error if it cannot be read.
std::string readFile(const std::string& path);
// Does anything exist at path (links not followed)?
bool exists(const std::string& path);
// Sets the modification time (seconds and nanoseconds since 1970, either sign).
void setMtime(const std::string& path, int64_t sec, long nsec = 0);

}  // namespace zv::test
