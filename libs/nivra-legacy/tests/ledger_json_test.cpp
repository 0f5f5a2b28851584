#include "nivra-legacy/ledger_json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"
#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_value.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {
namespace {

nlohmann::json read_vectors(const std::string& name) {
  std::ifstream in(std::string(NIVRA_VECTORS_DIR) + "/ledger/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto tree = base::json_tree_parse(text.str());
  EXPECT_TRUE(tree);
  return tree ? *tree : nlohmann::json();
}

// A record of one text member, to write single values through the record rules.
struct Text {
  std::string value;
};
struct Wide {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::uint32_t u32 = 0;
  std::optional<std::string> absent;
  std::vector<std::string> list;
};
}  // namespace

template <> struct LedgerRecord<Text> { static const base::RecordSpec<Text>& spec(); };
template <> struct LedgerRecord<Wide> { static const base::RecordSpec<Wide>& spec(); };
namespace {
const base::RecordMember<Text> kTextMembers[] = {ledger_field<&Text::value>("v")};
const base::RecordSpec<Text> kText{"Text", kTextMembers, {}};
const base::RecordMember<Wide> kWideMembers[] = {
    ledger_field<&Wide::i>("i"), ledger_field<&Wide::u>("u"), ledger_field<&Wide::u32>("u32"),
    ledger_field<&Wide::absent>("absent", base::MemberPresence::kOptional), ledger_field<&Wide::list>("list")};
const base::RecordSpec<Wide> kWide{"Wide", kWideMembers, {}};
}  // namespace
const base::RecordSpec<Text>& LedgerRecord<Text>::spec() { return kText; }
const base::RecordSpec<Wide>& LedgerRecord<Wide>::spec() { return kWide; }
namespace {

TEST(LedgerJsonWriters, ExactBytesForTheSharedVectors) {
  const auto vectors = read_vectors("writers.json");
  for (const auto& c : vectors["strings"]) {
    auto text = ledger_encode_plain(Text{c["text"].get<std::string>()});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"v\":" + c["json"].get<std::string>() + "}");
  }
  for (const auto& c : vectors["signed"]) {
    const auto s = c["value"].get<std::string>();
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_EQ(*ledger_encode_plain(Wide{.i = v}),
              "{\"i\":" + c["json"].get<std::string>() + ",\"u\":0,\"u32\":0,\"absent\":null,\"list\":[]}");
  }
  for (const auto& c : vectors["unsigned"]) {
    const auto s = c["value"].get<std::string>();
    std::uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_EQ(*ledger_encode_plain(Wide{.u = v}),
              "{\"i\":0,\"u\":" + c["json"].get<std::string>() + ",\"u32\":0,\"absent\":null,\"list\":[]}");
  }
  const Wide wide{.u32 = 4294967295u, .list = {"a", ""}};
  EXPECT_EQ(*ledger_encode_bounded(wide), *ledger_encode_plain(wide));
  EXPECT_EQ(*ledger_encode_plain(wide),
            "{\"i\":0,\"u\":0,\"u32\":4294967295,\"absent\":null,\"list\":[\"a\",\"\"]}");
}

TEST(LedgerJsonWriters, BoundedBodyTakesExactlyTheLimit) {
  // {"v":"..."} has 8 bytes of framing.
  const std::string fill(kLedgerBodyLimit - 8, 'x');
  auto exact = ledger_encode_bounded(Text{fill});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kLedgerBodyLimit);

