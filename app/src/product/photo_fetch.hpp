#pragma once
// One fetch of one product's photo in one size from what the program already
// knows, cheapest first: the reply memory, the thumbnail cache (small), the
// image host's resized variant (small), the full image. It never asks the
// controlled browser: with no known image URL it answers IMAGE_NOT_FOUND with
// `lookup_needed`. The attempt wraps a fetch and retires an image URL that came
// out of the URL cache during this call and proved dead.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "connection/connection_binding.hpp"
#include "product/photo_image.hpp"
#include "product/photo_memory.hpp"

namespace nivra::app {

// Where the URL came from for this call: `from_disk` when it was read out of the
// URL cache, with the URL memory generation it was registered under.
struct ResolvedSource {
  bool from_disk = false;
  std::uint64_t generation = 0;
};

struct PhotoStorePaths {
  std::filesystem::path urls;
  std::filesystem::path thumbs;
};
// The two cache files in `data_dir`.
PhotoStorePaths photo_store_paths(const std::filesystem::path& data_dir);

// Passes `outcome` on while the binding (when there is one) holds: AUTH_REQUIRED
// when it no longer does, WORK_BUSY while marketplace work holds the connection.
PhotoResult<ProductPhoto> photo_binding_guard(const CheckedBinding* binding, PhotoResult<ProductPhoto> outcome);

// The fetch: IMAGE_NETWORK without an image client; AUTH_REQUIRED for a failing
// binding; a reply-memory hit unless `refresh`; IMAGE_NOT_FOUND with
// lookup_needed without a URL-memory entry; for small without `refresh` a
// thumbnail saved for the current URL; else the download (small: the "type=m"
// variant first unless held, falling back to the full image on NOT_FOUND,
// TOO_LARGE, HTTP_FAILED, DECODE_FAILED, FORMAT_REJECTED and starting the hold
// when the full image then works). A downloaded photo is kept only while its
// source is current (else IMAGE_SOURCE_CHANGED) and saved as a thumbnail when
// small. The outcome passes the binding guard last.
PhotoResult<ProductPhoto> product_photo_fetch(PhotoMemory& memory, const CheckedBinding* binding,
                                              std::string_view product_id, bool refresh, PhotoSize size,
                                              const std::filesystem::path& thumbs);

// A fetch; when it failed and `source` (consumed here) says the URL came from the
// URL cache: a server failure forgets the URL memory entry only; NOT_FOUND,
// HTTP_FAILED and FORMAT_REJECTED also delete the URL cache row and answer with
// lookup_needed set and server_failure clear; other failures pass unchanged.
PhotoResult<ProductPhoto> product_photo_attempt(PhotoMemory& memory, const CheckedBinding* binding,
                                                std::string_view product_id, bool refresh, PhotoSize size,
                                                const PhotoStorePaths& paths, std::optional<ResolvedSource>& source);

}  // namespace nivra::app
