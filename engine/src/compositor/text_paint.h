// Text painting on the CPU with Cairo and Pango (HarfBuzz shaping, bidi),
// into pictures in the textures' own layout: premultiplied BGRA, row 0 on
// top, rows packed. The text source and every painted widget use these.
// One thread at a time per font map: the render thread (widgets, tools and
// tests) or the text painter's thread, which has a ThreadFontMap of its own.
#pragma once

#include "compositor/text_style.h"
#include "libs/common/failure.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

// A picture painted on the CPU, kept between paints so its memory is reused.
class TextureCanvas {
public:
    TextureCanvas() = default;
    ~TextureCanvas();
    TextureCanvas(const TextureCanvas&) = delete;
    TextureCanvas& operator=(const TextureCanvas&) = delete;

    // Sizes the picture, clears it to transparent and opens a drawing
    // context with the identity transform. False when the memory or the
    // surface cannot be had.
    bool begin(int width, int height);
    // Finishes drawing; the pixels are then complete. False on a Cairo error.
    bool end();

    cairo_t* context() const { return cr_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const uint8_t* pixels() const { return pixels_.data(); }
    size_t byteSize() const { return static_cast<size_t>(width_) * height_ * 4; }

private:
    void closeContext();
    std::vector<uint8_t> pixels_;
    int width_ = 0, height_ = 0;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
};

// A one-line text format of the widgets: "Tajawal" (the private fonts) or
// "Segoe UI" by name from the system fonts, weight 700 or 400, the given
// pixel size, direction and alignment; centred vertically; a text that does
// not fit ends in an ellipsis.
struct TextFormat;
using TextFormatPtr = std::shared_ptr<const TextFormat>;
TextFormatPtr makeTextFormat(float size, bool bold, bool rightToLeft, int alignment);

struct PaintRect {
    float x = 0, y = 0, w = 0, h = 0;
};

// Draws one text clipped to the rectangle in 0xRRGGBB at the given (straight)
// alpha. Nothing when the format is absent or the text is empty.
void drawPlainText(cairo_t* cr, const std::string& text, const TextFormat* format, PaintRect rect, uint32_t rgb,
                   float alpha);

// A rounded rectangle as one closed path, clockwise from the end of the
// top-left corner along the top edge (where a dash pattern starts); radii
// larger than half a side are reduced to it.
void roundedRectPath(cairo_t* cr, double left, double top, double right, double bottom, double radius);

// Lays out and paints a text source into the canvas, sized as the text needs,
// and gives the geometry it was laid out with. A failure (English reason
// only) when nothing (or no text) could be painted.
Result<TextGeometry> paintTextPicture(const TextStyle& style, TextureCanvas& canvas);
