#include "product/product_search_page.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

using K = ProductReadFailureKind;
using nlohmann::json;

// Colour and finish words that sellers append to a product name; a trailing run of
// them is dropped to widen a search that found nothing.
constexpr std::string_view kColourWords[] = {
    "화이트", "블랙", "검정", "검",   "그레이", "회색",   "네이비", "블루",   "파랑",   "레드",
    "빨강",   "그린", "초록", "핑크", "베이지", "브라운", "갈색",   "아이보리", "실버", "골드",
    "옐로우", "노랑", "퍼플", "보라", "오렌지", "주황",   "민트",   "카키",   "탄",     "크림",
    "차콜",   "세일", "건메탈", "라이트", "다크", "서밋", "울프", "미드나잇"};

// The code point that ends at byte `end` and where it starts; U+FFFD for a stray byte.
std::pair<char32_t, std::size_t> previous_code_point(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const auto lead = static_cast<unsigned char>(text[start]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length != end - start) return {U'\uFFFD', end - 1};
  char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
  for (std::size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {cp, start};
}

// The next code point from byte `at`, and the byte after it.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + length > text.size() || length == 1) return {lead < 0x80 ? lead : U'\uFFFD', at + 1};
  char32_t cp = lead & (0xFF >> (length + 1));
  for (std::size_t i = at + 1; i < at + length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {cp, at + length};
}

// Where white space ends when walking back from `end`.
std::size_t skip_space_back(std::string_view text, std::size_t end) {
  while (end > 0) {
    auto [cp, start] = previous_code_point(text, end);
    if (!base::is_white_space(cp)) break;
    end = start;
  }
  return end;
}

// The keyword with a trailing run of (white space, colour word) pairs and the white
// space after them removed; unchanged when it has none.
std::string_view without_colour_suffix(std::string_view keyword) {
  std::size_t end = skip_space_back(keyword, keyword.size());
  std::size_t cut = keyword.size();
  for (;;) {
    bool matched = false;
    for (std::string_view word : kColourWords) {
      if (end < word.size() || keyword.substr(end - word.size(), word.size()) != word) continue;
      const std::size_t word_start = end - word.size();
      if (word_start == 0 || !base::is_white_space(previous_code_point(keyword, word_start).first)) continue;
      end = skip_space_back(keyword, word_start);
      cut = end;
      matched = true;
      break;
    }
    if (!matched) break;
  }
  return keyword.substr(0, cut);
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0, word_start = std::string_view::npos;
  while (at < text.size()) {
    auto [cp, next] = next_code_point(text, at);
    if (base::is_white_space(cp)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at = next;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> i64_of_digits(std::string_view digits) {
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// "E", five or more digits, "-", one or more digits: an event listing's code.
bool event_code(std::string_view code) {
  if (!code.starts_with('E')) return false;
  const auto dash = code.find('-');
  if (dash == std::string_view::npos) return false;
  auto head = code.substr(1, dash - 1), tail = code.substr(dash + 1);
  return head.size() >= 5 && !tail.empty() && std::all_of(head.begin(), head.end(), ascii_digit) &&
         std::all_of(tail.begin(), tail.end(), ascii_digit);
}

// The truth rule of product records: absent, null, false, 0, "", [] and {} are
// absent; a non-empty string is its text; anything else is not acceptable.
enum class Truth { kAbsent, kText, kBad };
struct TruthValue {
  Truth truth = Truth::kAbsent;
  std::string text;
};

TruthValue truth_of(const json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return {};
  const json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? TruthValue{Truth::kBad, {}} : TruthValue{};
  if (v.is_number()) return v.get<double>() == 0.0 ? TruthValue{} : TruthValue{Truth::kBad, {}};
  if (v.is_string()) {
    if (v.get_ref<const std::string&>().empty()) return {};
    return {Truth::kText, v.get<std::string>()};
  }
  if (v.empty()) return {};  // [] or {}
  return {Truth::kBad, {}};
}

std::optional<std::int64_t> record_product_id(const json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9e15) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string_view text = base::trim_white_space(v.get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    return i64_of_digits(text);
  }
  return std::nullopt;
}

// The first image URL (origin + "/" + at least one of A-Z a-z 0-9 / _ . + = % -) in
// `window`, cut at any "?".
std::optional<std::string> first_image_url(std::string_view window, std::string_view image_origin) {
  const std::string prefix = std::string(image_origin) + "/";
  auto url_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || ascii_digit(c) ||
           std::string_view("/_.+=%-").find(c) != std::string_view::npos;
  };
  for (std::size_t at = window.find(prefix); at != std::string_view::npos; at = window.find(prefix, at + 1)) {
    std::size_t end = at + prefix.size();
    while (end < window.size() && url_char(window[end])) ++end;
    if (end == at + prefix.size()) continue;
    std::string url(window.substr(at, end - at));
    if (auto q = url.find('?'); q != std::string::npos) url.resize(q);
    return url;
  }
  return std::nullopt;
}

// The first `chars` code points of `text`.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < text.size(); ++n) at = next_code_point(text, at).second;
  return text.substr(0, at);
}

}  // namespace

std::optional<json> nuxt_payload_read(std::string_view page, PayloadQuotes quotes) {
  constexpr std::string_view kOpen = "<script", kClose = "</script>", kId = "__NUXT_DATA__";
  auto quote = [&](char c) { return c == '"' || (quotes == PayloadQuotes::kEither && c == '\''); };
  for (std::size_t at = page.find(kOpen); at != std::string_view::npos; at = page.find(kOpen, at + 1)) {
    const std::size_t tag_end = page.find('>', at + kOpen.size());
    if (tag_end == std::string_view::npos) return std::nullopt;
    const std::string_view tag = page.substr(at + kOpen.size(), tag_end - at - kOpen.size());
    bool has_id = false;
    for (std::size_t i = tag.find("id="); i != std::string_view::npos && !has_id; i = tag.find("id=", i + 1)) {
      const std::size_t q = i + 3;
      has_id = q + kId.size() + 2 <= tag.size() && quote(tag[q]) && tag.substr(q + 1, kId.size()) == kId &&
               quote(tag[q + 1 + kId.size()]);
    }
    if (!has_id) continue;
    const std::size_t close = page.find(kClose, tag_end + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto payload = base::json_tree_parse(page.substr(tag_end + 1, close - tag_end - 1), base::DuplicateKeys::kLastWins);
    if (!payload || !payload->is_array()) return std::nullopt;
    return std::move(*payload);
  }
  return std::nullopt;
}

std::vector<std::string> search_texts(std::string_view keyword) {
  std::vector<std::string> texts;
  auto add = [&](std::string_view text) {
    if (!text.empty() && std::find(texts.begin(), texts.end(), text) == texts.end()) texts.emplace_back(text);
  };
  add(keyword);
  const std::string_view stripped = base::trim_white_space(without_colour_suffix(keyword));
  if (stripped != keyword) add(stripped);
  const auto words = words_of(stripped.empty() ? keyword : stripped);
  if (words.size() >= 4) add(std::string(words[0]) + " " + std::string(words[1]) + " " + std::string(words[2]));
  return texts;
}

std::string search_page_path(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/search?keyword=";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || ascii_digit(static_cast<char>(c)) ||
        std::string_view("-./_~").find(static_cast<char>(c)) != std::string_view::npos) {
      path.push_back(static_cast<char>(c));
    } else {
      path += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return path;
}

std::map<std::int64_t, std::string> search_page_images(std::string_view page, std::string_view image_origin) {
  constexpr std::string_view kCard = "product_card/";
  struct Card {
    std::size_t digits_start, digits_end;
    std::int64_t id;
  };
  std::vector<Card> cards;
  for (std::size_t at = page.find(kCard); at != std::string_view::npos; at = page.find(kCard, at + 1)) {
    const std::size_t start = at + kCard.size();
    std::size_t end = start;
    while (end < page.size() && ascii_digit(page[end])) ++end;
    if (end == start) continue;
    if (auto id = i64_of_digits(page.substr(start, end - start))) cards.push_back({start, end, *id});
  }
  // The index of the next card with another id, for each card.
  std::vector<std::size_t> next_other(cards.size(), cards.size());
  for (std::size_t i = cards.size(); i-- > 1;)
    next_other[i - 1] = cards[i].id != cards[i - 1].id ? i : next_other[i];
  std::map<std::int64_t, std::string> images;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (images.contains(cards[i].id)) continue;
    const std::size_t end = next_other[i] < cards.size() ? cards[next_other[i]].digits_start : page.size();
    const std::string_view window =
        first_chars(page.substr(cards[i].digits_end, end - cards[i].digits_end), kImageWindowChars);
    if (auto url = first_image_url(window, image_origin)) images.emplace(cards[i].id, std::move(*url));
  }
  return images;
}

ProductRead<std::vector<ProductCandidate>> search_payload_candidates(const json& payload,
                                                                     const std::map<std::int64_t, std::string>& images,
                                                                     std::string_view web_origin) {
  std::vector<ProductCandidate> out;
  std::set<std::int64_t> seen;
  for (const json& element : payload) {
    if (!element.is_string()) continue;
    const std::string& text = element.get_ref<const std::string&>();
    if (!text.starts_with('{') || text.find("product_id") == std::string::npos) continue;
    auto record = base::json_tree_parse(text, base::DuplicateKeys::kLastWins);
    if (!record || !record->is_object()) continue;
    if (truth_of(*record, "product_id").truth == Truth::kAbsent ||
        truth_of(*record, "product_style_code").truth == Truth::kAbsent)
      continue;
    auto id = record_product_id(record->at("product_id"));
    if (!id || *id <= 0 || !seen.insert(*id).second) continue;
    const TruthValue brand = truth_of(*record, "brand_name"), ko = truth_of(*record, "product_name_ko"),
                     en = truth_of(*record, "product_name_en"), code = truth_of(*record, "product_style_code");
    for (const auto* v : {&brand, &ko, &en, &code})
      if (v->truth == Truth::kBad) return product_fail(K::kUnreadable);
    const std::string brand_upper = ascii_upper(base::trim_white_space(brand.text));
    if (brand_upper.find("DRAW") != std::string::npos || brand_upper.find("RAFFLE") != std::string::npos ||
        brand.text.find("드로우") != std::string::npos || brand.text.find("래플") != std::string::npos)
      continue;
    if (event_code(ascii_upper(base::trim_white_space(code.text)))) continue;
    ProductCandidate c;
    c.product_id = std::to_string(*id);
    c.name = std::string(base::trim_white_space(ko.truth == Truth::kText ? ko.text : en.text));
    c.name_ko = ko.text;
    c.name_en = en.text;
    c.brand = brand.text;
    c.model_no = code.text;
    if (auto image = images.find(*id); image != images.end()) c.image = image->second;
    c.url = std::string(web_origin) + "/products/" + c.product_id;
    out.push_back(std::move(c));
  }
  if (out.size() > kSearchCandidatesMax) out.resize(kSearchCandidatesMax);
  return out;
}

ProductRead<std::vector<ProductCandidate>> kream_search_page_parse(ProductReadState& state,
                                                                   const ChromeSession& session,
                                                                   const OriginTable& origins,
                                                                   std::string_view keyword,
                                                                   const ProductStopTest& stop) {
  for (const std::string& text : search_texts(keyword)) {
    auto page = kream_page_fetch_script(state, session, origins, search_page_path(text), stop);
    if (!page) return std::unexpected(page.error());
    if (page->empty()) return product_fail(K::kUnreadable);
    auto payload = nuxt_payload_read(*page, PayloadQuotes::kDouble);
    if (!payload) return product_fail(K::kUnreadable);
    auto candidates = search_payload_candidates(*payload, search_page_images(*page, origins.image_origin),
                                                origins.web_origin);
    if (!candidates || !candidates->empty()) return candidates;
  }
  return std::vector<ProductCandidate>{};
}

}  // namespace nivra::app
