// The marketplace image host: the catalogue's product images made at start (101
// PNG 900x600, 102 JPEG 300x200, 103 WebP 120x80); scenarios "image-full" and
// "image-variant" (the "?type=m" resized variant) set a status ("404", "429",
// "503") for those. Its /probe/ paths answer fixed statuses, types and sizes
// (an empty type goes out as text/plain: the server library fills it in).
#include <png.h>

#include <regex>

#include "fake_peers_shared.hpp"
#include "test_images.hpp"

namespace nivra::fakes::peers {
namespace {

// ---- the image host ----

struct ProductImages {
  std::string png;   // 101
  std::string jpeg;  // 102
  std::string webp;  // 103
};

// A smooth RGB picture, so every codec has something to encode.
std::vector<unsigned char> picture(int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / width);
      p[1] = static_cast<unsigned char>(y * 255 / height);
      p[2] = 128;
    }
  return rgb;
}

std::string make_png(int width, int height) {
  auto rgb = picture(width, height);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string make_jpeg(int width, int height) { return nivra::fakes::test_jpeg(picture(width, height), width, height, 3); }

std::string make_webp(int width, int height) { return nivra::fakes::test_webp(picture(width, height), width, height, 3); }

const ProductImages& product_images() {
  static const ProductImages images{make_png(900, 600), make_jpeg(300, 200), make_webp(120, 80)};
  return images;
}

}  // namespace

void serve_image(const httplib::Request& req, httplib::Response& res) {
  std::smatch m;
  const std::string& path = req.path;
  const ProductImages& images = product_images();
  if (std::regex_match(path, m, std::regex("/images/products/([0-9]+)\\.png"))) {
    const bool variant = req.get_param_value("type") == "m";
    const std::string scenario = g_state.scenario(variant ? "image-variant" : "image-full");
    if (std::regex_match(scenario, std::regex("[0-9]{3}"))) return void(res.status = std::stoi(scenario));
    const std::string id = m[1];
    if (id == "101") return res.set_content(images.png, "image/png");
    if (id == "102") return res.set_content(images.jpeg, "image/jpeg");
    if (id == "103") return res.set_content(images.webp, "image/webp");
  } else if (std::regex_match(path, m, std::regex("/probe/status/([0-9]{3})"))) {
    res.status = std::stoi(m[1]);
    return res.set_content(images.png, "image/png");
  } else if (path == "/probe/png" || path == "/probe/gif") {
    // "type" names the Content-Type; two names stand for values a query cannot carry.
    std::string type = req.get_param_value("type");
    if (type == "mixed-case") type = "IMAGE/Png ; charset=binary";
    if (type == "non-ascii") type = "image/png\xC3\xA9";
    return res.set_content(path == "/probe/png" ? images.png : std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14),
                           type);
  } else if (std::regex_match(path, m, std::regex("/probe/(size|chunked)/([0-9]+)"))) {
    const auto total = std::stoull(m[2]);
    if (m[1] == "size") return res.set_content(std::string(total, 'a'), "image/png");
    return res.set_chunked_content_provider("image/png", [total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      std::string piece(std::min<std::size_t>(65536, total - offset), 'b');
      return sink.write(piece.data(), piece.size());
    });
  }
  res.status = 404;
}

}  // namespace nivra::fakes::peers
