#include "nivra-base/support_codes.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nivra::base {

namespace {

using Json = nlohmann::json;

enum class Kind { kNone, kString, kObject, kOther };

struct TopMember {
  std::string name;
  Kind kind = Kind::kNone;
};

// Walks the document once with the SAX interface, so that repeated names are seen
// (a value tree would silently keep one of them) and the order of members is kept.
class CatalogueReader final : public nlohmann::json_sax<Json> {
 public:
  std::vector<TopMember> top;
  std::vector<SupportCode> codes;
  std::string fault;

  bool null() override { return value(Kind::kOther); }
  bool boolean(bool) override { return value(Kind::kOther); }
  bool number_integer(number_integer_t) override { return value(Kind::kOther); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::kOther); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::kOther); }
  bool binary(binary_t&) override { return value(Kind::kOther); }
  bool string(string_t& text) override {
    if (!value(Kind::kString)) return false;
    if (depth_ == 2 && in_codes_) codes.push_back(SupportCode{std::move(pending_code_), std::move(text)});
    return true;
  }
  bool start_object(std::size_t) override {
    if (!value(Kind::kObject)) return false;
    if (depth_ == 1 && top.back().name == "codes") in_codes_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) in_codes_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!value(Kind::kOther)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      if (name == "codes" && std::ranges::any_of(top, [](const TopMember& m) { return m.name == "codes"; }))
        return refuse("member \"codes\" appears twice");
      top.push_back(TopMember{name, Kind::kNone});
    } else if (depth_ == 2 && in_codes_) {
      if (!seen_.insert(name).second) return refuse(fmt::format("code \"{}\" appears twice", name));
      pending_code_ = std::move(name);
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (fault.empty()) fault = fmt::format("not valid JSON (at byte {})", position);
    return false;
  }

 private:
  // Called for every value before it is entered; checks what its place requires.
  bool value(Kind kind) {
    if (depth_ == 0 && kind != Kind::kObject) return refuse("the document is not a JSON object");
    if (depth_ == 1) {
      top.back().kind = kind;
      if (top.back().name == "codes" && kind != Kind::kObject) return refuse("member \"codes\" is not an object");
    }
    if (depth_ == 2 && in_codes_ && kind != Kind::kString)
      return refuse(fmt::format("the group of \"{}\" is not a string", pending_code_));
    return true;
  }
  bool refuse(std::string reason) {
    fault = std::move(reason);
    return false;
  }

  int depth_ = 0;
  bool in_codes_ = false;
  std::string pending_code_;
  std::unordered_set<std::string> seen_;
};

std::unexpected<Error> invalid(std::string reason) {
  return fail(std::string(kSupportCodesInvalid), std::move(reason));
}

Result<CatalogueReader> read_document(std::string_view text) {
  CatalogueReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
    return invalid(reader.fault.empty() ? std::string("not valid JSON") : reader.fault);
  }
  if (std::ranges::none_of(reader.top, [](const TopMember& m) { return m.name == "codes"; }))
    return invalid("member \"codes\" is missing");
  return reader;
}

// The group a code belongs to by the catalogue's naming rule.
std::string expected_group(std::string_view code) {
  if (code.starts_with(kLedgerRestorePrefix)) return std::string(kMappedGroup);
  std::string group(code.substr(0, code.find('_')));
  for (char& c : group)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return group;
}

}  // namespace

std::vector<std::string_view> SupportCodeCatalogue::sorted_codes() const {
  std::vector<std::string_view> out;
  out.reserve(by_code_.size());
  for (auto i : by_code_) out.emplace_back(entries_[i].code);
  return out;
}

std::vector<std::string_view> SupportCodeCatalogue::groups() const {
  std::vector<std::string_view> out;
  for (const auto& entry : entries_)
    if (std::ranges::find(out, entry.group) == out.end()) out.emplace_back(entry.group);
  return out;
}

const SupportCode* SupportCodeCatalogue::lookup(std::string_view code) const {
  auto it = std::ranges::lower_bound(by_code_, code, {},
                                     [this](std::uint32_t i) { return std::string_view(entries_[i].code); });
  if (it == by_code_.end() || entries_[*it].code != code) return nullptr;
  return &entries_[*it];
}

std::optional<std::string_view> SupportCodeCatalogue::find(std::string_view code) const {
  if (const auto* entry = lookup(code)) return std::string_view(entry->code);
  return std::nullopt;
}

bool SupportCodeCatalogue::contains(std::string_view code) const { return lookup(code) != nullptr; }

std::optional<std::string_view> SupportCodeCatalogue::group_of(std::string_view code) const {
  if (const auto* entry = lookup(code)) return std::string_view(entry->group);
  return std::nullopt;
}

Result<SupportCodeCatalogue> support_codes_parse(std::string_view text) {
  auto reader = read_document(text);
  if (!reader) return std::unexpected(std::move(reader.error()));
  SupportCodeCatalogue catalogue;
  catalogue.entries_ = std::move(reader->codes);
  catalogue.by_code_.resize(catalogue.entries_.size());
  for (std::uint32_t i = 0; i < catalogue.by_code_.size(); ++i) catalogue.by_code_[i] = i;
  std::ranges::sort(catalogue.by_code_, {}, [&](std::uint32_t i) { return std::string_view(catalogue.entries_[i].code); });
  return catalogue;
}

Status support_codes_check(std::string_view text) {
  auto reader = read_document(text);
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto& top = reader->top;
  if (top.size() != 2 || top[0].name != "_doc" || top[1].name != "codes")
    return invalid("the document must hold exactly the members \"_doc\" and \"codes\", in that order");
  if (top[0].kind != Kind::kString) return invalid("member \"_doc\" is not a string");
  if (reader->codes.empty()) return invalid("member \"codes\" is empty");
  for (const auto& [code, group] : reader->codes) {
    if (!support_code_well_formed(code))
      return invalid(fmt::format("code \"{}\" is not 3 to 64 characters of A-Z, 0-9 and _", code));
    if (auto want = expected_group(code); group != want)
      return invalid(fmt::format("code \"{}\" is in group \"{}\", expected \"{}\"", code, group, want));
  }
  for (auto stand_in : {kUnexpectedFailure, kUnexpectedUnmapped}) {
    if (std::ranges::none_of(reader->codes, [&](const SupportCode& c) { return c.code == stand_in; }))
      return invalid(fmt::format("code \"{}\" is missing", stand_in));
  }
  return {};
}

bool support_code_well_formed(std::string_view code) {
  if (code.size() < 3 || code.size() > 64) return false;
  return std::ranges::all_of(code, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

const SupportCodeCatalogue& support_codes_load() {
  // A throw leaves the static uninitialised, so every later use fails the same way.
  static const SupportCodeCatalogue catalogue = [] {
    auto parsed = support_codes_parse(support_codes_document());
    if (!parsed) throw std::logic_error("src/support-codes.json is valid: " + parsed.error().message);
    return std::move(*parsed);
  }();
  return catalogue;
}

bool support_code_allowed(std::string_view code) { return support_codes_load().contains(code); }

std::string_view support_code_normalize(std::string_view code, const SupportCodeCatalogue& catalogue) {
  if (!support_code_well_formed(code)) return kUnexpectedFailure;
  if (auto stored = catalogue.find(code)) return *stored;
  return kUnexpectedUnmapped;
}

std::string_view support_code_normalize(std::string_view code) {
  return support_code_normalize(code, support_codes_load());
}

}  // namespace nivra::base
