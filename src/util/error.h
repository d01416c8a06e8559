#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nk::util {

// An error value in the Go manner: empty (no error) or a message. Cheap to copy.
class Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : msg_(std::make_shared<const std::string>(std::move(msg))) {}

  explicit operator bool() const { return msg_ != nullptr; }
  // The message; empty text when there is no error.
  const std::string& What() const {
    static const std::string empty;
    return msg_ ? *msg_ : empty;
  }
  friend bool operator==(const Error& a, const Error& b) { return a.What() == b.What() && bool(a) == bool(b); }

 private:
  std::shared_ptr<const std::string> msg_;
};

// A value and an error, as Go functions return them.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace nk::util
