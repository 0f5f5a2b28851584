#pragma once
// The photo addresses a collection run finds on its way: every successful list read of
// an inventory category offers the (product id, image URL) of its rows, and a selling
// detail reply offers the photo of its row's product. A run keeps one harvest; run
// control takes the pairs out into the product photo store. Bounded: at most 4,096
// pairs in the table and as pending updates, at most 64 queued pairs and conflicts
// together; a product seen with two addresses is never queued again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-base/clock.hpp"

namespace nivra::market {
struct KreamListPage;
struct SellingPageItem;
}

namespace nivra::app {

inline constexpr std::size_t kPhotoPairsMost = 4'096;
inline constexpr std::size_t kPhotoQueueMost = 64;

using PhotoPair = std::pair<std::string, std::string>;  // (product id, image URL)

struct PhotoUrlHarvest {
  std::optional<std::vector<PhotoPair>> table;  // only when the harvest was made with one
  std::vector<PhotoPair> pending;               // updates of the current reply
  std::vector<std::string> changed;             // ids whose pending URL changed within the reply
  std::vector<std::shared_ptr<const PhotoPair>> queue;
  std::optional<base::WallReading> earliest;  // the earliest sighting among the queued pairs
  std::vector<std::string> conflicts;
  std::vector<market::SellingPageItem> selling_rows;  // of the last selling list page

  PhotoUrlHarvest();
  explicit PhotoUrlHarvest(std::vector<PhotoPair> initial_table);
  ~PhotoUrlHarvest();
  PhotoUrlHarvest(PhotoUrlHarvest&&) noexcept;
  PhotoUrlHarvest& operator=(PhotoUrlHarvest&&) noexcept;
};

// A list page of `category` (0 to 8): inventory rows offer their product photos;
// a selling page is remembered for the detail replies that follow.
void photo_harvest_list_page(PhotoUrlHarvest& harvest, std::uint8_t category, const market::KreamListPage& page,
                             base::WallReading now);
// A detail reply of the row `row_id` of the remembered selling page.
void photo_harvest_detail(PhotoUrlHarvest& harvest, std::string_view row_id, std::string_view body,
                          base::WallReading now);
void photo_harvest_offer(PhotoUrlHarvest& harvest, const std::string& product_id, const std::string& url,
                         base::WallReading now);
// Moves the pending updates into the table.
void photo_harvest_merge(PhotoUrlHarvest& harvest);
// Takes the queued pairs out for the product photo store, in the order they came; the
// conflicts stay, so a product seen with two addresses is still never queued again.
std::vector<PhotoPair> photo_harvest_take(PhotoUrlHarvest& harvest);

}  // namespace nivra::app
