// Build tool: decodes a 32 x 32 PNG into raw RGBA pixels (4,096 bytes), the
// form in which the program holds its window icon.
//
//   korvane_icon_rgba <input.png> <output.rgba>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvane_icon_rgba <input.png> <output.rgba>\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!pixbuf) {
    std::fprintf(stderr, "korvane_icon_rgba: %s\n", error ? error->message : "cannot read image");
    return 1;
  }
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  if (w != 32 || h != 32 || !gdk_pixbuf_get_has_alpha(pixbuf) || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    std::fprintf(stderr, "korvane_icon_rgba: %s must be a 32 x 32 RGBA image\n", argv[1]);
    return 1;
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  for (int y = 0; y < h; ++y) out.write(reinterpret_cast<const char*>(pixels + y * stride), w * 4);
  g_object_unref(pixbuf);
  return out ? 0 : 1;
}
