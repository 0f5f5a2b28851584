#include "nivra-base/support_codes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

namespace nb = nivra::base;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The groups in the order the catalogue lists them, with the number of codes in each.
const std::vector<std::pair<std::string_view, int>> kGroups = {
    {"account", 3},   {"auth", 1},        {"autobid", 19},   {"bid", 45},          {"cancelled", 1},
    {"chrome", 27},   {"collection", 32}, {"command", 2},    {"connection", 6},    {"export", 22},
    {"image", 13},    {"import", 2},      {"internal", 1},   {"invalid", 5},       {"ledger", 12},
    {"mapped", 19},   {"legacy", 1},      {"list", 20},      {"member", 10},       {"migration", 6},
    {"mobile", 13},   {"monitor", 29},    {"native", 1},     {"not", 1},           {"outbox", 2},
    {"photo", 3},     {"preflight", 1},   {"nivraplus", 10}, {"recheck", 4},       {"reconciliation", 1},
    {"revision", 1},  {"scope", 1},       {"search", 7},     {"stock", 28},        {"storage", 1},
    {"support", 7},   {"synthetic", 1},   {"unexpected", 2}, {"update", 10},       {"work", 1},
    {"write", 7},
};

TEST(SupportCodesEmbedded, IsTheSourceFileByteForByte) {
  EXPECT_EQ(nb::support_codes_document(), read_file(NIVRA_REPO_ROOT "/frontend/src/support-codes.json"));
}

TEST(SupportCodesEmbedded, Holds378UniqueCodesIn41GroupsInOrder) {
  const auto& catalogue = nb::support_codes_load();
  // support_codes_parse refuses repeated codes, so the entries are unique; check anyway.
  std::set<std::string> unique;
  for (const auto& entry : catalogue.entries()) unique.insert(entry.code);
  EXPECT_EQ(catalogue.entries().size(), 378u);
  EXPECT_EQ(unique.size(), 378u);

  std::vector<std::pair<std::string_view, int>> counted;
  for (const auto& entry : catalogue.entries()) {
    if (counted.empty() || counted.back().first != entry.group) counted.emplace_back(entry.group, 0);
    ++counted.back().second;
  }
  // Equal to kGroups also proves each group's codes sit together.
  EXPECT_EQ(counted, kGroups);
  EXPECT_EQ(catalogue.groups().size(), 41u);

  auto sorted = catalogue.sorted_codes();
  EXPECT_TRUE(std::ranges::is_sorted(sorted));
  EXPECT_EQ(std::ranges::adjacent_find(sorted), sorted.end());
}

TEST(SupportCodesEmbedded, PassesTheBuildCheckAndKeepsItsGroups) {
  EXPECT_TRUE(nb::support_codes_check(nb::support_codes_document()).has_value());
  const auto& catalogue = nb::support_codes_load();
  EXPECT_EQ(catalogue.group_of("LEDGER_RESTORE_WORK_BUSY"), "mapped");
  EXPECT_EQ(catalogue.group_of("LEDGER_EXPORT_STALE"), "ledger");
  EXPECT_EQ(catalogue.group_of("NOT_FOUND"), "not");
  EXPECT_EQ(catalogue.group_of("not_found"), std::nullopt);
  EXPECT_EQ(catalogue.group_of("LEDGER_RESTORE_"), std::nullopt);
  EXPECT_TRUE(nb::support_code_allowed("UNEXPECTED_FAILURE"));
  EXPECT_TRUE(nb::support_code_allowed("UNEXPECTED_UNMAPPED"));
  EXPECT_FALSE(nb::support_code_allowed("WORK_BUSY "));
}

TEST(SupportCodesEmbedded, IsBuiltOnceForAllThreads) {
  const nb::SupportCodeCatalogue* seen[4] = {};
  {
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &nb::support_codes_load(); });
  }
  for (const auto* p : seen) EXPECT_EQ(p, &nb::support_codes_load());
}

// Shared with the front end's tests, so both normalisers answer alike.
TEST(SupportCodeNormalize, SharedVectors) {
  auto vectors = nlohmann::json::parse(read_file(NIVRA_VECTORS_DIR "/support-codes-normalize.json"));
  ASSERT_GT(vectors.at("cases").size(), 0u);
  for (const auto& c : vectors.at("cases")) {
    auto input = c.at("input").get<std::string>();
    EXPECT_EQ(nb::support_code_normalize(input), c.at("output").get<std::string>()) << c.at("why");
  }
}

