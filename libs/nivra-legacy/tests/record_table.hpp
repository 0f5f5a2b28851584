#pragma once
// Helpers of the record-family tests: the shared vectors, one family's table of round
// trips and refusals, and the array form of a written record.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_value.hpp"
#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy::testing {

// tests/vectors/ledger/<name>.
inline nlohmann::json ledger_vectors(const std::string& name) {
  std::ifstream in(std::string(NIVRA_VECTORS_DIR) + "/ledger/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return base::json_tree_parse(text.str()).value();
}

// One family's round trip: each accepted text reads and writes back its canonical
// bytes (plain and bounded writers agreeing); each refused text fails to read.
struct FamilyCase {
  std::string name;
  std::function<std::optional<std::string>(const std::string&)> round_trip;
  std::vector<std::pair<std::string, std::string>> accepted;  // text -> canonical bytes
  std::vector<std::string> refused;
};

template <class T>
std::function<std::optional<std::string>(const std::string&)> round_trip_of() {
  return [](const std::string& text) -> std::optional<std::string> {
    auto record = ledger_read_text<T>(text);
    if (!record) return std::nullopt;
    auto plain = ledger_encode_plain(*record);
    auto bounded = ledger_encode_bounded(*record);
    if (!plain || !bounded || *plain != *bounded) return std::string("<writers differ>");
    return *plain;
  };
}

inline void run_family_cases(const std::vector<FamilyCase>& cases) {
  for (const auto& c : cases) {
    for (const auto& [text, canonical] : c.accepted) {
      auto written = c.round_trip(text);
      ASSERT_TRUE(written) << c.name << ": " << text;
      EXPECT_EQ(*written, canonical) << c.name;
      EXPECT_EQ(c.round_trip(*written), canonical) << c.name;
    }
    for (const auto& text : c.refused) EXPECT_FALSE(c.round_trip(text)) << c.name << ": " << text;
  }
}

// The member values of a compact object text as an array in written order; the last
// `drop_last` left off and `extra` appended.
inline std::string array_form_of(const std::string& object_text, std::size_t drop_last = 0,
                                 const std::string& extra = {}) {
  std::vector<std::string> values;
  auto buffered = base::json_buffered_parse(object_text).value();
  for (const auto& item : buffered.items) values.push_back(base::json_buffered_text(item));
  values.resize(values.size() - drop_last);
  if (!extra.empty()) values.push_back(extra);
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

// The error code of a result, or "ok".
template <class R>
std::string code_of(const R& result) {
  return result ? std::string("ok") : result.error().code;
}

// `text` with the first occurrence of `from` replaced by `to` (the test fails when absent).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace nivra::legacy::testing
