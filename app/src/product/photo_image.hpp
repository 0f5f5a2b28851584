#pragma once
// The three primitives of the product photo feature: the check that decides
// which URLs count as product image URLs (https on the marketplace image host
// only, normalised as a URL parser serialises them), the plain download of such
// an image from that host, and the decoding of the bytes into a scaled PNG data
// URL. All are synchronous and meant for blocking threads; their failures are
// ImageFailure values with fixed codes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/http_client.hpp"
#include "browser/origins.hpp"

namespace nivra::app {

namespace image_code {
inline constexpr std::string_view kUrlRejected = "IMAGE_URL_REJECTED";
inline constexpr std::string_view kNetwork = "IMAGE_NETWORK";
inline constexpr std::string_view kRateLimited = "IMAGE_RATE_LIMITED";
inline constexpr std::string_view kHttpFailed = "IMAGE_HTTP_FAILED";
inline constexpr std::string_view kFormatRejected = "IMAGE_FORMAT_REJECTED";
inline constexpr std::string_view kTooLarge = "IMAGE_TOO_LARGE";
inline constexpr std::string_view kDecodeFailed = "IMAGE_DECODE_FAILED";
inline constexpr std::string_view kNotFound = "IMAGE_NOT_FOUND";
inline constexpr std::string_view kSourceChanged = "IMAGE_SOURCE_CHANGED";
inline constexpr std::string_view kNeedsCheck = "IMAGE_NEEDS_CHECK";
inline constexpr std::string_view kInvalidInput = "IMAGE_INVALID_INPUT";
inline constexpr std::string_view kBusy = "IMAGE_BUSY";
inline constexpr std::string_view kInternal = "IMAGE_INTERNAL";
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";
inline constexpr std::string_view kWorkBusy = "WORK_BUSY";
}  // namespace image_code

// The failure of the whole photo feature. Only `code` reaches the front end; the
// flags steer the command: `lookup_needed` asks for an image URL lookup, and
// `server_failure` marks an HTTP status of 500-599.
struct ImageFailure {
  std::string code;
  bool lookup_needed = false;
  bool server_failure = false;
  friend bool operator==(const ImageFailure&, const ImageFailure&) = default;
};

template <class T>
using PhotoResult = std::expected<T, ImageFailure>;

inline std::unexpected<ImageFailure> image_fail(std::string_view code, bool lookup_needed = false,
                                                bool server_failure = false) {
  return std::unexpected(ImageFailure{std::string(code), lookup_needed, server_failure});
}

// A decoded photo: "data:image/png;base64," + padded standard Base64 of a PNG,
// with that PNG's pixel size.
struct ProductPhoto {
  std::string product_id;
  std::string data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ProductPhoto&, const ProductPhoto&) = default;
};

enum class PhotoSize : std::uint8_t { kSmall, kLarge };

inline constexpr std::size_t kImageUrlMaxBytes = 2048;
inline constexpr std::size_t kImageBodyLimit = 1'500'000;
inline constexpr std::uint32_t kImageSideLimit = 8192;
inline constexpr std::uint64_t kImagePixelLimit = 16'000'000;
inline constexpr std::uint64_t kImageDecodeMemory = 80'000'000;
inline constexpr std::size_t kPhotoDataUrlLimit = 1'500'000;
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::string_view kImageUserAgent = "NIVRA-Stoneleaf/2.0.7";

// The origin table the photo feature checks URLs against and downloads with.
// Unset, it is the table start-up would load (production when that fails);
// start-up and tests set it.
OriginTable photo_origins();
void photo_origins_set(const OriginTable& table);

// The parts of an https URL after parsing, already normalised.
struct ParsedHttpsUrl {
  std::string host;                  // lowercase
  std::optional<std::string> port;   // none for no port or the default 443
  std::string path;                  // "/" at least, dot segments resolved, percent-encoded
  std::optional<std::string> query;  // without "?", percent-encoded
  std::optional<std::string> fragment;
  bool has_userinfo = false;  // a non-empty user name or password
  std::string serialize() const;  // without fragment and user info
};
// Parses `url` as an absolute https URL the way a WHATWG URL parser does for the
// cases an image URL can meet; none when it does not parse or the scheme differs.
// Hosts that are not plain ASCII names are refused rather than mapped.
std::optional<ParsedHttpsUrl> https_url_parse(std::string_view url);

// The normalised URL when `url` is at most 2,048 bytes, free of C0/C1 controls
// and DEL, parses, is https, its host (and port, in test tables) is the image
// origin's authority, and it has no user info and no fragment. Otherwise
// IMAGE_URL_REJECTED. The one-argument form checks against photo_origins().
PhotoResult<std::string> product_image_url_check(std::string_view url, std::string_view image_authority);
PhotoResult<std::string> product_image_url_check(std::string_view url);

// `url` (which must parse) with its whole query replaced by `query`; none when it
// does not parse.
std::optional<std::string> image_url_with_query(std::string_view url, std::string_view query);

// The process's image client: User-Agent, no cookies, no redirects, 3 s to
// connect; made on first use under a lock. Null when it cannot be made (the next
// call tries again).
const base::HttpClient* image_http_client();

// GETs `url` with the image client: transport failure IMAGE_NETWORK; 429
// IMAGE_RATE_LIMITED; 5xx IMAGE_HTTP_FAILED with server_failure; other non-2xx
// IMAGE_HTTP_FAILED; a Content-Type other than image/jpeg, png or webp (after
// ";", blanks and case) IMAGE_FORMAT_REJECTED; a declared or read length over
// 1,500,000 IMAGE_TOO_LARGE. The whole exchange has 8 s.
PhotoResult<std::string> product_image_http_get(const base::HttpClient& client, std::string_view url);

enum class ImageFormat : std::uint8_t { kUnknown, kPng, kJpeg, kWebp, kOther };
// The format the leading bytes name; kOther for recognised formats the feature
// refuses (GIF, BMP, TIFF, ICO, ISO media such as AVIF/HEIC, QOI).
ImageFormat image_format_sniff(std::string_view bytes);

// The pixel size an image of `width` x `height` is shown at: large fits 512x512
// (enlarging too), small fits 192x192 only when a side is 193 or more.
std::pair<std::uint32_t, std::uint32_t> photo_fit_size(std::uint32_t width, std::uint32_t height, PhotoSize size);

// An image in memory: 8-bit samples, 1 to 4 channels (gray, gray+alpha, RGB, RGBA).
struct PixelImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::vector<std::uint8_t> samples;  // rows top to bottom, no padding
};
// PNG bytes with fast compression and adaptive filters; none on failure.
std::optional<std::string> png_encode(const PixelImage& image);
// The image scaled by area averaging to `width` x `height`.
PixelImage image_resample(const PixelImage& image, std::uint32_t width, std::uint32_t height);

// Decodes `body` (format from its bytes, never from a header), checks the size
// and memory limits before allocating, scales it for `size` and encodes it as a
// PNG data URL. Failures: IMAGE_TOO_LARGE (body, pixel size or data URL over
// the limits), IMAGE_DECODE_FAILED (unreadable), IMAGE_FORMAT_REJECTED (a
// recognised format other than PNG, JPEG and WebP).
PhotoResult<ProductPhoto> product_image_decode(std::string_view product_id, std::string_view body, PhotoSize size);

}  // namespace nivra::app
