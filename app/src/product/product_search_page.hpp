#pragma once
// The product search page reader: a keyword becomes at most 20 product candidates.
// Up to three search texts are derived from the keyword and their marketplace search
// pages fetched in turn (product_page_fetch) until one yields candidates. Each page
// is read twice: its embedded Nuxt payload (the flat JSON array in the
// __NUXT_DATA__ script) for the product records, and the HTML after each product
// card link for the product's image URL.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "product/product_page_fetch.hpp"

namespace nivra::app {

inline constexpr std::size_t kSearchCandidatesMax = 20;
inline constexpr std::size_t kImageWindowChars = 8000;

// Which quotes may surround the payload script's id: the search page reader takes
// double quotes only, the options reader single or double.
enum class PayloadQuotes : std::uint8_t { kDouble, kEither };

// The content of the first <script ... id="__NUXT_DATA__" ...> element, parsed; none
// when there is no such script, its content is not JSON or not an array.
std::optional<nlohmann::json> nuxt_payload_read(std::string_view page, PayloadQuotes quotes);

// The search texts of a keyword, in order, without empties or repeats: the keyword;
// the keyword without its trailing run of colour words; and, when that text (or the
// keyword) has four or more words, its first three words.
std::vector<std::string> search_texts(std::string_view keyword);

// The page path of a search text: "/search?keyword=" and the text's UTF-8 bytes
// percent-encoded (A-Z a-z 0-9 - . / _ ~ kept, the rest "%XX" upper-case).
std::string search_page_path(std::string_view text);

// Product id -> image URL from the card links of a page: for each card whose id has
// no image yet, the first image URL on `image_origin` within the 8,000 characters
// after its digits, stopping at the next card link of another id.
std::map<std::int64_t, std::string> search_page_images(std::string_view page, std::string_view image_origin);

// The candidates of one page's payload, in payload order, at most 20: kUnreadable
// when a product record carries a value of an unacceptable kind. Draw and raffle
// listings and event codes are left out; a repeated product id keeps the first.
ProductRead<std::vector<ProductCandidate>> search_payload_candidates(const nlohmann::json& payload,
                                                                     const std::map<std::int64_t, std::string>& images,
                                                                     std::string_view web_origin);

// A whole search for a checked, trimmed keyword. Fetch failures end the search
// unchanged; an empty page or one without a payload is kUnreadable; no candidate on
// every search text gives an empty list.
ProductRead<std::vector<ProductCandidate>> kream_search_page_parse(ProductReadState& state,
                                                                   const ChromeSession& session,
                                                                   const OriginTable& origins,
                                                                   std::string_view keyword,
                                                                   const ProductStopTest& stop);

}  // namespace nivra::app
