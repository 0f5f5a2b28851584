#include "product/photo_fetch.hpp"

#include <algorithm>
#include <functional>

#include "product/photo_thumb_cache.hpp"
#include "product/photo_url_cache.hpp"

namespace nivra::app {

namespace fs = std::filesystem;

namespace {

bool code_in(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Runs `store` under the connection's status lock while the binding holds; any
// refusal of the binding is AUTH_REQUIRED.
PhotoResult<void> guarded_store(const CheckedBinding* binding, const std::function<PhotoResult<void>()>& store) {
  if (!binding) return store();
  PhotoResult<void> stored;
  auto held = connection_guarded(*binding, [&]() -> base::Status {
    stored = store();
    return {};
  });
  if (!held) return image_fail(image_code::kAuthRequired);
  return stored;
}

PhotoResult<ProductPhoto> download(const base::HttpClient& client, std::string_view product_id, std::string_view url,
                                   PhotoSize size) {
  auto body = product_image_http_get(client, url);
  if (!body) return std::unexpected(body.error());
  return product_image_decode(product_id, *body, size);
}

PhotoResult<ProductPhoto> fetch_steps(PhotoMemory& memory, const CheckedBinding* binding, std::string_view product_id,
                                      bool refresh, PhotoSize size, const fs::path& thumbs) {
  const base::HttpClient* client = image_http_client();
  if (!client) return image_fail(image_code::kNetwork);
  if (binding && !connection_binding_check(*binding)) return image_fail(image_code::kAuthRequired);
  if (!refresh) {
    auto hit = memory.reply_memory_lookup(product_id, size);
    if (!hit) return std::unexpected(hit.error());
    if (*hit) return std::move(**hit);
  }
  auto found = memory.url_memory_lookup(product_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return image_fail(image_code::kNotFound, true);
  const PhotoSource source = std::move(**found);

  if (size == PhotoSize::kSmall && !refresh) {
    if (auto thumb = product_photo_thumb_get(thumbs, product_id, source.url)) {
      ProductPhoto photo{std::string(product_id), std::move(thumb->data_url), thumb->width, thumb->height};
      auto stored = guarded_store(binding, [&] { return memory.reply_memory_store_if_current(photo, size, source); });
      if (!stored) return std::unexpected(stored.error());
      return photo;
    }
  }

  std::optional<std::string> variant;
  if (size == PhotoSize::kSmall && !memory.variant_hold_active()) {
    if (auto resized = image_url_with_query(source.url, "type=m"))
      if (auto checked = product_image_url_check(*resized)) variant = std::move(*checked);
  }
  PhotoResult<ProductPhoto> photo = image_fail(image_code::kInternal);
  bool variant_failed = false;
  if (variant) {
    photo = download(*client, product_id, *variant, size);
    if (!photo) {
      if (!code_in(photo.error().code, {image_code::kNotFound, image_code::kTooLarge, image_code::kHttpFailed,
                                        image_code::kDecodeFailed, image_code::kFormatRejected}))
        return photo;
      variant_failed = true;
    }
  }
  if (!variant || variant_failed) {
    photo = download(*client, product_id, source.url, size);
    if (!photo) return photo;
    if (variant_failed) memory.variant_hold_start();
  }
  auto stored = guarded_store(binding, [&] { return memory.reply_memory_store_if_current(*photo, size, source); });
  if (!stored) return std::unexpected(stored.error());
  if (size == PhotoSize::kSmall)
    (void)product_photo_thumb_put(thumbs, product_id, source.url, photo->data_url, photo->width, photo->height);
  return photo;
}

}  // namespace

PhotoStorePaths photo_store_paths(const fs::path& data_dir) {
  return {data_dir / kPhotoUrlStoreFile, data_dir / kPhotoThumbStoreFile};
}

PhotoResult<ProductPhoto> photo_binding_guard(const CheckedBinding* binding, PhotoResult<ProductPhoto> outcome) {
  if (!binding) return outcome;
  auto ok = connection_binding_check(*binding);
  if (ok) return outcome;
  return image_fail(ok.error().code == image_code::kWorkBusy ? image_code::kWorkBusy : image_code::kAuthRequired);
}

PhotoResult<ProductPhoto> product_photo_fetch(PhotoMemory& memory, const CheckedBinding* binding,
                                              std::string_view product_id, bool refresh, PhotoSize size,
                                              const fs::path& thumbs) {
  return photo_binding_guard(binding, fetch_steps(memory, binding, product_id, refresh, size, thumbs));
}

PhotoResult<ProductPhoto> product_photo_attempt(PhotoMemory& memory, const CheckedBinding* binding,
                                                std::string_view product_id, bool refresh, PhotoSize size,
                                                const PhotoStorePaths& paths, std::optional<ResolvedSource>& source) {
  const std::optional<ResolvedSource> resolved = std::exchange(source, std::nullopt);
  auto outcome = product_photo_fetch(memory, binding, product_id, refresh, size, paths.thumbs);
  if (outcome || !resolved || !resolved->from_disk) return outcome;
  ImageFailure failure = outcome.error();
  if (failure.server_failure) {
    memory.url_memory_forget(product_id, resolved->generation);
    return std::unexpected(failure);
  }
  if (code_in(failure.code, {image_code::kNotFound, image_code::kHttpFailed, image_code::kFormatRejected})) {
    memory.url_memory_forget(product_id, resolved->generation);
    product_photo_url_delete(paths.urls, product_id);
    failure.lookup_needed = true;
    failure.server_failure = false;
    return std::unexpected(failure);
  }
  return outcome;
}

}  // namespace nivra::app
