#pragma once
// Where writers put their bytes: a string, a digest, a capped buffer, a file.
#include <string>
#include <string_view>

namespace nivra::base {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends the whole piece and returns true, or appends nothing and returns false.
  virtual bool put(std::string_view bytes) = 0;
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool put(std::string_view bytes) override {
    out_.append(bytes);
    return true;
  }

 private:
  std::string& out_;
};

}  // namespace nivra::base
