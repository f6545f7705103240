#include "scanning/JpegRows.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace tavrel {

using namespace freeimage;

namespace {

// The image library's quality for a save with flags 0.
constexpr int kDefaultQuality = 75;
// Rows handed to libjpeg at once (a multiple of its 16-row MCU height).
constexpr unsigned kRowBatch = 32;

struct TJpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void LeaveOnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<TJpegError*>(info->err)->jump, 1);
}

void IgnoreMessage(j_common_ptr) {}

// All libjpeg work of one page; false when libjpeg failed or the page was
// abandoned.  Kept free of C++ objects with destructors between setjmp and
// the calls that may jump.
struct TCompressJob {
    jpeg_compress_struct info{};
    TJpegError error{};
    unsigned char* memory = nullptr;
    unsigned long size = 0;
};

}  // namespace

unsigned TJpegRows::DensityFor(double dpi) {
    // The library keeps dots per metre, whole, and writes them back as
    // whole dots per inch.
    const auto dpm = static_cast<unsigned>(dpi / 2.54 * 100.0 + 0.5);
    return static_cast<unsigned>(0.5 + 0.0254 * dpm);
}

TJpegRows::TJpegRows(const uint8_t* top, std::ptrdiff_t stride, unsigned width, unsigned height, int components,
                     bool bgr, unsigned density)
    : top_(top),
      stride_(stride),
      width_(width),
      height_(height),
      components_(components),
      bgr_(bgr),
      density_(density),
      thread_([this] { Encode(); }) {}

TJpegRows::TJpegRows(const TFreeBitmap& page)
    : TJpegRows(page.Bits() + static_cast<std::ptrdiff_t>(page.Pitch()) * (page.Height() - 1),
                -static_cast<std::ptrdiff_t>(page.Pitch()), page.Width(), page.Height(), page.Bpp() == 24 ? 3 : 1,
                true, static_cast<unsigned>(0.5 + 0.0254 * FreeImage_GetDotsPerMeterX(page.Handle()))) {}

TJpegRows::~TJpegRows() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        abandoned_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void TJpegRows::RowsReady(unsigned count) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ready_ = count;
    }
    more_.notify_one();
}

TImageBytes TJpegRows::Finish() {
    RowsReady(height_);
    thread_.join();
    return std::move(out_);
}

void TJpegRows::Encode() {
    TCompressJob job;
    std::vector<JSAMPROW> rows;
    rows.reserve(kRowBatch);
    job.info.err = jpeg_std_error(&job.error.manager);
    job.error.manager.error_exit = LeaveOnError;
    job.error.manager.output_message = IgnoreMessage;
    if (setjmp(job.error.jump)) {
        jpeg_destroy_compress(&job.info);
        std::free(job.memory);
        return;
    }
    jpeg_create_compress(&job.info);
    jpeg_mem_dest(&job.info, &job.memory, &job.size);
    job.info.image_width = width_;
    job.info.image_height = height_;
    job.info.input_components = components_;
    job.info.in_color_space = components_ == 1 ? JCS_GRAYSCALE : bgr_ ? JCS_EXT_BGR : JCS_RGB;
    jpeg_set_defaults(&job.info);
    jpeg_set_quality(&job.info, kDefaultQuality, TRUE);
    job.info.density_unit = 1;
    job.info.X_density = static_cast<UINT16>(density_);
    job.info.Y_density = static_cast<UINT16>(density_);
    jpeg_start_compress(&job.info, TRUE);
    unsigned next = 0;
    while (next < height_) {
        unsigned available;
        {
            std::unique_lock<std::mutex> guard(lock_);
            // Whole batches while the reader is busy: fewer wake-ups.
            more_.wait(guard, [&] {
                return abandoned_ || ready_ >= std::min(height_, next + kRowBatch) || ready_ == height_;
            });
            if (abandoned_ && ready_ < height_) available = 0;
            else available = ready_;
        }
        if (available == 0 || available <= next) {
            if (available == 0) break;
            continue;
        }
        while (next < available) {
            const unsigned to = std::min(available, next + kRowBatch);
            rows.clear();
            for (unsigned y = next; y < to; ++y) rows.push_back(const_cast<JSAMPROW>(top_ + stride_ * y));
            next += jpeg_write_scanlines(&job.info, rows.data(), static_cast<JDIMENSION>(rows.size()));
        }
    }
    if (next == height_) {
        jpeg_finish_compress(&job.info);
        out_.assign(job.memory, job.memory + job.size);
    }
    jpeg_destroy_compress(&job.info);
    std::free(job.memory);
}

}  // namespace tavrel
