/*
 * Lays text out with Pango and draws it with Cairo into memory that TextureCanvas owns.
 * paintTextPicture measures the text first, opens a canvas of the resulting size, then paints
 * plate, shadow, outline and fill over each other; drawPlainText instead draws one line into a
 * context its caller already has open. Both build a fresh Pango context and layout per call from
 * the engine's font map. Drawing goes between begin and end, and the pixels are read after end.
 * Pango measures in units of 1/PANGO_SCALE pixel, hence the conversions throughout.
 */
#include "compositor/text_paint.h"

#include "compositor/fonts.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstring>
#include <pango/pangocairo.h>

namespace {

// Contexts and layouts are reference-counted GObjects, while a font description is a plain
// structure with its own free function, so each needs its own deleter.
struct GObjectUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
struct FontDescFree {
    void operator()(PangoFontDescription* p) const {
        if (p) pango_font_description_free(p);
    }
};
using ContextPtr = std::unique_ptr<PangoContext, GObjectUnref>;
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;
using FontDescPtr = std::unique_ptr<PangoFontDescription, FontDescFree>;

// Splits 0xRRGGBB into Cairo's 0 to 1 channels: 0x0B1A33 gives 11/255, 26/255 and 51/255. The
// alpha is straight; Cairo premultiplies when it draws.
void setColor(cairo_t* cr, uint32_t rgb, double alpha) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0,
                          std::clamp(alpha, 0.0, 1.0));
}

// A Pango context of the engine's font map for one painting: grayscale
// antialiasing and unhinted metrics, so sizes scale exactly with the font size.
ContextPtr makeContext(bool rightToLeft) {
    PangoFontMap* map = textFontMap();
    if (!map) return nullptr;
    ContextPtr ctx(pango_font_map_create_context(map));
    if (!ctx) return nullptr;
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx.get(), options);
    // Pango keeps its own copy of the options, so this one can go at once.
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(ctx.get(), 96);
    pango_context_set_language(ctx.get(), pango_language_from_string("ar-sa"));
    pango_context_set_base_dir(ctx.get(), rightToLeft ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
    return ctx;
}

// Start and end follow the reading direction; the layout's own direction
// detection is off, so Pango's left and right are the picture's.
PangoAlignment pangoAlignment(int align, bool rightToLeft) {
    if (align == kAlignCenter) return PANGO_ALIGN_CENTER;
    // Start in left-to-right text gives true != false, so left; start in right-to-left text gives
    // true != true, so right. End is the mirror of both.
    bool left = (align == kAlignStart) != rightToLeft;
    return left ? PANGO_ALIGN_LEFT : PANGO_ALIGN_RIGHT;
}

LayoutPtr makeLayout(PangoContext* ctx, const std::string& text, const PangoFontDescription* font, bool rightToLeft,
                     int align) {
    LayoutPtr layout(pango_layout_new(ctx));
    if (!layout) return nullptr;
    // With detection off every paragraph takes the context's base direction, even one whose own
    // letters run the other way.
    pango_layout_set_auto_dir(layout.get(), FALSE);
    pango_layout_set_font_description(layout.get(), font);
    pango_layout_set_alignment(layout.get(), pangoAlignment(align, rightToLeft));
    // Text from the user interface is not validated on its way in; broken
    // sequences are shown as U+FFFD rather than warned about by Pango.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    } else {
        // The repaired string is a new, zero-terminated allocation, hence the length of -1. The
        // layout copies it, so it is freed right after.
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        pango_layout_set_text(layout.get(), valid, -1);
        g_free(valid);
    }
    return layout;
}

// Tells text made only of spaces, line breaks or control characters from text that should leave
// ink. Invalid UTF-8 counts as visible because makeLayout shows its broken parts as U+FFFD; the
// walk below relies on valid sequences.
bool hasVisibleCharacter(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return true;
    for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
        if (g_unichar_isgraph(g_utf8_get_char(p))) return true;
    return false;
}

}  // namespace

struct TextFormat {
    FontDescPtr font;
    bool rightToLeft = false;
    int align = kAlignStart;
};

TextureCanvas::~TextureCanvas() { closeContext(); }

// Can be called repeatedly, since the pointers are nulled. The pixel memory and the size stay, so
// a finished picture remains readable after its context is gone.
void TextureCanvas::closeContext() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
    cr_ = nullptr;
    surface_ = nullptr;
}

