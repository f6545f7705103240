// What a printed document looks like: ghostscript renders it to PNG pages,
// which the tests measure by their pixels.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Process.h"

namespace tavrel::test {

// A PNG page as 0xRRGGBB pixels.
class Png {
public:
    explicit Png(const std::string& path) : s_(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(s_); }
    Png(const Png&) = delete;
    Png& operator=(const Png&) = delete;
    bool ok() const { return cairo_surface_status(s_) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(s_); }
    int height() const { return cairo_image_surface_get_height(s_); }
    uint32_t at(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(s_) + y * cairo_image_surface_get_stride(s_);
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }
    // Pixels in [x0,x1) x [y0,y1) that are not near white.
    int inked(int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, height()); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, width()); ++x)
                if (Darkest(at(x, y)) < 160) ++n;
        return n;
    }
    int inked() const { return inked(0, 0, width(), height()); }
    // Bounding box of pixels of a colour (within tolerance) in a region.
    bool bounds(uint32_t colour, int x0, int y0, int x1, int y1, int& l, int& t, int& r, int& b) const {
        l = t = 1 << 30;
        r = b = -1;
        for (int y = std::max(y0, 0); y < std::min(y1, height()); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, width()); ++x)
                if (Near(at(x, y), colour)) {
                    l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
                }
        return r >= 0;
    }
    bool bounds(uint32_t colour, int& l, int& t, int& r, int& b) const {
        return bounds(colour, 0, 0, width(), height(), l, t, r, b);
    }
    // Bounding box of every inked pixel.
    bool inkBounds(int& l, int& t, int& r, int& b) const {
        l = t = 1 << 30;
        r = b = -1;
        for (int y = 0; y < height(); ++y)
            for (int x = 0; x < width(); ++x)
                if (Darkest(at(x, y)) < 160) {
                    l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
                }
        return r >= 0;
    }
    static bool Near(uint32_t a, uint32_t b) {
        for (int shift : {0, 8, 16})
            if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 60) return false;
        return true;
    }

private:
    static int Darkest(uint32_t c) { return std::min({int(c >> 16), int((c >> 8) & 0xFF), int(c & 0xFF)}); }
    cairo_surface_t* s_;
};

// Renders a PostScript or PDF file with ghostscript at dpi pixels per inch;
// the pages in order (empty, with the reason in *error, when gs failed).
inline std::vector<std::unique_ptr<Png>> RenderPages(const std::string& file, const std::string& dir, int dpi,
                                                     std::string* error = nullptr) {
    const std::string stem = (std::filesystem::path(dir) / std::filesystem::path(file).stem()).string();
    ProcessOptions o;
    o.searchPath = true;
    const ProcessResult gs = RunProcess({"gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=png16m",
                                         "-r" + std::to_string(dpi), "-o", stem + "-page%d.png", file},
                                        o);
    std::vector<std::unique_ptr<Png>> pages;
    if (gs.exitCode != 0) {
        if (error) *error = gs.output;
        return pages;
    }
    for (int i = 1; std::filesystem::exists(stem + "-page" + std::to_string(i) + ".png"); ++i)
        pages.push_back(std::make_unique<Png>(stem + "-page" + std::to_string(i) + ".png"));
    return pages;
}

}  // namespace tavrel::test
