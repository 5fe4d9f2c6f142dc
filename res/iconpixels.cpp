// Build tool: decodes the program's icon, so the program itself needs no image loader.
//   iconpixels NAME INPUT.ico OUT.cpp  its pixels built in as resource NAME: width and height
//                                      (32-bit little-endian), then straight RGBA rows, top to
//                                      bottom, no padding
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace {

int Fail(GError* Error, const char* What) {
    std::fprintf(stderr, "iconpixels: %s\n", Error ? Error->message : What);
    if (Error) {
        g_error_free(Error);
    }
    return 1;
}

// The bytes of the pixels resource for Icon, which has an alpha channel.
std::string PixelBytes(GdkPixbuf* Icon) {
    const int width = gdk_pixbuf_get_width(Icon);
    const int height = gdk_pixbuf_get_height(Icon);
    const int stride = gdk_pixbuf_get_rowstride(Icon);
    const guchar* pixels = gdk_pixbuf_read_pixels(Icon);
    std::string bytes;
    for (const int n : {width, height}) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>((static_cast<unsigned>(n) >> shift) & 0xFF);
        }
    }
    for (int y = 0; y < height; ++y) {
        bytes.append(reinterpret_cast<const char*>(pixels + static_cast<std::size_t>(y) * stride),
                     static_cast<std::size_t>(width) * 4);
    }
    return bytes;
}

bool WriteSource(const char* Path, const char* Name, const char* Input, const std::string& Bytes) {
    std::FILE* out = std::fopen(Path, "w");
    if (!out) {
        return false;
    }
    std::string id = Name;
    for (char& c : id) {
        if (!g_ascii_isalnum(c)) {
            c = '_';
        }
    }
    std::fprintf(out, "// Generated from %s by iconpixels; do not edit.\n", Input);
    std::fprintf(out, "#include \"Resources.h\"\n\nnamespace {\n");
    std::fprintf(out, "const unsigned char data_%s[] = {", id.c_str());
    for (std::size_t i = 0; i < Bytes.size(); ++i) {
        std::fprintf(out, "%s0x%02x,", i % 16 == 0 ? "\n    " : " ",
                     static_cast<unsigned char>(Bytes[i]));
    }
    std::fprintf(out, "\n};\nconst vcl::TEmbeddedResource resource_%s(\n", id.c_str());
    std::fprintf(out, "    u\"%s\", {reinterpret_cast<const char*>(data_%s), sizeof data_%s});\n",
                 Name, id.c_str(), id.c_str());
    std::fprintf(out, "} // namespace\n");
    return std::fclose(out) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: iconpixels NAME INPUT OUTPUT.cpp\n");
        return 2;
    }
    const char* input = argv[2];
    const char* output = argv[3];
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(input, &error);
    if (!icon) {
        return Fail(error, "cannot read the icon");
    }
    // Straight RGBA whatever the file held: what the window's icon is made from.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
    const bool written = rgba && gdk_pixbuf_get_bits_per_sample(rgba) == 8 &&
                         gdk_pixbuf_get_n_channels(rgba) == 4 &&
                         WriteSource(output, argv[1], input, PixelBytes(rgba));
    if (rgba) {
        g_object_unref(rgba);
    }
    g_object_unref(icon);
    return written ? 0 : Fail(error, "cannot write the output");
}
