// Build tool: draws the program's icon for the icon theme at one size, from its SVG source.
//   icondraw SOURCE.svg SIZE OUTPUT.png
// The source is a square grid (its viewBox) of rect and polygon elements with plain colours; any
// other element is refused, so the source holds nothing this tool would leave out. Every edge is
// fitted to whole pixels, symmetrically about the middle, and no outline or rect gets thinner
// than one pixel: the picture stays crisp at small sizes instead of being blurred by a plain
// scale.
#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TColour {
    double R = 0, G = 0, B = 0;
    bool Set = false;
};

struct TShape {
    bool Polygon = false;
    std::vector<double> Points; // rect: x0, y0, x1, y1 of its outer edge; polygon: x, y pairs
    double Stroke = 0;          // a rect's outline, drawn inside its outer edge
    TColour Fill, Outline;
};

struct TSource {
    double Grid = 0;
    std::vector<TShape> Shapes;
};

const char* Attribute(const gchar** Names, const gchar** Values, const char* Name) {
    for (; *Names; ++Names, ++Values) {
        if (std::strcmp(*Names, Name) == 0) {
            return *Values;
        }
    }
    return nullptr;
}

void Refuse(GError** Error, const std::string& What) {
    g_set_error(Error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "%s", What.c_str());
}

bool Number(const char* Text, double& Out) {
    if (!Text) {
        return false;
    }
    char* end = nullptr;
    Out = g_ascii_strtod(Text, &end);
    return end != Text && *end == '\0' && std::isfinite(Out);
}

bool Colour(const char* Text, TColour& Out) {
    unsigned r = 0, g = 0, b = 0;
    if (!Text || std::strlen(Text) != 7 || std::sscanf(Text, "#%2x%2x%2x", &r, &g, &b) != 3) {
        return false;
    }
    Out = {r / 255.0, g / 255.0, b / 255.0, true};
    return true;
}

void StartElement(GMarkupParseContext*, const gchar* Element, const gchar** Names,
                  const gchar** Values, gpointer Data, GError** Error) {
    auto& source = *static_cast<TSource*>(Data);
    const std::string element = Element;
    if (element == "svg") {
        const char* box = Attribute(Names, Values, "viewBox");
        double x = 0, y = 0, w = 0, h = 0;
        if (!box || std::sscanf(box, "%lf %lf %lf %lf", &x, &y, &w, &h) != 4 || x != 0 || y != 0 ||
            w != h || w <= 0) {
            Refuse(Error, "the svg element needs a square viewBox from 0 0");
        }
        source.Grid = w;
        return;
    }
    if (source.Grid <= 0) {
        Refuse(Error, "<" + element + "> outside the svg element");
        return;
    }
    TShape shape;
    if (!Colour(Attribute(Names, Values, "fill"), shape.Fill)) {
        Refuse(Error, "<" + element + "> needs a fill of the form #rrggbb");
        return;
    }
    if (element == "rect") {
        double x = 0, y = 0, w = 0, h = 0;
        if (!Number(Attribute(Names, Values, "x"), x) ||
            !Number(Attribute(Names, Values, "y"), y) ||
            !Number(Attribute(Names, Values, "width"), w) ||
            !Number(Attribute(Names, Values, "height"), h) || w <= 0 || h <= 0) {
            Refuse(Error, "<rect> needs x, y and a positive width and height");
            return;
        }
        if (const char* stroke = Attribute(Names, Values, "stroke")) {
            if (!Colour(stroke, shape.Outline) ||
                !Number(Attribute(Names, Values, "stroke-width"), shape.Stroke) ||
                shape.Stroke <= 0) {
                Refuse(Error, "a <rect>'s stroke needs a colour #rrggbb and a positive width");
                return;
            }
        }
        // SVG centres the stroke on the edge: its outer side is the shape's edge here.
        const double half = shape.Stroke / 2;
        shape.Points = {x - half, y - half, x + w + half, y + h + half};
    } else if (element == "polygon") {
        const char* points = Attribute(Names, Values, "points");
        gchar** parts = g_strsplit_set(points ? points : "", " ,", -1);
        for (gchar** p = parts; *p; ++p) {
            double v = 0;
            if (**p && Number(*p, v)) {
                shape.Points.push_back(v);
            } else if (**p) {
                shape.Points.clear();
                break;
            }
        }
        g_strfreev(parts);
        if (shape.Points.size() < 6 || shape.Points.size() % 2 != 0) {
            Refuse(Error, "<polygon> needs at least three points x,y");
            return;
        }
        shape.Polygon = true;
    } else {
        Refuse(Error, "<" + element + "> is not drawn by icondraw");
        return;
    }
    source.Shapes.push_back(shape);
}

