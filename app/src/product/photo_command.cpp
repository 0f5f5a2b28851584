#include "product/photo_command.hpp"
#include "command/command_handler.hpp"

#include "connection/connection_binding.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_record.hpp"
#include "product/photo_url_cache.hpp"

namespace nivra::app {

namespace {

using base::JsonReader;
using base::MemberPresence;
using base::RecordMember;
using base::RecordSpec;

struct RawRequest {
  std::string workspace;
  std::string product_id;
  bool refresh = false;
  std::string size = "large";
  bool cache_only = false;
};

constexpr RecordMember<RawRequest> kRequestMembers[] = {
    {"workspace", MemberPresence::kRequired, [](JsonReader& r, RawRequest& x) { return base::json_read_into(r, x.workspace); }},
    {"productId", MemberPresence::kRequired, [](JsonReader& r, RawRequest& x) { return base::json_read_into(r, x.product_id); }},
    {"refresh", MemberPresence::kDefaulted, [](JsonReader& r, RawRequest& x) { return base::json_read_into(r, x.refresh); }},
    {"size", MemberPresence::kDefaulted, [](JsonReader& r, RawRequest& x) { return base::json_read_into(r, x.size); }},
    {"cacheOnly", MemberPresence::kDefaulted, [](JsonReader& r, RawRequest& x) { return base::json_read_into(r, x.cache_only); }},
};
constexpr RecordSpec<RawRequest> kRequest{"PhotoRequest", kRequestMembers, {.allow_short_array = true}};

base::Error reply_error(std::string_view code) { return base::Error{std::string(code), ""}; }

base::Result<std::string> answer(const PhotoResult<ProductPhoto>& outcome) {
  if (!outcome) return std::unexpected(reply_error(outcome.error().code));
  return product_photo_json(*outcome);
}

// Step 2 of the blocking run: where the URL for this call comes from. Any
// failure here only means no source from disk.
std::optional<ResolvedSource> resolve_source(PhotoMemory& memory, const PhotoStorePaths& paths,
                                             std::string_view product_id) {
  if (!base::decimal_id_u64(product_id)) return std::nullopt;
  auto in_memory = memory.url_memory_lookup(product_id);
  if (!in_memory) return std::nullopt;
  if (*in_memory) return ResolvedSource{false, (*in_memory)->generation};
  auto url = product_photo_url_get(paths.urls, product_id);
  if (!url || !photo_picker_accepts(*url, image_host(photo_origins()))) return std::nullopt;
  if (!memory.url_memory_register(product_id, *url, base::system_monotonic_clock().now())) return std::nullopt;
  auto registered = memory.url_memory_lookup(product_id);
  if (!registered || !*registered) return std::nullopt;
  return ResolvedSource{true, (*registered)->generation};
}

PhotoResult<ProductPhoto> attempt_in_slot(PhotoMemory& memory, const PhotoStorePaths& paths,
                                          const PhotoRequest& request, const CheckedBinding& binding, bool refresh,
                                          std::optional<ResolvedSource>& source) {
  auto slot = memory.fetch_slot_take();
  if (!slot) return std::unexpected(slot.error());
  return product_photo_attempt(memory, &binding, request.product_id, refresh, request.size, paths, source);
}

}  // namespace

PhotoResult<PhotoRequest> photo_request_parse(std::string_view payload_json) {
  auto raw = base::json_read_record_text(payload_json, kRequest);
  if (!raw || !base::workspace_known(raw->workspace) || !base::decimal_id_u64(raw->product_id) ||
      (raw->size != "small" && raw->size != "large"))
    return image_fail(image_code::kInvalidInput);
  return PhotoRequest{std::move(raw->workspace), std::move(raw->product_id), raw->refresh,
                      raw->size == "small" ? PhotoSize::kSmall : PhotoSize::kLarge, raw->cache_only};
}

std::string product_photo_json(const ProductPhoto& photo) {
  return "{\"productId\":" + base::json_quote(photo.product_id) + ",\"dataUrl\":" + base::json_quote(photo.data_url) +
         ",\"width\":" + std::to_string(photo.width) + ",\"height\":" + std::to_string(photo.height) + "}";
}

bool photo_picker_accepts(std::string_view url, std::string_view image_authority) {
  const std::string prefix = "https://" + std::string(image_authority) + "/";
  if (url.size() > kImageUrlMaxBytes || url.size() <= prefix.size() || !url.starts_with(prefix) ||
      url[prefix.size()] == '?')
    return false;
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126 || std::string_view("\"#'<>\\").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The blocking run: binding check; the source (memory, else the URL cache
// through the picker into the URL memory); a fetch attempt in a fetch slot. A
// failure asking for a lookup answers IMAGE_NOT_FOUND with cacheOnly, and
// otherwise too, since no browser lookup is built yet (after the binding and id
// checks the lookup would make).
PhotoResult<ProductPhoto> product_photo_blocking_run(PhotoMemory& memory, const PhotoStorePaths& paths,
                                                     const PhotoRequest& request, const CheckedBinding& binding) {
  if (!connection_binding_check(binding)) return image_fail(image_code::kAuthRequired);
  std::optional<ResolvedSource> source = resolve_source(memory, paths, request.product_id);
  auto outcome = attempt_in_slot(memory, paths, request, binding, request.refresh, source);
  if (outcome || !outcome.error().lookup_needed) return outcome;
  if (request.cache_only) return image_fail(image_code::kNotFound);
  if (!connection_binding_check(binding)) return image_fail(image_code::kAuthRequired);
  if (!base::decimal_id_u64(request.product_id)) return image_fail(image_code::kInvalidInput);
  return image_fail(image_code::kNotFound);
}

base::Result<std::string> product_photo(const CommandAuth& auth, PhotoMemory& memory,
                                        const std::shared_ptr<ConnectionState>& connection,
                                        std::string_view payload_json) {
  const CheckedBinding* binding = auth ? &*auth : nullptr;
  if (binding && !connection_binding_check(*binding)) return std::unexpected(reply_error(image_code::kAuthRequired));
  auto request = photo_request_parse(payload_json);
  if (!request) return std::unexpected(reply_error(request.error().code));
  if (!binding) {
    auto hit = memory.reply_memory_lookup(request->product_id, PhotoSize::kLarge);
    if (!hit) return std::unexpected(reply_error(hit.error().code));
    if (!*hit) return std::unexpected(reply_error(image_code::kNotFound));
    return product_photo_json(**hit);
  }
  auto slot = memory.request_slot_take();
  if (!slot) return std::unexpected(reply_error(slot.error().code));
  if (!connection_binding_check(*binding)) return std::unexpected(reply_error(image_code::kAuthRequired));
  // The recent candidate list of a browser lookup would be registered here; this
  // build keeps none, so nothing is registered.
  std::optional<ProductPhoto> cached;
  if (!request->refresh) {
    auto hit = memory.reply_memory_lookup(request->product_id, request->size);
    if (!hit) return std::unexpected(reply_error(hit.error().code));
    cached = std::move(*hit);
  }
  if (auto held = photo_binding_guard(binding, ProductPhoto{}); !held)
    return std::unexpected(reply_error(held.error().code));
  if (cached) return product_photo_json(*cached);
  const auto data_dir = connection ? connection_data_dir(*binding->state) : std::nullopt;
  if (!data_dir) return std::unexpected(reply_error(image_code::kInternal));
  const PhotoStorePaths paths = photo_store_paths(*data_dir);
  auto outcome = run_blocking_body(
      [&]() -> base::Result<ProductPhoto> {
        auto run = product_photo_blocking_run(memory, paths, *request, *binding);
        if (!run) return std::unexpected(base::Error{run.error().code, ""});
        return std::move(*run);
      },
      reply_error(image_code::kInternal));
  if (!outcome) return std::unexpected(outcome.error());
  return answer(photo_binding_guard(binding, std::move(*outcome)));
}

base::Result<std::string> product_photo_selfcheck_fixture(const CommandAuth& auth, const WebviewSelfcheck& mode,
                                                          PhotoMemory& memory) {
  if (auth && !connection_binding_check(*auth)) return std::unexpected(reply_error(image_code::kAuthRequired));
  if (!mode.result_folder()) return std::unexpected(reply_error(image_code::kInvalidInput));
  PixelImage black{900, 600, 3, std::vector<std::uint8_t>(900 * 600 * 3, 0)};
  auto png = png_encode(black);
  if (!png) return std::unexpected(reply_error(image_code::kDecodeFailed));
  auto photo = product_image_decode("7", *png, PhotoSize::kLarge);
  if (!photo) return std::unexpected(reply_error(photo.error().code));
  if (auto stored = memory.reply_memory_store(*photo, PhotoSize::kLarge); !stored)
    return std::unexpected(reply_error(stored.error().code));
  return std::string("null");
}

namespace {

base::Result<std::string> photo_body(CommandContext& c) {
  auto memory = c.states.get<PhotoMemory>(StateSlot::product_photo);
  if (!memory) return std::unexpected(ErrorReply{std::string(image_code::kInternal), ""});
  return product_photo(c.auth, *memory, c.states.get<ConnectionState>(StateSlot::connection), c.payload);
}

base::Result<std::string> photo_fixture_body(CommandContext& c) {
  auto memory = c.states.get<PhotoMemory>(StateSlot::product_photo);
  auto mode = c.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
  if (!memory || !mode) return std::unexpected(ErrorReply{std::string(image_code::kInternal), ""});
  return product_photo_selfcheck_fixture(c.auth, *mode, *memory);
}

constexpr CommandHandler kPhotoHandlers[] = {
    {"product_photo", photo_body},
    {"product_photo_selfcheck_fixture", photo_fixture_body},
};

}  // namespace

std::span<const CommandHandler> photo_handlers() { return kPhotoHandlers; }

}  // namespace nivra::app
