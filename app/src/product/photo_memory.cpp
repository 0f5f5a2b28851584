#include "product/photo_memory.hpp"

#include <algorithm>

#include "nivra-base/ids.hpp"

namespace nivra::app {

namespace {

using Values = PhotoMemoryValues;

const base::Error kPoisoned{std::string(image_code::kInternal), "photo memory lock poisoned"};

bool fresh(base::MonotonicClock::time_point at, base::MonotonicClock::time_point now) {
  return now - at < kPhotoMemoryMaxAge;
}

void drop_reply(Values& v, std::string_view key) {
  auto it = std::find_if(v.replies.begin(), v.replies.end(), [&](const auto& e) { return e.key == key; });
  if (it == v.replies.end()) return;
  v.reply_bytes -= it->photo.data_url.size();
  v.replies.erase(it);
}

void store_locked(Values& v, const ProductPhoto& photo, PhotoSize size, base::MonotonicClock::time_point now) {
  const std::string key = reply_memory_key(photo.product_id, size);
  drop_reply(v, key);
  while (!v.replies.empty() &&
         (v.replies.size() >= kReplyMemoryEntries || v.reply_bytes + photo.data_url.size() > kReplyMemoryBytes)) {
    v.reply_bytes -= v.replies.front().photo.data_url.size();
    v.replies.pop_front();
  }
  v.replies.push_back({key, now, photo});
  v.reply_bytes += photo.data_url.size();
}

}  // namespace

std::string reply_memory_key(std::string_view product_id, PhotoSize size) {
  return std::string(product_id) + (size == PhotoSize::kSmall ? "#small" : "");
}

PhotoSlot::~PhotoSlot() {
  if (!memory_) return;
  auto g = memory_->values.lock_any();
  auto& count = fetch_ ? g->fetch_slots : g->request_slots;
  if (count > 0) --count;
}

PhotoResult<void> PhotoMemory::url_memory_register(std::string_view product_id, std::string_view url,
                                                   base::MonotonicClock::time_point captured_at) {
  const auto now = clock_->now();
  if (!fresh(captured_at, now)) return image_fail(image_code::kNeedsCheck);
  if (!base::decimal_id_u64(product_id)) return image_fail(image_code::kInvalidInput);
  auto checked = product_image_url_check(url);
  if (!checked) return std::unexpected(checked.error());
  auto g = values.lock(kPoisoned);
  if (!g) return image_fail(image_code::kInternal);
  Values& v = **g;
  std::optional<Values::UrlEntry> old;
  if (auto it = std::find_if(v.urls.begin(), v.urls.end(), [&](const auto& e) { return e.product_id == product_id; });
      it != v.urls.end()) {
    old = std::move(*it);
    v.urls.erase(it);
  }
  std::uint64_t generation = 0;
  if (old && old->url == *checked && fresh(old->captured_at, now)) {
    generation = old->generation;
  } else {
    if (v.generation == UINT64_MAX) return image_fail(image_code::kInternal);
    generation = ++v.generation;
    drop_reply(v, reply_memory_key(product_id, PhotoSize::kLarge));
    drop_reply(v, reply_memory_key(product_id, PhotoSize::kSmall));
  }
  while (v.urls.size() > kUrlMemoryEntries - 1) v.urls.pop_front();
  v.urls.push_back({std::string(product_id), captured_at, std::move(*checked), generation});
  return {};
}

PhotoResult<std::optional<PhotoSource>> PhotoMemory::url_memory_lookup(std::string_view product_id) {
  const auto now = clock_->now();
  auto g = values.lock(kPoisoned);
  if (!g) return image_fail(image_code::kInternal);
  Values& v = **g;
  auto it = std::find_if(v.urls.begin(), v.urls.end(), [&](const auto& e) { return e.product_id == product_id; });
  if (it == v.urls.end()) return std::optional<PhotoSource>{};
  Values::UrlEntry entry = std::move(*it);
  v.urls.erase(it);
  if (!fresh(entry.captured_at, now)) return std::optional<PhotoSource>{};
  PhotoSource source{entry.url, entry.generation};
  v.urls.push_back(std::move(entry));
  return std::optional<PhotoSource>(std::move(source));
}

void PhotoMemory::url_memory_forget(std::string_view product_id, std::uint64_t generation) {
  auto g = values.lock(kPoisoned);
  if (!g) return;
  auto& urls = (*g)->urls;
  std::erase_if(urls, [&](const auto& e) { return e.product_id == product_id && e.generation == generation; });
}

PhotoResult<std::optional<ProductPhoto>> PhotoMemory::reply_memory_lookup(std::string_view product_id,
                                                                          PhotoSize size) {
  const std::string key = reply_memory_key(product_id, size);
  const auto now = clock_->now();
  auto g = values.lock(kPoisoned);
  if (!g) return image_fail(image_code::kInternal);
  Values& v = **g;
  auto it = std::find_if(v.replies.begin(), v.replies.end(), [&](const auto& e) { return e.key == key; });
  if (it == v.replies.end()) return std::optional<ProductPhoto>{};
  Values::ReplyEntry entry = std::move(*it);
  v.replies.erase(it);
  if (!fresh(entry.stored_at, now)) {
    v.reply_bytes -= entry.photo.data_url.size();
    return std::optional<ProductPhoto>{};
  }
  ProductPhoto photo = entry.photo;
  v.replies.push_back(std::move(entry));
  return std::optional<ProductPhoto>(std::move(photo));
}

PhotoResult<void> PhotoMemory::reply_memory_store(const ProductPhoto& photo, PhotoSize size) {
  if (photo.data_url.size() > kPhotoDataUrlLimit) return image_fail(image_code::kTooLarge);
  const auto now = clock_->now();
  auto g = values.lock(kPoisoned);
  if (!g) return image_fail(image_code::kInternal);
  store_locked(**g, photo, size, now);
  return {};
}

PhotoResult<void> PhotoMemory::reply_memory_store_if_current(const ProductPhoto& photo, PhotoSize size,
                                                             const PhotoSource& source) {
  const auto now = clock_->now();
  auto g = values.lock(kPoisoned);
  if (!g) return image_fail(image_code::kInternal);
  Values& v = **g;
  auto it = std::find_if(v.urls.begin(), v.urls.end(), [&](const auto& e) {
    return e.product_id == photo.product_id && fresh(e.captured_at, now);
  });
  if (it == v.urls.end() || it->generation != source.generation || it->url != source.url)
    return image_fail(image_code::kSourceChanged);
  if (photo.data_url.size() > kPhotoDataUrlLimit) return image_fail(image_code::kTooLarge);
  store_locked(v, photo, size, now);
  return {};
}

void PhotoMemory::variant_hold_start() {
  const auto now = clock_->now();
  auto g = values.lock(kPoisoned);
  if (g) (*g)->variant_hold_until = now + kVariantHold;
}

bool PhotoMemory::variant_hold_active() {
  const auto now = clock_->now();
  auto g = values.lock(kPoisoned);
  if (!g) return true;
  return (*g)->variant_hold_until && now < *(*g)->variant_hold_until;
}

PhotoResult<PhotoSlot> PhotoMemory::slot_take(bool fetch) {
  auto g = values.lock(kPoisoned);
  if (!g) return image_fail(image_code::kInternal);
  auto& count = fetch ? (*g)->fetch_slots : (*g)->request_slots;
  if (count >= kPhotoSlots) return image_fail(image_code::kBusy);
  ++count;
  return PhotoSlot(this, fetch);
}

PhotoResult<PhotoSlot> PhotoMemory::request_slot_take() { return slot_take(false); }
PhotoResult<PhotoSlot> PhotoMemory::fetch_slot_take() { return slot_take(true); }

}  // namespace nivra::app
