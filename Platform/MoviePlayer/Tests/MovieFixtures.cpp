/*
 * Makes single-colour PNG and JPEG files in memory with cairo and libjpeg, and serves named byte
 * strings as files. A test stores the image strings in the opener's m_Files and hands the opener
 * to the loader, so a movie finds its pictures under the urls it asks for.
 */
#include "MovieFixtures.h"

#include <cairo.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <cstdio>
#include <cstring>

#include "CoreDebug/DebugPrint.h"

namespace movietest {

// The name is recorded before the lookup, so m_Read also lists reads that fail. A file of exactly
// maxSize bytes passes; on failure out keeps its old contents.
bool MemoryFileOpener::ReadFile(const char* url, size_t maxSize, MoviePlayer_n::Array<uint8_t>* out) {
  m_Read.push_back(url);
  auto it = m_Files.find(url);
  if (it == m_Files.end() || it->second.size() > maxSize) {
    dbPrint(DB_ERROR, "MoviePlayer", "Test opener: cannot read \"%s\".\n", url);
    return false;
  }
  out->assign(it->second.begin(), it->second.end());
  return true;
}

namespace {
// cairo hands over the PNG in pieces, so each call adds to the string behind closure.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::string MakePNG(int width, int height, uint32_t argb) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(s);
  // cairo takes colour not yet multiplied by alpha: 0x800000FF becomes blue 1.0 with alpha
  // 128/255, about 0.5.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(s, Append, &out);
  cairo_surface_destroy(s);
  return out;
}

std::string MakeJPEG(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates the memory itself. Buffer and size are final only after
  // jpeg_finish_compress, and the caller frees the buffer.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (int x = 0; x < width; ++x) row[size_t(x) * 3] = r, row[size_t(x) * 3 + 1] = g, row[size_t(x) * 3 + 2] = b;
  while (info.next_scanline < info.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&info);
  free(buffer);
  return out;
}

}  // namespace movietest
