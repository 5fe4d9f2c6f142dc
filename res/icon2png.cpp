// Build tool: writes the program's icon as a PNG for the desktop's icon theme.
//   icon2png INPUT.ico OUTPUT.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon2png INPUT OUTPUT\n");
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(argv[1], &error);
    if (icon && gdk_pixbuf_save(icon, argv[2], "png", &error, nullptr)) {
        g_object_unref(icon);
        return 0;
    }
    std::fprintf(stderr, "icon2png: %s\n", error ? error->message : "cannot convert");
    if (error) {
        g_error_free(error);
    }
    if (icon) {
        g_object_unref(icon);
    }
    return 1;
}
