// Build tool: decodes a PNG and writes its pixels as 8-bit RGBA into a C++ source.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: png_to_rgba IN.png OUT.cpp\n";
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
    if (!pixbuf) {
        std::cerr << error->message << "\n";
        return 1;
    }
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? pixbuf : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::ofstream out(argv[2]);
    out << "// Generated from " << argv[1] << "; do not edit.\n#include \"shell/window_icon.hpp\"\n\n";
    out << "namespace shell {\n\nnamespace {\nconstexpr std::uint8_t PIXELS[] = {";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) out << (x % 16 == 0 ? "\n    " : " ") << int(pixels[y * stride + x]) << ",";
    out << "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> window_icon_rgba() { return PIXELS; }\n\n}  // namespace shell\n";
    return 0;
}