bool TextureCanvas::begin(int width, int height) {
    closeContext();
    // Zeroed before any check, so after a failed begin byteSize() is 0 and no old picture seems to
    // be there.
    width_ = height_ = 0;
    if (width <= 0 || height <= 0 || width > kMaxTextureSide || height > kMaxTextureSide) return false;
    // The cast comes first so the product is computed in size_t: 1920 x 1080 needs 8,294,400
    // bytes.
    size_t bytes = static_cast<size_t>(width) * height * 4;
    // Kept between paints; a picture far smaller than one huge paint gives
    // the memory back rather than holding it for the engine's life.
    const bool oversized = pixels_.size() > (size_t{64} << 20) && pixels_.size() > 4 * bytes;
    try {
        // With 100 MiB held, a 20 MiB picture reallocates (4 x 20 is below 100) but a 30 MiB one
        // reuses the buffer. Swapping with a new vector really frees the old capacity, and if the
        // allocation throws, the old buffer is untouched. The buffer can thus be larger than
        // byteSize().
        if (pixels_.size() < bytes || oversized) std::vector<uint8_t>(bytes).swap(pixels_);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A reused buffer still holds the previous picture, which would show through wherever nothing
    // is drawn.
    std::memset(pixels_.data(), 0, bytes);
    // ARGB32 is premultiplied BGRA in memory on little-endian machines, and
    // its stride for any width is width * 4: exactly the textures' layout.
    surface_ = cairo_image_surface_create_for_data(pixels_.data(), CAIRO_FORMAT_ARGB32, width, height, width * 4);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        closeContext();
        return false;
    }
    cr_ = cairo_create(surface_);
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
        closeContext();
        return false;
    }
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_GRAY);
    width_ = width;
    height_ = height;
    return true;
}

bool TextureCanvas::end() {
    if (!cr_) return false;
    // The status is read before closeContext destroys the context that carries it. Without an open
    // context, as on a second call, end answers false.
    bool ok = cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
    cairo_surface_flush(surface_);
    closeContext();
    return ok;
}

