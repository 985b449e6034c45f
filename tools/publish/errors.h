// How the publisher fails: one exception type with a one-line message for the
// person publishing, and the escaping that keeps outside names on that line.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zv::publish {

// A refusal or failure, with a one-line message meant for the person publishing.
class PublishError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `s` with control characters and invalid bytes escaped, for one-line messages.
std::string printable(std::string_view s);

}  // namespace zv::publish
