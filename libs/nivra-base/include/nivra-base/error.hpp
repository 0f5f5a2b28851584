#pragma once
// Failures are values: every fallible operation returns Result<T>, whose error
// carries the code and the Korean message chosen where the error was raised.
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivra::base {

struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string code, std::string message = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(message)});
}

// A producer's own code -> message table with its fallback message. The same code
// may carry different messages in different features, so there is no global table.
class MessageTable {
 public:
  MessageTable(std::initializer_list<std::pair<std::string_view, std::string_view>> rows,
               std::string_view fallback)
      : rows_(rows), fallback_(fallback) {}
  std::string_view message_for(std::string_view code) const {
    for (const auto& [c, m] : rows_)
      if (c == code) return m;
    return fallback_;
  }
  Error error(std::string_view code) const {
    return Error{std::string(code), std::string(message_for(code))};
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> rows_;
  std::string_view fallback_;
};

}  // namespace nivra::base