TextFormatPtr makeTextFormat(float size, bool bold, bool rightToLeft, int alignment) {
    auto format = std::make_shared<TextFormat>();
    format->font.reset(pango_font_description_new());
    if (!format->font) return nullptr;
    const std::string& family = privateFontFamily();
    pango_font_description_set_family(format->font.get(), family.empty() ? "Segoe UI" : family.c_str());
    pango_font_description_set_weight(format->font.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in device units and ignores the context's resolution, so a size of 24 is
    // 24 pixels. Sizes below 1 are raised to 1.
    pango_font_description_set_absolute_size(format->font.get(), std::max(1.0f, size) * PANGO_SCALE);
    format->rightToLeft = rightToLeft;
    format->align = alignment;
    return format;
}

void drawPlainText(cairo_t* cr, const std::string& text, const TextFormat* format, PaintRect rect, uint32_t rgb,
                   float alpha) {
    if (!cr || !format || text.empty() || rect.w <= 0 || rect.h <= 0) return;
    ContextPtr ctx = makeContext(format->rightToLeft);
    if (!ctx) return;
    LayoutPtr layout = makeLayout(ctx.get(), text, format->font.get(), format->rightToLeft, format->align);
    if (!layout) return;
    // Line breaks in the text no longer start new lines, which keeps it to one line for the
    // ellipsis and the centring below.
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    // The width serves both as the limit for the ellipsis and as the box the alignment acts in.
    pango_layout_set_width(layout.get(), static_cast<int>(rect.w * PANGO_SCALE));
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    PangoRectangle logical{};
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    double lineHeight = static_cast<double>(logical.height) / PANGO_SCALE;

    // Save and restore keep the clip and colour from leaking into the caller's later drawing.
    cairo_save(cr);
    cairo_rectangle(cr, rect.x, rect.y, rect.w, rect.h);
    cairo_clip(cr);
    setColor(cr, rgb, alpha);
    // A 24-pixel line in a 40-pixel rectangle starts 8 pixels below its top. Subtracting logical.y
    // cancels any offset of the line's box from the layout's origin. A line taller than the
    // rectangle is cut evenly at both ends.
    cairo_move_to(cr, rect.x, rect.y + (rect.h - lineHeight) / 2 - static_cast<double>(logical.y) / PANGO_SCALE);
    pango_cairo_update_context(cr, ctx.get());
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

void roundedRectPath(cairo_t* cr, double l, double t, double r, double b, double radius) {
    // A 100 x 40 rectangle asked for radius 30 gets 20, half its shorter side. The lower bound
    // keeps an inverted rectangle from giving a negative radius.
    radius = std::clamp(std::min({radius, (r - l) / 2, (b - t) / 2}), 0.0, 1e9);
    cairo_new_path(cr);
    cairo_move_to(cr, l + radius, t);
    // Each arc first draws a straight line from the current point to its own start, so the sides
    // need no calls of their own.
    cairo_arc(cr, r - radius, t + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r - radius, b - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, l + radius, b - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, l + radius, t + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

Result<TextGeometry> paintTextPicture(const TextStyle& style, TextureCanvas& canvas) {
    // An empty text is laid out as one space, so it still has a line height to size the picture
    // by.
    const std::string text = style.text.empty() ? std::string(" ") : style.text;
    const bool rtl = isRightToLeft(text);
    // Only the margins and font size are needed to lay the text out; the full geometry replaces
    // this once the text is measured.
    TextGeometry g = textMargins(style);

    ContextPtr ctx = makeContext(rtl);
    if (!ctx) return Failure{"no font map", ""};
    FontDescPtr font(pango_font_description_new());
    const std::string& privateFamily = privateFontFamily();
    // An empty name or "Tajawal" means the private fonts when they are loaded; other names are
    // looked up as given. With neither, the family stays unset and Pango chooses.
    if (!privateFamily.empty() && (style.font.empty() || style.font == "Tajawal"))
        pango_font_description_set_family(font.get(), privateFamily.c_str());
    else if (!style.font.empty())
        pango_font_description_set_family(font.get(), style.font.c_str());
    pango_font_description_set_weight(font.get(), style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(font.get(), style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(font.get(), g.layoutSize * PANGO_SCALE);

    LayoutPtr layout = makeLayout(ctx.get(), text, font.get(), rtl, style.align);
    if (!layout) return Failure{"no text layout", ""};
    if (style.wrapWidth > 0) {
        // The cap keeps a wide wrap setting within what the picture can hold. Lines break between
        // words, and inside a word only when it does not fit a line.
        float width = std::min(style.wrapWidth, maxContentWidth(g));
        pango_layout_set_width(layout.get(), static_cast<int>(std::lround(width * PANGO_SCALE)));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    // Without wrapping the layout is as wide as its widest line, so the
    // alignment acts within the content box on its own.
    PangoRectangle ink{}, logical{};
    pango_layout_get_extents(layout.get(), &ink, &logical);
    const float measuredW = static_cast<float>(logical.width) / PANGO_SCALE;
    const float measuredH = static_cast<float>(logical.height) / PANGO_SCALE;
    // The logical box, which includes spacing and blank text, sizes the picture; the ink box
    // serves only the visibility check below.
    g = textGeometry(style, measuredW, measuredH);

    if (!canvas.begin(g.textureWidth, g.textureHeight)) return Failure{"no picture memory", ""};
    cairo_t* cr = canvas.context();
    // The layout's own box starts at x = 0 (its lines are aligned inside
    // it); only the first line's top may lie off 0.
    const double originX = g.margin;
    const double originY = g.margin - static_cast<double>(logical.y) / PANGO_SCALE;

    // The fill must land inside the picture; a picture with a plate and no
    // text is not a text.
    if (hasVisibleCharacter(text)) {
        double x0 = originX + static_cast<double>(ink.x) / PANGO_SCALE;
        double y0 = originY + static_cast<double>(ink.y) / PANGO_SCALE;
        double x1 = x0 + static_cast<double>(ink.width) / PANGO_SCALE;
        double y1 = y0 + static_cast<double>(ink.height) / PANGO_SCALE;
        // Fails when the glyphs left no ink or the ink box lies wholly outside the picture; a
        // partial overlap passes.
        if (ink.width <= 0 || ink.height <= 0 || x1 <= 0 || y1 <= 0 || x0 >= g.textureWidth || y0 >= g.textureHeight) {
            canvas.end();
            return Failure{"the text has no visible glyphs in its picture", ""};
        }
    }

    pango_cairo_update_context(cr, ctx.get());
    // The plate fills the whole picture and goes first, because each later step paints over the
    // earlier ones.
    if (style.background) {
        double w = g.textureWidth, h = g.textureHeight;
        double r = std::min({static_cast<double>(g.plateRadius), w / 2, h / 2});
        cairo_new_sub_path(cr);
        cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
        cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
        cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        setColor(cr, style.bgColor, style.bgOpacity);
        cairo_fill(cr);
    }
    if (style.shadow) {
        // The shadow fades with the text: at opacity 0.5 its alpha is 0.275.
        setColor(cr, 0x000000, 0.55 * style.opacity);
        cairo_move_to(cr, originX + 4, originY + 4);
        pango_cairo_show_layout(cr, layout.get());
    }
    if (g.outlineCopies > 0) {
        setColor(cr, style.outlineColor, style.opacity);
        for (int i = 0; i < g.outlineCopies; ++i) {
            // The copies sit evenly on a circle around the origin, 45 degrees apart when there are
            // 8. The fill drawn afterwards covers their middle, leaving the rim.
            float a = static_cast<float>(i) * 6.2831855f / static_cast<float>(g.outlineCopies);
            cairo_move_to(cr, originX + g.outlineRadius * std::cos(a), originY + g.outlineRadius * std::sin(a));
            pango_cairo_show_layout(cr, layout.get());
        }
    }
    setColor(cr, style.color, style.opacity);
    cairo_move_to(cr, originX, originY);
    pango_cairo_show_layout(cr, layout.get());

    // A Cairo error sticks to its context, so this one check covers every drawing call above.
    if (!canvas.end()) return Failure{"cairo drawing failed", ""};
    return g;
}
