#pragma once
// Product photo addresses from marketplace replies (a list item, a product object or
// an ask's detail reply), accepted only on the marketplace's own image host, and the
// ask and product ids of every item of a selling list page.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/kream_fields.hpp"
#include "nivra-market/kream_read.hpp"

namespace nivra::market {

struct PhotoHit {
  std::string product_id;
  std::string url;
  friend bool operator==(const PhotoHit&, const PhotoHit&) = default;
};

// A string of at most 2,048 bytes that begins with the image origin and "/", has at
// least one byte after that prefix which is not "?", and holds only printable ASCII
// other than space, '"', '#', '\'', '<', '>' and '\\'; else kPhotoInvalid.
Normalized<std::string> kream_photo_url_check(const Json& value);
Normalized<std::optional<std::string>> kream_agreed_id_at_paths(const Json& object,
                                                                std::span<const std::string_view> paths);
Normalized<std::optional<PhotoHit>> kream_product_image_url(const Json& item);
Normalized<std::optional<PhotoHit>> product_photo_from_detail(std::string_view ask_id,
                                                              const std::optional<std::string>& product_id,
                                                              std::string_view reply);

struct SellingPageItem {
  std::string ask_id;
  std::optional<std::string> product_id;
  friend bool operator==(const SellingPageItem&, const SellingPageItem&) = default;
};
Normalized<std::vector<SellingPageItem>> kream_selling_page_items(MarketCategory category, const KreamListPage& page);

}  // namespace nivra::market
