// A page's JPEG written while the page is still being read.
//
// A single page's JPEG is the image library's save at its default quality.
// That save can only start once the whole page is in a bitmap, so a scan
// took the reading time plus the encoding time (and the time to fault in a
// zeroed bitmap of tens of megabytes).  TJpegRows encodes rows on a thread
// of its own as the reader puts them in place, with the very libjpeg the
// image library saves with and the settings it uses for a save with flags 0,
// so the bytes are the same as the library's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "devices/FreeImageBitmap.h"
#include "scanning/ImageUtils.h"

namespace tavrel {

class TJpegRows {
public:
    // The JFIF density the library writes for a page of dpi.
    static unsigned DensityFor(double dpi);

    // Starts encoding the rows of an image whose top row is at top, each
    // next one stride bytes further (negative for a bottom-up bitmap); the
    // reader fills them in and announces them with RowsReady.  Colour rows
    // hold red, green, blue, or blue, green, red when bgr is set.  The rows
    // must stay where they are until Finish or the destructor.
    TJpegRows(const uint8_t* top, std::ptrdiff_t stride, unsigned width, unsigned height, int components, bool bgr,
              unsigned density);
    // The same for a 24-bit colour or 8-bit grey bitmap, at its own resolution.
    explicit TJpegRows(const TFreeBitmap& page);
    // Stops the encoder: a page that did not come whole gives no JPEG.
    ~TJpegRows();
    TJpegRows(const TJpegRows&) = delete;
    TJpegRows& operator=(const TJpegRows&) = delete;

    // The top rows up to count are in place.
    void RowsReady(unsigned count);
    // Waits for the encoder once every row is ready; empty when libjpeg failed.
    TImageBytes Finish();

private:
    void Encode();

    const uint8_t* top_;
    std::ptrdiff_t stride_;
    unsigned width_, height_;
    int components_;
    bool bgr_;
    unsigned density_;
    std::mutex lock_;
    std::condition_variable more_;
    unsigned ready_ = 0;
    bool abandoned_ = false;
    TImageBytes out_;
    std::thread thread_;
};

}  // namespace tavrel