// Where grid line V falls at Size pixels, a tie rounded away from the middle or toward it, so a
// picture symmetric about the middle stays symmetric.
long Pixel(double V, double Grid, int Size, bool Away = true) {
    const double middle = Grid / 2;
    const double distance = std::fabs(V - middle) * Size / Grid;
    const double rounded = Away ? std::floor(distance + 0.5) : std::ceil(distance - 0.5);
    return Size / 2 + static_cast<long>(V < middle ? -rounded : rounded);
}

void Draw(cairo_t* Cr, const TSource& Source, int Size) {
    const double grid = Source.Grid;
    // Below four pixels a unit, a slanted edge is stepped as the pixels' centres fall, as it would
    // be drawn by hand; above, it is smoothed.
    cairo_set_antialias(Cr, Size < 4 * grid ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
    for (const TShape& shape : Source.Shapes) {
        // Edges round away from the middle, so neighbouring outlines and lines stay apart; but the
        // left and right edges of a shape without an outline round toward it, so it keeps a
        // margin from the outline it lies on.
        const bool away = shape.Stroke > 0;
        if (shape.Polygon) {
            for (std::size_t i = 0; i < shape.Points.size(); i += 2) {
                cairo_line_to(Cr, Pixel(shape.Points[i], grid, Size, away),
                              Pixel(shape.Points[i + 1], grid, Size));
            }
            cairo_close_path(Cr);
            cairo_set_source_rgb(Cr, shape.Fill.R, shape.Fill.G, shape.Fill.B);
            cairo_fill(Cr);
            continue;
        }
        long x0 = Pixel(shape.Points[0], grid, Size, away), y0 = Pixel(shape.Points[1], grid, Size);
        long x1 = Pixel(shape.Points[2], grid, Size, away), y1 = Pixel(shape.Points[3], grid, Size);
        // No rect may vanish; a polygon's detail may, at the smallest sizes.
        x1 = std::max(x1, x0 + 1);
        y1 = std::max(y1, y0 + 1);
        long stroke = 0;
        if (shape.Stroke > 0) {
            stroke = std::max(1L, std::lround(shape.Stroke * Size / grid));
            cairo_set_source_rgb(Cr, shape.Outline.R, shape.Outline.G, shape.Outline.B);
            cairo_rectangle(Cr, x0, y0, x1 - x0, y1 - y0);
            cairo_fill(Cr);
        }
        if (x1 - x0 > 2 * stroke && y1 - y0 > 2 * stroke) {
            cairo_set_source_rgb(Cr, shape.Fill.R, shape.Fill.G, shape.Fill.B);
            cairo_rectangle(Cr, x0 + stroke, y0 + stroke, x1 - x0 - 2 * stroke,
                            y1 - y0 - 2 * stroke);
            cairo_fill(Cr);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const long size = argc == 4 ? std::strtol(argv[2], &end, 10) : 0;
    if (argc != 4 || *end != '\0' || size < 8 || size > 4096 || size % 2 != 0) {
        std::fprintf(stderr, "usage: icondraw SOURCE.svg SIZE OUTPUT.png (SIZE even, 8 to 4096)\n");
        return 2;
    }
    gchar* text = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    TSource source;
    if (g_file_get_contents(argv[1], &text, &length, &error)) {
        const GMarkupParser parser = {StartElement, nullptr, nullptr, nullptr, nullptr};
        GMarkupParseContext* context = g_markup_parse_context_new(&parser, {}, &source, nullptr);
        if (g_markup_parse_context_parse(context, text, static_cast<gssize>(length), &error)) {
            g_markup_parse_context_end_parse(context, &error);
        }
        g_markup_parse_context_free(context);
        g_free(text);
    }
    if (!error && source.Grid <= 0) {
        Refuse(&error, "no svg element");
    }
    if (error) {
        std::fprintf(stderr, "icondraw: %s: %s\n", argv[1], error->message);
        g_error_free(error);
        return 1;
    }
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(size), static_cast<int>(size));
    cairo_t* cr = cairo_create(surface);
    Draw(cr, source, static_cast<int>(size));
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, argv[3]);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "icondraw: %s: %s\n", argv[3], cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
