#pragma once
// Where writers put their bytes: a string, a digest, a capped buffer, a file.
#include <cstddef>
#include <string>
#include <string_view>

namespace nivra::base {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends the whole piece and returns true, or appends nothing and returns false.
  virtual bool put(std::string_view bytes) = 0;
  // A sink that keeps its bytes in one string may hand that string out, so a writer
  // can append a piece of exactly `size` bytes straight into it instead of building the
  // piece first. nullptr when the sink has no such string or would refuse the piece;
  // the writer then goes through put(), which refuses it as usual.
  virtual std::string* append_target(std::size_t /*size*/) { return nullptr; }
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool put(std::string_view bytes) override {
    out_.append(bytes);
    return true;
  }
  std::string* append_target(std::size_t /*size*/) override { return &out_; }

 private:
  std::string& out_;
};

}  // namespace nivra::base