  auto over = ledger_encode_bounded(Text{fill + "x"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "LIMIT_EXCEEDED");

  // The refused piece leaves the body as it was, and the overflow sticks.
  BoundedLedgerBody body;
  ASSERT_TRUE(body.sink().put(std::string(kLedgerBodyLimit - 1, 'y')));
  EXPECT_FALSE(body.sink().put("}}"));
  EXPECT_EQ(body.bytes().size(), kLedgerBodyLimit - 1);
  EXPECT_TRUE(body.overflowed());
  EXPECT_FALSE(body.sink().put("}"));

  // Invalid text is INVALID_DATA, never a limit.
  EXPECT_EQ(ledger_encode_bounded(Text{"\xff"}).error().code, "INVALID_DATA");
}

TEST(LedgerJsonReaders, RecordRulesAndRefusals) {
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  const std::string object = "{\"workspace\":\"w\",\"ownerHash\":\"" + h1 + "\",\"accountHash\":\"" + h2 + "\"}";
  const LegacyScope expected{"w", h1, h2};
  EXPECT_EQ(ledger_read_text<LegacyScope>(object).value(), expected);
  EXPECT_EQ(ledger_read_text<LegacyScope>("[\"w\",\"" + h1 + "\",\"" + h2 + "\"] \n").value(), expected);
  EXPECT_EQ(ledger_read_text<LegacyScope>("{\"accountHash\":\"" + h2 + "\",\"ownerHash\":\"" + h1 +
                                          "\",\"workspace\":\"w\"}")
                .value(),
            expected);
  const std::string refused[] = {
      "[\"w\",\"" + h1 + "\"]",
      "[\"w\",\"" + h1 + "\",\"" + h2 + "\",\"x\"]",
      object.substr(0, object.size() - 1) + ",\"extra\":1}",
      object.substr(0, object.size() - 1) + ",\"workspace\":\"w\"}",
      "\xEF\xBB\xBF" + object,
      object + "x",
      "\"w\"",
      "null",
      "[\"w\xff\",\"" + h1 + "\",\"" + h2 + "\"]",
  };
  for (const auto& text : refused) EXPECT_FALSE(ledger_read_text<LegacyScope>(text)) << text;

  EXPECT_FALSE(ledger_read_text<Wide>("{\"i\":-0,\"u\":0,\"u32\":0,\"absent\":null,\"list\":[]}"));
  EXPECT_FALSE(ledger_read_text<Wide>("{\"i\":1.0,\"u\":0,\"u32\":0,\"absent\":null,\"list\":[]}"));
  EXPECT_FALSE(ledger_read_text<Wide>("{\"i\":0,\"u\":-1,\"u32\":0,\"absent\":null,\"list\":[]}"));
  EXPECT_FALSE(ledger_read_text<Wide>("{\"i\":0,\"u\":0,\"u32\":4294967296,\"absent\":null,\"list\":[]}"));
  EXPECT_FALSE(ledger_read_text<Wide>("{\"i\":0,\"u\":0,\"u32\":0,\"absent\":null,\"list\":null}"));
  // An optional member may be missing from the object form, never from the array form.
  EXPECT_TRUE(ledger_read_text<Wide>("{\"i\":0,\"u\":0,\"u32\":0,\"list\":[]}"));
  EXPECT_FALSE(ledger_read_text<Wide>("[0,0,0,[]]"));
}

TEST(LedgerJsonReaders, FamilyFlagsForShortArraysAndUnknownMembers) {
  // A trailing defaulted member may be left off the array form in most families, not in
  // the manual ledger's; a few records skip unknown members.
  const base::RecordMember<Sale> members[] = {
      ledger_field<&Sale::kind>("kind"), ledger_defaulted<&Sale::detail_unconfirmed>("detailUnconfirmed")};
  const base::RecordSpec<Sale> common{"Sale", members, kLedgerRecordPolicy};
  const base::RecordSpec<Sale> full{"Sale", members, kLedgerFullArrayPolicy};
  const base::RecordSpec<Sale> skipping{"Sale", members, kLedgerSkipUnknownPolicy};
  auto read = [](std::string_view text, const base::RecordSpec<Sale>& spec) {
    return base::json_read_record_text(text, spec, ledger_read_policy()).has_value();
  };
  EXPECT_TRUE(read(R"(["k"])", common));
  EXPECT_FALSE(read(R"(["k"])", full));
  EXPECT_TRUE(read(R"(["k",true])", full));
  EXPECT_FALSE(read(R"({"kind":"k","other":[1,{}]})", common));
  EXPECT_TRUE(read(R"({"kind":"k","other":[1,{}]})", skipping));
  EXPECT_FALSE(read(R"({"kind":"k","kind":"k"})", skipping));
}

TEST(LedgerJsonReaders, NestingBudgetIs128) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(base::json_tree_parse(nested(127), base::DuplicateKeys::kRefuse, ledger_read_policy()));
  EXPECT_FALSE(base::json_tree_parse(nested(128), base::DuplicateKeys::kRefuse, ledger_read_policy()));
}

