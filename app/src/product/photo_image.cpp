#include "product/photo_image.hpp"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>

#include "nivra-base/base64.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

using namespace std::chrono_literals;

std::mutex g_origins_mutex;
std::optional<OriginTable> g_origins;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
bool hex_digit(char c) { return ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }
int hex_value(char c) { return ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

// Appends `c`, percent-encoded when it is outside printable ASCII or in `extra`.
void encode_into(std::string& out, char c, std::string_view extra) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F || extra.find(c) != std::string_view::npos) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += c;
  }
}

bool single_dot(std::string_view s) { return s == "." || lower_text((s)) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = lower_text((s));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Host text of a special URL: percent-decoded, lowercased ASCII name without the
// forbidden code points; none for anything else (IP forms other than names, IDNs).
std::optional<std::string> host_parse(std::string_view raw) {
  if (raw.empty() || raw.front() == '[') return std::nullopt;
  std::string host;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) && hex_digit(raw[i + 2])) {
      c = static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return std::nullopt;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return std::nullopt;
    host += ascii_lower(c);
  }
  // A name whose last label is numeric would be read as an IPv4 address.
  std::string_view name(host);
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  if (last.empty() || std::all_of(last.begin(), last.end(), ascii_digit) || last.starts_with("0x"))
    return std::nullopt;
  return host;
}

}  // namespace

OriginTable photo_origins() {
  std::lock_guard lock(g_origins_mutex);
  if (!g_origins) {
    auto loaded = load_origin_table();
    g_origins = loaded ? *loaded : production_origins();
  }
  return *g_origins;
}

void photo_origins_set(const OriginTable& table) {
  std::lock_guard lock(g_origins_mutex);
  g_origins = table;
}

std::string ParsedHttpsUrl::serialize() const {
  std::string out = "https://" + host;
  if (port) out += ":" + *port;
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::optional<ParsedHttpsUrl> https_url_parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tab and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view rest(text);

  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(rest.front())) return std::nullopt;
  for (char c : rest.substr(0, colon))
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (lower_text((rest.substr(0, colon))) != "https") return std::nullopt;
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  ParsedHttpsUrl url;
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    url.has_userinfo = !userinfo.empty() && userinfo != ":";
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  if (auto port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    std::string_view port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
    if (!port.empty() && port != "443") url.port = std::string(port);
  }
  auto host = host_parse(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);

  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string query;
    for (char c : rest.substr(question + 1)) encode_into(query, c, "\"#<>'");
    url.query = std::move(query);
    rest = rest.substr(0, question);
  }

  std::vector<std::string> segments;
  if (!rest.empty()) rest.remove_prefix(1);  // the "/" or "\" that ended the authority
  for (;;) {
    const auto end = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, end);
    const bool last = end == std::string_view::npos;
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      for (char c : segment) encode_into(encoded, c, "\"#<>?`{}");
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  url.path.clear();
  for (const auto& s : segments) url.path += "/" + s;
  if (url.path.empty()) url.path = "/";
  return url;
}

PhotoResult<std::string> product_image_url_check(std::string_view url, std::string_view image_authority) {
  if (url.size() > kImageUrlMaxBytes) return image_fail(image_code::kUrlRejected);
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto b = static_cast<unsigned char>(url[i]);
    if (b < 0x20 || b == 0x7F) return image_fail(image_code::kUrlRejected);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(url[i + 1]) <= 0x9F)
      return image_fail(image_code::kUrlRejected);
  }
  auto parsed = https_url_parse(url);
  if (!parsed || parsed->has_userinfo || parsed->fragment) return image_fail(image_code::kUrlRejected);
  const std::string authority = parsed->host + (parsed->port ? ":" + *parsed->port : std::string());
  auto expected = https_url_parse("https://" + std::string(image_authority) + "/");
  if (!expected || authority != expected->host + (expected->port ? ":" + *expected->port : std::string()))
    return image_fail(image_code::kUrlRejected);
  return parsed->serialize();
}

PhotoResult<std::string> product_image_url_check(std::string_view url) {
  return product_image_url_check(url, image_host(photo_origins()));
}

std::optional<std::string> image_url_with_query(std::string_view url, std::string_view query) {
  auto parsed = https_url_parse(url);
  if (!parsed) return std::nullopt;
  parsed->query = std::string(query);
  return parsed->serialize();
}

// ---- download ----

namespace {
std::mutex g_client_mutex;
std::unique_ptr<base::HttpClient> g_client;
}  // namespace

const base::HttpClient* image_http_client() {
  std::lock_guard lock(g_client_mutex);
  if (!g_client) {
    base::HttpClientOptions options;
    options.connect_timeout = 3000ms;
    options.cookies = false;
    options.user_agent = std::string(kImageUserAgent);
    options.max_redirects = 0;
    options.ca_file = photo_origins().ca_file;
    auto client = base::HttpClient::create(std::move(options));
    if (!client) return nullptr;
    g_client = std::make_unique<base::HttpClient>(std::move(*client));
  }
  return g_client.get();
}

