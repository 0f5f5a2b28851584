#pragma once
// The in-process memory of the product photo feature, one per process (the
// product photo command's managed state): which image URL belongs to a product
// now (URL memory, 64 entries, 900 s), finished photos by product and size
// (reply memory, 200 entries and 24,000,000 bytes of data URLs, 900 s), a hold
// that skips the image host's resized variant for 600 s after it failed, and
// the request and fetch slots (8 each). One lock guards everything; a poisoned
// lock is never repaired and answers IMAGE_INTERNAL. No I/O under the lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/clock.hpp"
#include "nivra-base/guarded.hpp"
#include "product/photo_image.hpp"

namespace nivra::app {

inline constexpr std::chrono::seconds kPhotoMemoryMaxAge{900};
inline constexpr std::chrono::seconds kVariantHold{600};
inline constexpr std::size_t kUrlMemoryEntries = 64;
inline constexpr std::size_t kReplyMemoryEntries = 200;
inline constexpr std::uint64_t kReplyMemoryBytes = 24'000'000;
inline constexpr std::uint32_t kPhotoSlots = 8;

// What a fetch was made from: a URL-memory entry's URL and generation.
struct PhotoSource {
  std::string url;
  std::uint64_t generation = 0;
  friend bool operator==(const PhotoSource&, const PhotoSource&) = default;
};

struct PhotoMemoryValues {
  using Instant = base::MonotonicClock::time_point;
  struct UrlEntry {
    std::string product_id;
    Instant captured_at;
    std::string url;
    std::uint64_t generation = 0;
  };
  struct ReplyEntry {
    std::string key;
    Instant stored_at;
    ProductPhoto photo;
  };
  std::deque<UrlEntry> urls;  // oldest first
  std::uint64_t generation = 0;
  std::deque<ReplyEntry> replies;  // oldest first
  std::uint64_t reply_bytes = 0;
  std::optional<Instant> variant_hold_until;
  std::uint32_t request_slots = 0;
  std::uint32_t fetch_slots = 0;
};

class PhotoMemory;

// A taken request or fetch slot; dropping it gives the slot back.
class PhotoSlot {
 public:
  PhotoSlot(PhotoSlot&& other) noexcept : memory_(std::exchange(other.memory_, nullptr)), fetch_(other.fetch_) {}
  PhotoSlot& operator=(PhotoSlot&&) = delete;
  PhotoSlot(const PhotoSlot&) = delete;
  ~PhotoSlot();

 private:
  friend class PhotoMemory;
  PhotoSlot(PhotoMemory* memory, bool fetch) : memory_(memory), fetch_(fetch) {}
  PhotoMemory* memory_;
  bool fetch_;
};

class PhotoMemory {
 public:
  explicit PhotoMemory(const base::MonotonicClock& clock = base::system_monotonic_clock()) : clock_(&clock) {}

  // Registers `url` (checked and normalised) for a product. IMAGE_NEEDS_CHECK when
  // `captured_at` lies 900 s or more back, IMAGE_INVALID_INPUT for a bad id,
  // IMAGE_URL_REJECTED for a bad URL. The same URL within 900 s keeps its
  // generation and replies (renewing captured-at); another URL takes a new
  // generation and drops both replies of the product.
  PhotoResult<void> url_memory_register(std::string_view product_id, std::string_view url,
                                        base::MonotonicClock::time_point captured_at);
  // The product's fresh entry (moved to the young end, age not renewed); an
  // expired one is dropped.
  PhotoResult<std::optional<PhotoSource>> url_memory_lookup(std::string_view product_id);
  // Removes the product's entry when it still has `generation`.
  void url_memory_forget(std::string_view product_id, std::uint64_t generation);

  // The photo stored under the product and size within 900 s.
  PhotoResult<std::optional<ProductPhoto>> reply_memory_lookup(std::string_view product_id, PhotoSize size);
  // Stores the photo (replacing the key's entry, evicting the oldest to stay
  // within the bounds). IMAGE_TOO_LARGE for a data URL over 1,500,000 bytes.
  PhotoResult<void> reply_memory_store(const ProductPhoto& photo, PhotoSize size);
  // Stores only while the product's fresh URL entry is still `source`;
  // IMAGE_SOURCE_CHANGED otherwise.
  PhotoResult<void> reply_memory_store_if_current(const ProductPhoto& photo, PhotoSize size, const PhotoSource& source);

  void variant_hold_start();
  // True while the hold runs, and when the lock is poisoned.
  bool variant_hold_active();

  // A slot while fewer than 8 of its kind are taken; IMAGE_BUSY otherwise.
  PhotoResult<PhotoSlot> request_slot_take();
  PhotoResult<PhotoSlot> fetch_slot_take();

  base::Guarded<PhotoMemoryValues> values;

 private:
  friend class PhotoSlot;
  PhotoResult<PhotoSlot> slot_take(bool fetch);
  const base::MonotonicClock* clock_;
};

// The reply memory's key: the id for large, the id and "#small" for small.
std::string reply_memory_key(std::string_view product_id, PhotoSize size);

}  // namespace nivra::app