TEST(SupportCodeNormalize, BytesThatJsonCannotCarry) {
  const std::pair<std::string, std::string_view> cases[] = {
      {std::string("WORK\xff" "BUSY"), nb::kUnexpectedFailure},   // not UTF-8 at all
      {std::string("WORK_BUSY\x80"), nb::kUnexpectedFailure},     // stray continuation byte
      {std::string("WORK_\0BUSY", 10), nb::kUnexpectedFailure},  // embedded NUL
      {std::string(64, '_'), nb::kUnexpectedUnmapped},
      {std::string(1 << 20, 'A'), nb::kUnexpectedFailure},        // any length is taken
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(nb::support_code_normalize(input), output);
}

TEST(SupportCodeNormalize, ReturnsTheCataloguesOwnText) {
  std::string input = "WORK_BUSY";
  auto stored = nb::support_code_normalize(input);
  input.assign("XXXXXXXXX");
  EXPECT_EQ(stored, "WORK_BUSY");
  EXPECT_NE(static_cast<const void*>(stored.data()), static_cast<const void*>(input.data()));
}

constexpr std::string_view kStandIns = R"("UNEXPECTED_FAILURE": "unexpected", "UNEXPECTED_UNMAPPED": "unexpected")";

std::string doc(std::string_view codes_body) {
  return std::string(R"({"_doc": "d", "codes": {)") + std::string(codes_body) + "}}";
}

TEST(SupportCodesDocument, ParseAndBuildRules) {
  const std::string s = std::string(kStandIns);
  const std::vector<std::tuple<std::string, std::string, bool, bool>> cases = {
      {"minimal valid", doc(s), true, true},
      {"mapped group", doc(s + R"(, "LEDGER_RESTORE_X": "mapped")"), true, true},
      {"restore code in ledger", doc(s + R"(, "LEDGER_RESTORE_X": "ledger")"), true, false},
      {"ledger code in mapped", doc(s + R"(, "LEDGER_EXPORT_X": "mapped")"), true, false},
      {"group not lower-cased first word", doc(s + R"(, "WORK_BUSY": "WORK")"), true, false},
      {"group of a one-word code", doc(s + R"(, "CANCELLED": "cancelled")"), true, true},
      {"group is the whole code", doc(s + R"(, "NOT_FOUND": "not_found")"), true, false},
      {"malformed code", doc(s + R"(, "work_busy": "work")"), true, false},
      {"two-character code", doc(s + R"(, "AB": "ab")"), true, false},
      {"stand-in missing", doc(R"("UNEXPECTED_FAILURE": "unexpected")"), true, false},
      {"no codes at all", doc(""), true, false},
      {"group not a string", doc(s + R"(, "WORK_BUSY": 1)"), false, false},
      {"group null", doc(s + R"(, "WORK_BUSY": null)"), false, false},
      {"group an object", doc(s + R"(, "WORK_BUSY": {"g": "work"})"), false, false},
      {"repeated code", doc(s + R"(, "WORK_BUSY": "work", "WORK_BUSY": "work")"), false, false},
      {"codes missing", R"({"_doc": "d"})", false, false},
      {"codes an array", R"({"_doc": "d", "codes": ["WORK_BUSY"]})", false, false},
      {"codes twice", R"({"codes": {}, "codes": {}})", false, false},
      {"top level an array", R"([{"codes": {}}])", false, false},
      {"not JSON", R"({"codes": {)", false, false},
      {"trailing text", doc(s) + " x", false, false},
      {"empty text", "", false, false},
      {"no _doc", std::string(R"({"codes": {)") + s + "}}", true, false},
      {"_doc after codes", std::string(R"({"codes": {)") + s + R"(}, "_doc": "d"})", true, false},
      {"_doc not a string", std::string(R"({"_doc": ["d"], "codes": {)") + s + "}}", true, false},
      {"extra member", std::string(R"({"_doc": "d", "codes": {)") + s + R"(}, "x": {"codes": 1}})", true, false},
      {"_doc an object holding codes", std::string(R"({"_doc": {"codes": 1}, "codes": {)") + s + "}}", true, false},
  };
  for (const auto& [name, text, parses, checks] : cases) {
    SCOPED_TRACE(name);
    auto parsed = nb::support_codes_parse(text);
    EXPECT_EQ(parsed.has_value(), parses);
    if (!parsed) {
      EXPECT_EQ(parsed.error().code, nb::kSupportCodesInvalid);
    }
    auto checked = nb::support_codes_check(text);
    EXPECT_EQ(checked.has_value(), checks);
    if (!checked) {
      EXPECT_FALSE(checked.error().message.empty());
    }
  }
}

TEST(SupportCodesDocument, ParseKeepsDocumentOrderAndIgnoresOtherMembers) {
  auto parsed = nb::support_codes_parse(
      R"({"x": {"codes": {"NOT_THIS": "x"}}, "codes": {"ZED_B": "zed", "ALPHA_A": "alpha", "ZED_A": "zed"}, "y": 1})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_THAT(parsed->entries(), ::testing::ElementsAre(nb::SupportCode{"ZED_B", "zed"}, nb::SupportCode{"ALPHA_A", "alpha"},
                                                        nb::SupportCode{"ZED_A", "zed"}));
  EXPECT_THAT(parsed->sorted_codes(), ::testing::ElementsAre("ALPHA_A", "ZED_A", "ZED_B"));
  EXPECT_THAT(parsed->groups(), ::testing::ElementsAre("zed", "alpha"));
  EXPECT_FALSE(parsed->contains("NOT_THIS"));
  // With a catalogue lacking a code, the code is unmapped even though it is well formed.
  EXPECT_EQ(nb::support_code_normalize("WORK_BUSY", *parsed), nb::kUnexpectedUnmapped);
  EXPECT_EQ(nb::support_code_normalize("ZED_A", *parsed), "ZED_A");
}

}  // namespace