PhotoResult<std::string> product_image_http_get(const base::HttpClient& client, std::string_view url) {
  constexpr auto kWholeRequest = 8000ms;
  const auto started = base::system_monotonic_clock().now();
  base::HttpRequest request;
  request.url = std::string(url);
  request.timeout = kWholeRequest;
  auto response = client.send(request);
  if (!response) return image_fail(image_code::kNetwork);
  const int status = response->status();
  if (status == 429) return image_fail(image_code::kRateLimited);
  if (status >= 500 && status <= 599) return image_fail(image_code::kHttpFailed, false, true);
  if (status < 200 || status > 299) return image_fail(image_code::kHttpFailed);

  std::string type(response->header("Content-Type").value_or(""));
  if (!std::all_of(type.begin(), type.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return c == '\t' || (b >= 0x20 && b <= 0x7E);
      }))
    type.clear();
  type = lower_text(base::trim_white_space(std::string_view(type).substr(0, type.find(';'))));
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp")
    return image_fail(image_code::kFormatRejected);

  base::BodyReadPolicy policy;
  policy.cap = kImageBodyLimit;
  policy.budget = kWholeRequest;
  policy.started = started;
  policy.too_large = base::Error{std::string(image_code::kTooLarge), "image body over the limit"};
  policy.transport = base::Error{std::string(image_code::kNetwork), "image body read failed"};
  policy.cancelled = policy.transport;
  auto body = base::read_body_capped(*response, policy);
  if (!body) return image_fail(body.error().code);
  return std::move(*body);
}

// ---- decode ----

ImageFormat image_format_sniff(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::kPng;
  if (starts("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::kWebp;
  if (starts("GIF87a") || starts("GIF89a") || starts("BM") || starts(std::string_view("II*\0", 4)) ||
      starts(std::string_view("MM\0*", 4)) || starts(std::string_view("\0\0\1\0", 4)) || starts("qoif") ||
      (b.size() >= 12 && b.substr(4, 4) == "ftyp"))
    return ImageFormat::kOther;
  return ImageFormat::kUnknown;
}

std::pair<std::uint32_t, std::uint32_t> photo_fit_size(std::uint32_t width, std::uint32_t height, PhotoSize size) {
  const double box = size == PhotoSize::kLarge ? 512.0 : 192.0;
  if (size == PhotoSize::kSmall && width < 193 && height < 193) return {width, height};
  const double r = std::min(box / width, box / height);
  auto side = [&](std::uint32_t v) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(v * r))); };
  return {side(width), side(height)};
}

