#pragma once
// Encoders for the images tests and the fake image host serve: JPEG and WebP bytes of a
// pixel buffer (8 bits per channel, rows packed).
#include <jpeglib.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nivra::fakes {

// `components` 1 (gray) or 3 (RGB); `quality` 1-100.
inline std::string test_jpeg(const std::vector<unsigned char>& pixels, int width, int height, int components,
                             int quality = 75) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<unsigned char*>(&pixels[std::size_t{cinfo.next_scanline} * width * components]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// `channels` 3 (RGB) or 4 (RGBA).
inline std::string test_webp(const std::vector<unsigned char>& pixels, int width, int height, int channels,
                             float quality = 80) {
  std::uint8_t* buffer = nullptr;
  const std::size_t size = channels == 4
                               ? WebPEncodeRGBA(pixels.data(), width, height, width * 4, quality, &buffer)
                               : WebPEncodeRGB(pixels.data(), width, height, width * 3, quality, &buffer);
  std::string out(reinterpret_cast<char*>(buffer), size);
  WebPFree(buffer);
  return out;
}

}  // namespace nivra::fakes