TEST(LedgerValue, TypedReadersAndValueForm) {
  EXPECT_EQ(ledger_value_as_i64(nlohmann::json(INT64_MAX)).value(), INT64_MAX);
  EXPECT_EQ(ledger_value_as_i64(nlohmann::json(INT64_MIN)).value(), INT64_MIN);
  EXPECT_FALSE(ledger_value_as_i64(nlohmann::json(std::uint64_t{1} << 63)));
  EXPECT_FALSE(ledger_value_as_i64(nlohmann::json(1.5)));
  EXPECT_EQ(ledger_value_as_u32(nlohmann::json(0)).value(), 0u);
  EXPECT_EQ(ledger_value_as_u32(nlohmann::json(4294967295u)).value(), 4294967295u);
  EXPECT_FALSE(ledger_value_as_u32(nlohmann::json(4294967296u)));
  EXPECT_FALSE(ledger_value_as_u32(nlohmann::json(-1)));
  EXPECT_FALSE(ledger_value_as_text(nlohmann::json(1)));

  const LegacyScope scope{"w", std::string(64, 'a'), std::string(64, 'b')};
  nlohmann::json tree;
  ASSERT_TRUE(ledger_to_value(scope, tree));
  const nlohmann::json* value = &tree;
  EXPECT_EQ(ledger_value_text(*value).substr(0, 15), "{\"accountHash\":");
  EXPECT_EQ(ledger_from_value<LegacyScope>(*value).value(), scope);
  EXPECT_EQ(ledger_from_value<LegacyScope>(nlohmann::json::array({"w", scope.owner_hash, scope.account_hash})).value(),
            scope);
  for (const auto& wrong : {nlohmann::json("w"), nlohmann::json(1), nlohmann::json(true), nlohmann::json()})
    EXPECT_FALSE(ledger_from_value<LegacyScope>(wrong));
  // A parsed value keeps the last of repeated members; the text reader refuses them.
  const std::string repeated = "{\"workspace\":\"x\",\"workspace\":\"w\",\"ownerHash\":\"" + scope.owner_hash +
                               "\",\"accountHash\":\"" + scope.account_hash + "\"}";
  EXPECT_FALSE(ledger_read_text<LegacyScope>(repeated));
  EXPECT_EQ(ledger_from_value<LegacyScope>(ledger_value_parse(repeated).value()).value(), scope);
}

TEST(LedgerValue, SchemaTextNormalisation) {
  EXPECT_EQ(ledger_schema_text_normalize(" \t\n\u00a0\u3000"), "");
  EXPECT_EQ(ledger_schema_text_normalize("CREATE\tTABLE\u00a0T (A\nINT)"), "createtablet(aint)");
  EXPECT_EQ(ledger_schema_text_normalize("\u0130\u03a3"), "i\u0307\u03c3");
  EXPECT_TRUE(ledger_schema_text_equal("create table t(a)", "CREATE TABLE t (a)"));
  EXPECT_FALSE(ledger_schema_text_equal("create table t(a,b)", "create table t(a)"));
}

