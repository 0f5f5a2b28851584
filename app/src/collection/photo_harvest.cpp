#include "collection/photo_harvest.hpp"

#include <algorithm>

#include "nivra-market/kream_json.hpp"
#include "nivra-market/kream_photo.hpp"
#include "nivra-market/kream_read.hpp"

namespace nivra::app {

namespace {

bool earlier(const base::WallReading& a, const base::WallReading& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

template <class List, class Pred>
auto find_in(List& list, Pred&& pred) {
  return std::find_if(list.begin(), list.end(), std::forward<Pred>(pred));
}

}  // namespace

PhotoUrlHarvest::PhotoUrlHarvest() = default;
PhotoUrlHarvest::PhotoUrlHarvest(std::vector<PhotoPair> initial_table) : table(std::move(initial_table)) {}
PhotoUrlHarvest::~PhotoUrlHarvest() = default;
PhotoUrlHarvest::PhotoUrlHarvest(PhotoUrlHarvest&&) noexcept = default;
PhotoUrlHarvest& PhotoUrlHarvest::operator=(PhotoUrlHarvest&&) noexcept = default;

void photo_harvest_offer(PhotoUrlHarvest& harvest, const std::string& product_id, const std::string& url,
                         base::WallReading now) {
  if (harvest.table && harvest.pending.size() < kPhotoPairsMost &&
      std::find(harvest.changed.begin(), harvest.changed.end(), product_id) == harvest.changed.end()) {
    auto update = find_in(harvest.pending, [&](const PhotoPair& p) { return p.first == product_id; });
    if (update == harvest.pending.end()) {
      harvest.pending.emplace_back(product_id, url);
    } else if (update->second != url) {
      // Two addresses in one reply: neither is taken.
      harvest.pending.erase(update);
      harvest.changed.push_back(product_id);
    }
  }
  if (std::find(harvest.conflicts.begin(), harvest.conflicts.end(), product_id) != harvest.conflicts.end()) return;
  auto queued = find_in(harvest.queue, [&](const auto& p) { return p->first == product_id; });
  if (queued != harvest.queue.end()) {
    if ((*queued)->second != url) {
      harvest.queue.erase(queued);
      harvest.conflicts.push_back(product_id);
    }
    return;
  }
  if (harvest.queue.size() + harvest.conflicts.size() >= kPhotoQueueMost) return;
  harvest.queue.push_back(std::make_shared<const PhotoPair>(product_id, url));
  if (!harvest.earliest || earlier(now, *harvest.earliest)) harvest.earliest = now;
}

void photo_harvest_merge(PhotoUrlHarvest& harvest) {
  if (harvest.table)
    for (auto& [id, url] : harvest.pending) {
      auto known = find_in(*harvest.table, [&](const PhotoPair& p) { return p.first == id; });
      if (known != harvest.table->end())
        known->second = std::move(url);
      else if (harvest.table->size() < kPhotoPairsMost)
        harvest.table->emplace_back(std::move(id), std::move(url));
    }
  harvest.pending.clear();
  harvest.changed.clear();
}

std::vector<PhotoPair> photo_harvest_take(PhotoUrlHarvest& harvest) {
  std::vector<PhotoPair> taken;
  taken.reserve(harvest.queue.size());
  for (const auto& pair : harvest.queue) taken.push_back(*pair);
  harvest.queue.clear();
  harvest.earliest.reset();
  return taken;
}

void photo_harvest_list_page(PhotoUrlHarvest& harvest, std::uint8_t category, const market::KreamListPage& page,
                             base::WallReading now) {
  harvest.selling_rows.clear();
  if (category <= 2) {
    auto items = market::kream_selling_page_items(*market::market_category_from_value(category), page);
    if (items) harvest.selling_rows = std::move(*items);
    return;
  }
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    auto hit = market::kream_product_image_url(market::kream_list_page_row(page, i));
    if (hit && *hit) photo_harvest_offer(harvest, (*hit)->product_id, (*hit)->url, now);
  }
  photo_harvest_merge(harvest);
}

void photo_harvest_detail(PhotoUrlHarvest& harvest, std::string_view row_id, std::string_view body,
                          base::WallReading now) {
  auto row = find_in(harvest.selling_rows, [&](const market::SellingPageItem& r) { return r.ask_id == row_id; });
  if (row == harvest.selling_rows.end()) return;
  auto hit = market::product_photo_from_detail(row->ask_id, row->product_id, body);
  if (hit && *hit) photo_harvest_offer(harvest, (*hit)->product_id, (*hit)->url, now);
  photo_harvest_merge(harvest);
}

}  // namespace nivra::app
