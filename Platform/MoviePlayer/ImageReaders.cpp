// PNG (cairo) and JPEG (libjpeg-turbo) readers into premultiplied BGRA images.
#include <cairo.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "Platform/Kernel/DiagnosticLog.h"
#include "Platform/MoviePlayer/Clip.h"
#include "Platform/MoviePlayer/State.h"

namespace MoviePlayer_n {
namespace GFx {
namespace {

constexpr const char* k_szLog = "MoviePlayer";

// Reads the four bytes high byte first, so 00 00 01 00 gives 256. Each of the first three bytes is
// widened to uint32_t before its shift; as a promoted signed int, a top byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The unread part of the caller's buffer. It owns nothing, so the buffer must stay in place until
// cairo has finished decoding.
struct PngStream_s {
  const uint8_t* p;
  size_t left;
};

// Cairo's read callback. A request for more bytes than remain fails as a whole instead of
// returning a short read, so a truncated file ends as a decode error.
cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* s = static_cast<PngStream_s*>(closure);
  if (length > s->left) return CAIRO_STATUS_READ_ERROR;
  memcpy(data, s->p, length);
  s->p += length;
  s->left -= length;
  return CAIRO_STATUS_SUCCESS;
}

class PNGReader final : public ImageFileReader {
 public:
  const char* GetFormatName() const override { return "PNG"; }
  bool MatchFormat(const uint8_t* data, size_t size) const override {
    return size >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
  }
  Ptr<Image> Read(const uint8_t* data, size_t size, const char* name) const override {
    // The header's size is checked before the decoder allocates for it.
    if (size < 24 || memcmp(data + 12, "IHDR", 4) != 0) {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Image \"%s\": PNG without a header.\n", name);
      return Ptr<Image>();
    }
    // The signature takes 8 bytes and the first chunk's length and type take 4 each, so IHDR's
    // data starts at 16: width at 16, height at 20. That is why fewer than 24 bytes are refused.
    uint32_t w = BigEndian32(data + 16), h = BigEndian32(data + 20);
    if (w < 1 || h < 1 || w > uint32_t(Image::k_MaxSide) || h > uint32_t(Image::k_MaxSide)) {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Image \"%s\": PNG of %ux%u pixels is out of bounds.\n",
                          name, w, h);
      return Ptr<Image>();
    }
    PngStream_s stream{data, size};
    // Cairo returns a surface object even on failure, so the status has to be tested before use,
    // and the surface is destroyed on both paths.
    cairo_surface_t* png = cairo_image_surface_create_from_png_stream(ReadPng, &stream);
    Ptr<Image> image;
    // The decoded size must equal the size checked above, because the target image is created from
    // the header's numbers.
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(png) == int(w) &&
        cairo_image_surface_get_height(png) == int(h)) {
      image = Image::Create(int(w), int(h));
      cairo_surface_t* target = cairo_image_surface_create_for_data(image->GetPixels(), CAIRO_FORMAT_ARGB32, int(w),
                                                                    int(h), image->GetStride());
      cairo_t* cr = cairo_create(target);
      // SOURCE replaces the target's pixels, alpha included, where the default operator would
      // blend with what is there. Painting also converts whatever pixel format the decoder chose
      // to ARGB32.
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr, png, 0, 0);
      cairo_paint(cr);
      cairo_destroy(cr);
      // Cairo may hold back drawing, so the surface is flushed before anyone reads the image's own
      // pixels.
      cairo_surface_flush(target);
      cairo_surface_destroy(target);
    } else {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Image \"%s\": PNG does not decode.\n", name);
    }
    cairo_surface_destroy(png);
    return image;
  }
};

// The manager must stay the first field: JpegFail gets a pointer to it and casts that to the whole
// struct to find the jump buffer.
struct JpegError_s {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// The library's error_exit must not return to its caller, so this jumps back to the setjmp in
// DecodeJpeg.
void JpegFail(j_common_ptr info) { longjmp(reinterpret_cast<JpegError_s*>(info->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}

// Decodes into `pixels` once the size is known (allocated by `make`). No C++
// object with a destructor lives across the setjmp.
bool DecodeJpeg(const uint8_t* data, size_t size, Image* (*make)(int, int, void*), void* context) {
  jpeg_decompress_struct info;
  JpegError_s error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = JpegFail;
  error.mgr.emit_message = JpegQuiet;
  // A library error after this point lands here with a nonzero result. The decompressor is
  // released, and the image made so far stays with the caller's context.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (info.image_width < 1 || info.image_height < 1 || info.image_width > unsigned(Image::k_MaxSide) ||
      info.image_height > unsigned(Image::k_MaxSide)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Set after the header is read, since reading it fills in the default output settings. The
  // fourth byte comes out as 255, so the pixels are opaque and already count as premultiplied.
  info.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  Image* image = make(int(info.output_width), int(info.output_height), context);
  // Reading a row advances output_scanline, which both ends the loop and selects the next row's
  // address.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image->GetPixels() + size_t(info.output_scanline) * size_t(image->GetStride());
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

class JPEGReader final : public ImageFileReader {
 public:
  const char* GetFormatName() const override { return "JPEG"; }
  bool MatchFormat(const uint8_t* data, size_t size) const override {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
  }
  Ptr<Image> Read(const uint8_t* data, size_t size, const char* name) const override {
    Ptr<Image> image;
    // It captures nothing, so it converts to the plain function pointer DecodeJpeg takes; the Ptr
    // travels through the context and keeps ownership outside the setjmp frame.
    auto make = [](int w, int h, void* context) -> Image* {
      auto* out = static_cast<Ptr<Image>*>(context);
      *out = Image::Create(w, h);
      return out->GetPtr();
    };
    if (!DecodeJpeg(data, size, make, &image)) {
      vkKernel_n::LogLine(vkKernel_n::e_LogError, k_szLog, "Image \"%s\": JPEG does not decode or is out of bounds.\n",
                          name);
      return Ptr<Image>();
    }
    return image;
  }
};

}  // namespace

Ptr<ImageFileReader> CreatePNGSupport() { return Ptr<ImageFileReader>(new PNGReader()); }
Ptr<ImageFileReader> CreateJPEGSupport() { return Ptr<ImageFileReader>(new JPEGReader()); }

}  // namespace GFx
}  // namespace MoviePlayer_n