TEST(LedgerDigest, MatchIndependentVectors) {
  const auto vectors = read_vectors("digests.json");
  for (const auto& c : vectors["scopeKey"]) {
    const LegacyScope scope{c["scope"]["workspace"], c["scope"]["ownerHash"], c["scope"]["accountHash"]};
    EXPECT_EQ(*ledger_encode_plain(scope), c["preimage"].get<std::string>());
    EXPECT_EQ(*ledger_scope_key_checked(scope), c["key"].get<std::string>());
  }
  for (const auto& c : vectors["applyRequest"]) {
    auto request = ledger_read_text<ApplyRequest>(c["body"].get<std::string>());
    ASSERT_TRUE(request);
    EXPECT_EQ(*ledger_encode_plain(*request), c["body"].get<std::string>());
    EXPECT_EQ(*legacy_apply_request_digest(*request), c["hash"].get<std::string>());
  }
  const auto& pair = vectors["stringPair"][0];
  EXPECT_EQ(ledger_string_pair_encode(pair["first"].get<std::string>(), pair["second"].get<std::string>()),
            pair["encoded"].get<std::string>());
  const auto& row = vectors["stringRow"][0];
  EXPECT_EQ(ledger_row_json_encode(row["first"].get<std::string>(), row["second"].get<std::string>(),
                                   row["number"].get<std::int64_t>()),
            row["encoded"].get<std::string>());
  const auto& tagged = vectors["taggedArray"][0];
  const LegacyScope scope{tagged["scope"]["workspace"], tagged["scope"]["ownerHash"], tagged["scope"]["accountHash"]};
  auto digest = ledger_tagged_digest([&](base::JsonWriter& w) {
    w.string(tagged["tag"].get<std::string>());
    ledger_write_value(w, scope);
    w.null();
    w.i64(6);
  });
  EXPECT_EQ(*digest, tagged["digest"].get<std::string>());
}

TEST(LedgerDigest, ScopeKeyHashesTheObjectForm) {
  const LegacyScope scope{"lab-main", std::string(64, 'a'), std::string(64, 'b')};
  const auto key = *ledger_scope_key(scope);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_of("ABCDEF"), std::string::npos);
  const auto array = base::sha256_hex("[\"lab-main\",\"" + scope.owner_hash + "\",\"" + scope.account_hash + "\"]");
  EXPECT_NE(key, array);
  EXPECT_EQ(ledger_scope_key_checked(LegacyScope{"lab main", scope.owner_hash, scope.account_hash}).error().code,
            "INVALID_SCOPE");
}

TEST(LedgerScope, WorkspaceAndHashRules) {
  const std::string h(64, 'c');
  struct Case {
    std::string workspace;
    std::string owner;
    bool ok;
  };
  const Case cases[] = {
      {std::string(80, 'a'), h, true}, {std::string(81, 'a'), h, false}, {"", h, false},
      {"lab-main", h, true},           {"A_b-9", h, true},               {"a b", h, false},
      {"a.b", h, false},               {"가", h, false},                 {"w", std::string(64, 'C'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ledger_scope_validate(LegacyScope{c.workspace, c.owner, h}).has_value(), c.ok) << c.workspace;
}

TEST(LedgerJsonReaders, CanonicalRead) {
  const LegacyScope scope{"w", std::string(64, 'a'), std::string(64, 'b')};
  const std::string text = *ledger_encode_plain(scope);
  LegacyScope out;
  EXPECT_TRUE(ledger_read_canonical(text, &out).ok);
  EXPECT_EQ(out, scope);
  std::string spaced = text;
  spaced.insert(spaced.find(':') + 1, " ");
  const auto loose = ledger_read_canonical<LegacyScope>(spaced);
  EXPECT_FALSE(loose.ok);
  EXPECT_TRUE(loose.not_canonical);
  const auto cut = ledger_read_canonical<LegacyScope>(text.substr(0, text.size() - 1));
  EXPECT_FALSE(cut.ok);
  EXPECT_FALSE(cut.not_canonical);
}

}  // namespace
}  // namespace nivra::legacy