PixelImage image_resample(const PixelImage& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  PixelImage out{width, height, src.channels, {}};
  const auto ch = static_cast<std::size_t>(src.channels);
  out.samples.resize(static_cast<std::size_t>(width) * height * ch);
  auto span = [](std::uint32_t i, std::uint32_t from, std::uint32_t to) {
    const auto lo = static_cast<std::uint32_t>(std::uint64_t{i} * from / to);
    const auto hi = std::max<std::uint32_t>(lo + 1, static_cast<std::uint32_t>(std::uint64_t{i + 1} * from / to));
    return std::pair{lo, std::min(hi, from)};
  };
  std::vector<std::uint64_t> sum(ch);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto [y0, y1] = span(y, src.height, height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto [x0, x1] = span(x, src.width, width);
      std::fill(sum.begin(), sum.end(), 0);
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = src.samples.data() + (static_cast<std::size_t>(sy) * src.width + x0) * ch;
        for (std::uint32_t sx = x0; sx < x1; ++sx, row += ch)
          for (std::size_t c = 0; c < ch; ++c) sum[c] += row[c];
      }
      const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* dst = out.samples.data() + (static_cast<std::size_t>(y) * width + x) * ch;
      for (std::size_t c = 0; c < ch; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_no_flush(png_structp) {}

// The libpng calls that may longjmp, kept free of objects with destructors.
bool png_write_rows(png_structp png, png_infop info, const PixelImage& image, png_bytep* rows, std::string* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  static constexpr int kColorType[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, out, png_append, png_no_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, kColorType[image.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

enum class Step { kOk, kTooLarge, kFailed };

// Reads the JPEG header; then, once `prepare` accepted the size and gave a
// buffer, the pixels. Only plain C data lives in this frame across setjmp.
Step jpeg_read(jpeg_decompress_struct* cinfo, JpegError* err, std::string_view body, PixelImage* image,
               bool (*prepare)(PixelImage*, std::uint32_t, std::uint32_t, int, Step*)) {
  cinfo->err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_quiet;
  if (setjmp(err->jump)) return Step::kFailed;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(body.data()), static_cast<unsigned long>(body.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return Step::kFailed;
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) return Step::kFailed;
  const int channels = cinfo->num_components == 1 ? 1 : 3;
  cinfo->out_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  Step step = Step::kOk;
  if (!prepare(image, cinfo->image_width, cinfo->image_height, channels, &step)) return step;
  cinfo->mem->max_memory_to_use =
      static_cast<long>(kImageDecodeMemory - image->samples.size());
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != channels) return Step::kFailed;
  const std::size_t stride = static_cast<std::size_t>(image->width) * channels;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = image->samples.data() + cinfo->output_scanline * stride;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return Step::kOk;
}

// Checks the size limits and makes the buffer; false with `step` set otherwise.
bool prepare_pixels(PixelImage* image, std::uint32_t width, std::uint32_t height, int channels, Step* step) {
  if (width == 0 || height == 0 || width > kImageSideLimit || height > kImageSideLimit ||
      std::uint64_t{width} * height > kImagePixelLimit) {
    *step = Step::kTooLarge;
    return false;
  }
  const std::uint64_t bytes = std::uint64_t{width} * height * static_cast<std::uint64_t>(channels);
  if (bytes > kImageDecodeMemory) {
    *step = Step::kFailed;
    return false;
  }
  image->width = width;
  image->height = height;
  image->channels = channels;
  image->samples.assign(bytes, 0);
  return true;
}

Step decode_png(std::string_view body, PixelImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, body.data(), body.size())) return Step::kFailed;
  const bool color = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const int channels = (color ? 3 : 1) + (alpha ? 1 : 0);
  Step step = Step::kOk;
  if (!prepare_pixels(&image, png.width, png.height, channels, &step)) {
    png_image_free(&png);
    return step;
  }
  png.format = (color ? PNG_FORMAT_FLAG_COLOR : 0u) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0u);
  if (!png_image_finish_read(&png, nullptr, image.samples.data(), 0, nullptr)) {
    png_image_free(&png);
    return Step::kFailed;
  }
  return Step::kOk;
}

Step decode_jpeg(std::string_view body, PixelImage& image) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  const Step step = jpeg_read(&cinfo, &err, body, &image, prepare_pixels);
  jpeg_destroy_decompress(&cinfo);
  return step;
}

Step decode_webp(std::string_view body, PixelImage& image) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, body.size(), &features) != VP8_STATUS_OK || features.has_animation) return Step::kFailed;
  if (features.width <= 0 || features.height <= 0) return Step::kTooLarge;
  const int channels = features.has_alpha ? 4 : 3;
  Step step = Step::kOk;
  if (!prepare_pixels(&image, static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                      channels, &step))
    return step;
  const int stride = features.width * channels;
  const auto* done = channels == 4 ? WebPDecodeRGBAInto(data, body.size(), image.samples.data(), image.samples.size(), stride)
                                   : WebPDecodeRGBInto(data, body.size(), image.samples.data(), image.samples.size(), stride);
  return done ? Step::kOk : Step::kFailed;
}

}  // namespace

std::optional<std::string> png_encode(const PixelImage& image) {
  if (image.channels < 1 || image.channels > 4 || image.width == 0 || image.height == 0) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(image.height);
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.samples.data() + y * stride);
  std::string out;
  const bool ok = info && png_write_rows(png, info, image, rows.data(), &out);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) return std::nullopt;
  return out;
}

PhotoResult<ProductPhoto> product_image_decode(std::string_view product_id, std::string_view body, PhotoSize size) {
  if (body.size() > kImageBodyLimit) return image_fail(image_code::kTooLarge);
  PixelImage image;
  Step step = Step::kFailed;
  switch (image_format_sniff(body)) {
    case ImageFormat::kUnknown: return image_fail(image_code::kDecodeFailed);
    case ImageFormat::kOther: return image_fail(image_code::kFormatRejected);
    case ImageFormat::kPng: step = decode_png(body, image); break;
    case ImageFormat::kJpeg: step = decode_jpeg(body, image); break;
    case ImageFormat::kWebp: step = decode_webp(body, image); break;
  }
  if (step == Step::kTooLarge) return image_fail(image_code::kTooLarge);
  if (step != Step::kOk) return image_fail(image_code::kDecodeFailed);
  const auto [width, height] = photo_fit_size(image.width, image.height, size);
  auto png = png_encode(image_resample(image, width, height));
  if (!png) return image_fail(image_code::kDecodeFailed);
  std::string data_url = std::string(kPngDataUrlPrefix) + base::base64_encode(*png);
  if (data_url.size() > kPhotoDataUrlLimit) return image_fail(image_code::kTooLarge);
  return ProductPhoto{std::string(product_id), std::move(data_url), width, height};
}

}  // namespace nivra::app
