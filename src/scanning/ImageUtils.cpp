#include "scanning/detail/ImageUtils.h"

#include <hpdf.h>
#include <hpdf_conf.h>
#include <hpdf_doc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/AppIdentity.h"
#include "core/CommonUtils.h"
#include "core/TempPaths.h"
#include "scanning/ClientScanJobParser.h"
#include "scanning/detail/PdfDeflate.h"
#include "scanning/detail/TiffPages.h"

namespace tavrel {

using namespace freeimage;

namespace {

const char* const kConvertFailed = "Could not convert scanned image to the specified output format: ";

// The library's dither algorithms are numbered from 0; the page's codes from 1.
constexpr int kDitherAlgorithms = FID_LAST + 1;

// Pages whose samples are 16 bits become standard 8-bit bitmaps: JPEG,
// threshold, dithering and the PDF writer take nothing else.
bool ToStandardBitmap(TFreeBitmap& page) {
    if (page.ImageType() == FIT_BITMAP) return true;
    return page.Bpp() == 16 ? page.ConvertTo8Bits() : page.ConvertTo24Bits();
}

bool RotatePage(TFreeBitmap& page, int rotation) {
    if (rotation <= 0) return true;
    // The library turns 1-bit pages only by multiples of 90 degrees.
    if (page.Bpp() == 1 && rotation % 90 != 0 && !page.ConvertToGreyscale()) return false;
    return page.Rotate(rotation);
}

bool DitherPage(TFreeBitmap& page, int dither, uint8_t threshold) {
    if (dither < 0) return true;
    if (dither > kDitherAlgorithms) return false;  // the library would crash on it
    if (!ToStandardBitmap(page)) return false;
    return dither == 0 ? page.Threshold(threshold) : page.Dither(dither - 1);
}

// Rotation and dithering, as every conversion applies them.
bool PreparePage(TFreeBitmap& page, int dither, uint8_t threshold, int rotation) {
    return page.IsValid() && RotatePage(page, rotation) && DitherPage(page, dither, threshold);
}

// The page as TIFF, the library's bytes with its strips compressed on
// several threads where that is certainly the same file; the page is
// freed once its strips are compressed.
TImageBytes SaveTiffPage(TFreeBitmap& page, int flags) {
    if (TiffEncodableAsLibrary(page, flags)) {
        try {
            std::vector<TEncodedTiffPage> pages;
            pages.push_back(EncodeTiffPage(page, flags));
            page.Clear();
            return WriteTiff(std::move(pages), /*multiPage=*/false);
        } catch (const EScanConversion&) {
            if (!page.IsValid()) return {};
            // libtiff failed on the way: the library tries it its own way.
        }
    }
    return page.SaveToBytes(FIF_TIFF, flags);
}

TImageBytes SavePage(TFreeBitmap& page, FREE_IMAGE_FORMAT fif, int flags) {
    if (fif == FIF_TIFF) return SaveTiffPage(page, flags);
    if (fif == FIF_JPEG) {
        // JPEG has neither 1-bit nor 16-bit pages.
        if (!ToStandardBitmap(page)) return {};
        if (page.Bpp() < 8 && !page.ConvertToGreyscale()) return {};
    }
    return page.SaveToBytes(fif, flags);
}

// A private folder for the multi-page file: the library writes it by name.
class TPrivateTempFolder {
public:
    // On the list a stop cleans up: the library may leave its page cache
    // beside the document, and a stop may end the work midway.
    TPrivateTempFolder() {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/tavrel-scan-XXXXXX";
        if (mkdtemp(templ.data())) {
            path_ = templ;
            TrackTemporary(path_);
        }
    }
    ~TPrivateTempFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        UntrackTemporary(path_);
    }
    TPrivateTempFolder(const TPrivateTempFolder&) = delete;
    TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;
    bool Ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TImageBytes ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(in.tellg());
    in.seekg(0);
    TImageBytes bytes(size);
    if (size && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return {};
    return bytes;
}

// ------------------------------------------------------------------ PDF

struct THpdfError {
    HPDF_STATUS code = HPDF_OK;
    HPDF_STATUS detail = 0;
};

void OnHpdfError(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
    auto* e = static_cast<THpdfError*>(user);
    if (e->code == HPDF_OK) {
        e->code = code;
        e->detail = detail;
    }
}

struct THpdfFree {
    void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};
using THpdfDoc = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, THpdfFree>;

[[noreturn]] void RaiseHpdf(const THpdfError& e) {
    char text[64];
    std::snprintf(text, sizeof text, "PDF writer error 0x%04X (detail %u)", static_cast<unsigned>(e.code),
                  static_cast<unsigned>(e.detail));
    throw EScanConversion(text);
}

HPDF_Date PdfDate(const std::tm& local) {
    HPDF_Date d{};
    d.year = local.tm_year + 1900;
    d.month = local.tm_mon + 1;
    d.day = local.tm_mday;
    d.hour = local.tm_hour;
    d.minutes = local.tm_min;
    d.seconds = local.tm_sec;
    long off = local.tm_gmtoff;
    d.ind = off == 0 ? 'Z' : off > 0 ? '+' : '-';
    off = off < 0 ? -off : off;
    d.off_hour = static_cast<HPDF_INT>(off / 3600);
    d.off_minutes = static_cast<HPDF_INT>((off % 3600) / 60);
    return d;
}

// A page's samples for the PDF writer, deflated as the page comes
// (PdfDeflate.h): the writer copies them into the document as they are (its
// image object names the filter itself), so a document of many pages holds
// each one compressed, never its raw samples, and compresses nothing a
// second time.
class TDeflatedSamples {
public:
    // Rows top-down, grey or RGB, from the bitmap (freed once read).
    bool Take(TFreeBitmap& page, unsigned& width, unsigned& height, bool& grey) {
        if (!ToStandardBitmap(page)) return false;
        if (page.Bpp() <= 8) {
            if (!page.ConvertToGreyscale()) return false;
        } else if (page.Bpp() != 24 && !page.ConvertTo24Bits()) {
            return false;
        }
        width = page.Width();
        height = page.Height();
        grey = page.Bpp() == 8;
        if (height == 0 || width == 0) return false;
        const size_t row = static_cast<size_t>(width) * (grey ? 1 : 3);
        const unsigned rows = height;
        const bool isGrey = grey;
        std::vector<std::vector<uint8_t>> parts;
        bool ok;
        {
            TBandDeflate bands(height, row, [&](unsigned y, uint8_t* out) { RowOf(page, y, rows, isGrey, out); });
            bands.Ready(height);
            ok = bands.Finish(height, parts);
        }
        page.Clear();
        if (ok) Adopt(std::move(parts));
        return ok;
    }
    // Samples deflated as they were read.
    void Adopt(std::vector<std::vector<uint8_t>> parts) {
        parts_ = std::move(parts);
        size_ = 0;
        for (const auto& p : parts_) size_ += p.size();
    }

    // Once the document is saved, nothing reads the samples again.
    void Release() { std::vector<std::vector<uint8_t>>().swap(parts_); }
    size_t Size() const { return size_; }

    // The image object over these samples; they must outlive the document.
    HPDF_Image Image(HPDF_Doc pdf, unsigned width, unsigned height, bool grey) {
        HPDF_Dict image = HPDF_DictStream_New(pdf->mmgr, pdf->xref);
        if (!image) return nullptr;
        image->header.obj_class |= HPDF_OSUBCLASS_XOBJECT;
        HPDF_STATUS rc = HPDF_Dict_AddName(image, "Type", "XObject");
        rc += HPDF_Dict_AddName(image, "Subtype", "Image");
        rc += HPDF_Dict_AddName(image, "ColorSpace", grey ? "DeviceGray" : "DeviceRGB");
        rc += HPDF_Dict_AddNumber(image, "Width", static_cast<HPDF_INT32>(width));
        rc += HPDF_Dict_AddNumber(image, "Height", static_cast<HPDF_INT32>(height));
        rc += HPDF_Dict_AddNumber(image, "BitsPerComponent", 8);
        if (rc != HPDF_OK) return nullptr;
        HPDF_Stream reader = HPDF_CallbackReader_New(pdf->mmgr, &Read, &Seek, &Tell, &Size, this);
        if (!reader) return nullptr;
        HPDF_Stream_Free(image->stream);
        image->stream = reader;
        // The writer would drop a "Filter" entry of a stream it does not
        // filter itself: the entry is written with the dictionary's end.
        image->filter = HPDF_STREAM_FILTER_NONE;
        image->write_fn = [](HPDF_Dict, HPDF_Stream out) {
            return HPDF_Stream_WriteStr(out, "/Filter /FlateDecode\012");
        };
        return image;
    }

private:
    static TDeflatedSamples& Of(HPDF_Stream stream) { return *static_cast<TDeflatedSamples*>(stream->attr); }
    static HPDF_STATUS Read(HPDF_Stream stream, HPDF_BYTE* ptr, HPDF_UINT* size) {
        TDeflatedSamples& self = Of(stream);
        size_t done = 0;
        while (done < *size && self.part_ < self.parts_.size()) {
            const std::vector<uint8_t>& part = self.parts_[self.part_];
            const size_t n = std::min<size_t>(*size - done, part.size() - self.at_);
            std::memcpy(ptr + done, part.data() + self.at_, n);
            done += n;
            self.at_ += n;
            self.read_ += n;
            if (self.at_ == part.size()) {
                ++self.part_;
                self.at_ = 0;
            }
        }
        *size = static_cast<HPDF_UINT>(done);
        return self.read_ >= self.size_ ? HPDF_STREAM_EOF : HPDF_OK;
    }
    static HPDF_STATUS Seek(HPDF_Stream stream, HPDF_INT pos, HPDF_WhenceMode) {
        if (pos != 0) return HPDF_STREAM_EOF;  // the writer only rewinds
        TDeflatedSamples& self = Of(stream);
        self.read_ = self.at_ = self.part_ = 0;
        return HPDF_OK;
    }
    static HPDF_INT32 Tell(HPDF_Stream stream) { return static_cast<HPDF_INT32>(Of(stream).read_); }
    static HPDF_UINT32 Size(HPDF_Stream stream) { return static_cast<HPDF_UINT32>(Of(stream).size_); }

    // Row y (top-down) as the PDF wants it: grey, or R, G, B.
    static void RowOf(TFreeBitmap& page, unsigned y, unsigned height, bool grey, uint8_t* out) {
        const uint8_t* src = page.ScanLine(static_cast<int>(height - 1 - y));
        const unsigned width = page.Width();
        if (grey) {
            std::memcpy(out, src, width);
            return;
        }
        // The library keeps pixels as B, G, R on this byte order.
        for (unsigned x = 0; x < width; ++x, src += 3, out += 3) {
            out[0] = src[2];
            out[1] = src[1];
            out[2] = src[0];
        }
    }

    std::vector<std::vector<uint8_t>> parts_;
    size_t size_ = 0;
    size_t read_ = 0;
    size_t part_ = 0;
    size_t at_ = 0;
};

// The binary PNM pages the scanner device writes (P4, P5, P6, maxval 255 or
// 65535), copied row by row into a bitmap; false for anything else, which
// the library's own reader then tries.  Far quicker than that reader on
// pages of tens of megabytes.
bool DecodePnmPage(const uint8_t* data, size_t size, TFreeBitmap& page) {
    size_t at = 0;
    auto skipBlanks = [&] {
        for (;;) {
            while (at < size && std::isspace(data[at])) ++at;
            if (at < size && data[at] == '#') {
                while (at < size && data[at] != '\n') ++at;
                continue;
            }
            return;
        }
    };
    auto number = [&](long& v) {
        skipBlanks();
        if (at >= size || !std::isdigit(data[at])) return false;
        v = 0;
        while (at < size && std::isdigit(data[at]) && v < 100000000) v = v * 10 + (data[at++] - '0');
        return true;
    };
    if (size < 3 || data[0] != 'P' || (data[1] != '4' && data[1] != '5' && data[1] != '6')) return false;
    const char kind = static_cast<char>(data[1]);
    at = 2;
    long w = 0, h = 0, maxval = 1;
    if (!number(w) || !number(h) || (kind != '4' && !number(maxval))) return false;
    if (at >= size || !std::isspace(data[at])) return false;
    ++at;  // the one blank before the samples
    if (w <= 0 || h <= 0 || (maxval != 1 && maxval != 255 && maxval != 65535)) return false;
    const size_t bytesPerSample = maxval > 255 ? 2 : 1;
    const size_t channels = kind == '6' ? 3 : 1;
    const size_t row = kind == '4' ? (static_cast<size_t>(w) + 7) / 8
                                   : static_cast<size_t>(w) * channels * bytesPerSample;
    if ((size - at) / row < static_cast<size_t>(h)) return false;

    FREE_IMAGE_TYPE type = FIT_BITMAP;
    int bpp = kind == '4' ? 1 : kind == '5' ? 8 : 24;
    if (bytesPerSample == 2) {
        type = kind == '5' ? FIT_UINT16 : FIT_RGB16;
        bpp = kind == '5' ? 16 : 48;
    }
    if (!page.Allocate(type, static_cast<int>(w), static_cast<int>(h), bpp)) return false;
    for (long y = 0; y < h; ++y) {
        const uint8_t* src = data + at + static_cast<size_t>(y) * row;
        uint8_t* dst = page.ScanLine(static_cast<int>(h - 1 - y));
        if (kind == '4') {
            // PBM's 1 is black; the bitmap's palette has black at 0.
            for (size_t i = 0; i < row; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
        } else if (bytesPerSample == 2) {
            // Big-endian samples to the host's; 16-bit colour stays red first.
            auto* out = reinterpret_cast<uint16_t*>(dst);
            for (size_t i = 0; i < row / 2; ++i) out[i] = static_cast<uint16_t>(src[2 * i] << 8 | src[2 * i + 1]);
        } else if (channels == 3) {
            for (long x = 0; x < w; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        } else {
            std::memcpy(dst, src, row);
        }
    }
    return true;
}

}  // namespace

TFreeBitmap DecodeScannedImage(const uint8_t* data, size_t size) {
    TFreeBitmap page;
    if (data && size > 0 && DecodePnmPage(data, size, page)) return page;
    if (!data || size == 0 || !page.LoadFromBytes(data, size))
        throw EScanConversion(std::string(kConvertFailed) + "the image cannot be read");
    return page;
}

TImageBytes ConvertPnmToPng(const uint8_t* data, size_t size) {
    TFreeBitmap page = DecodeScannedImage(data, size);
    TImageBytes png = page.SaveToBytes(FIF_PNG, 0);
    if (png.empty()) throw EScanConversion(std::string(kConvertFailed) + "the PNG image cannot be written");
    return png;
}

TImageBytes ConvertBitmap(TFreeBitmap page, FREE_IMAGE_FORMAT fif, int dither, uint8_t threshold, int rotation,
                          int flags) {
    if (!PreparePage(page, dither, threshold, rotation)) return {};
    return SavePage(page, fif, flags);
}

TImageBytes ConvertImage(const uint8_t* data, size_t size, FREE_IMAGE_FORMAT fif, int dither, uint8_t threshold,
                         int rotation, int flags) {
    TFreeBitmap page;
    if (!data || size == 0 || !page.LoadFromBytes(data, size)) return {};
    return ConvertBitmap(std::move(page), fif, dither, threshold, rotation, flags);
}

namespace {

// A multi-page TIFF that takes its pages one by one.  Pages the library
// would write as they are (TiffEncodableAsLibrary) are held with their
// strips compressed and written into the document at the end, the
// library's bytes; the library keeps any other page encoded in its cache
// until it writes the document.  Once a page needs the library, the pages
// held so far go to it first, read back as it reads them.
// With a sink for pieces, pages the library would write as they are go
// into the document as they come and its bytes leave at once; a page that
// needs the library can then no longer join what has gone.
class TTiffBuilder {
public:
    using TPieceSink = TScanPageWriter::TEmitPiece;
    TTiffBuilder(FREE_IMAGE_FORMAT fif, int dither, uint8_t threshold, int rotation, int flags, TPieceSink piece = {},
                 size_t pagesExpected = 1)
        : fif_(fif),
          dither_(dither),
          threshold_(threshold),
          rotation_(rotation),
          flags_(flags),
          piece_(std::move(piece)),
          pagesExpected_(std::max<size_t>(pagesExpected, 1)) {}
    ~TTiffBuilder() {
        document_.Close();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A page whose strips were coded as it was read: held as the others,
    // or given to the library's document once that has begun.
    bool Add(TEncodedTiffPage page) {
        if (!ok_) return false;
        if (piece_ && !document_.IsValid()) return Stream(std::move(page));
        encoded_.push_back(std::move(page));
        if (document_.IsValid()) ok_ = MoveEncodedPagesToLibrary();
        return ok_;
    }
    bool Add(TFreeBitmap page) {
        if (!ok_) return false;
        ok_ = PreparePage(page, dither_, threshold_, rotation_);
        if (!ok_) return false;
        if (!document_.IsValid() && fif_ == FIF_TIFF && TiffEncodableAsLibrary(page, flags_)) {
            try {
                TEncodedTiffPage encoded = EncodeTiffPage(page, flags_);
                if (piece_) return Stream(std::move(encoded));
                encoded_.push_back(std::move(encoded));
                return true;
            } catch (const EScanConversion&) {
                // The library takes this page and those before it.
            }
        }
        if (stream_ && stream_->Pages() > 0) {
            ok_ = false;
            throw EScanConversion("a page the image library must write cannot follow the pages already sent");
        }
        ok_ = OpenDocument() && MoveEncodedPagesToLibrary();
        if (ok_) document_.AppendPage(page);
        return ok_;
    }
    // True when the document goes to the sink in pieces.
    bool Streamed() const { return stream_.has_value(); }
    // Closing writes the file once; reading it back is cheaper than encoding
    // every page a second time into memory.  A document in pieces ends with
    // its last piece (nothing is returned), or raises when it failed.
    TImageBytes Finish() {
        if (stream_) {
            try {
                if (ok_) {
                    stream_->Finish();
                    return {};
                }
            } catch (const EScanConversion&) {
            }
            ok_ = false;
            throw EScanConversion("the image library gave no image");
        }
        if (!document_.IsValid()) {
            if (encoded_.empty() || !ok_) return {};
            try {
                return WriteTiff(std::exchange(encoded_, {}), /*multiPage=*/true);
            } catch (const EScanConversion&) {
                return {};
            }
        }
        const bool written = document_.Close(flags_) && ok_;
        return written ? ReadWholeFile(path_) : TImageBytes{};
    }

private:
    // The page joins the document as it leaves in pieces.
    bool Stream(TEncodedTiffPage page) {
        if (!stream_)
            stream_.emplace(/*multiPage=*/true, [this](const uint8_t* data, size_t size, bool last) {
                piece_(data, size, std::max(expected_, sent_ + size), last);
                sent_ += size;
            });
        if (expected_ == 0) {
            // The document: about as many pages as the feeder was asked for,
            // each about the first (a little more: a guess short of the end
            // costs the service a copy).
            const size_t bytes = page.StripBytes();
            expected_ = (bytes + bytes / 8 + (64 << 10)) * pagesExpected_;
        }
        try {
            stream_->Add(std::move(page));
        } catch (const EScanConversion&) {
            ok_ = false;
        }
        return ok_;
    }
    bool OpenDocument() {
        if (document_.IsValid()) return true;
        if (!folder_) folder_.emplace();
        if (!folder_->Ok()) return false;
        path_ = folder_->Path() + "/" + MakeUniqueName() + ".tiff";
        return document_.Open(fif_, path_, /*createNew=*/true, /*readOnly=*/false, flags_);
    }
    // The library's document caches each page as its own save with flags 0
    // and reads it back to write it: a held page's file is that save.
    bool MoveEncodedPagesToLibrary() {
        try {
            for (TEncodedTiffPage& held : encoded_) {
                std::vector<TEncodedTiffPage> one;
                one.push_back(std::move(held));
                TImageBytes file = WriteTiff(std::move(one), /*multiPage=*/false);
                TFreeBitmap page;
                if (!page.LoadFromBytes(file.data(), file.size())) return false;
                document_.AppendPage(page);
            }
        } catch (const EScanConversion&) {
            return false;
        }
        encoded_.clear();
        return true;
    }

    FREE_IMAGE_FORMAT fif_;
    int dither_;
    uint8_t threshold_;
    int rotation_;
    int flags_;
    TPieceSink piece_;
    size_t pagesExpected_;
    size_t expected_ = 0, sent_ = 0;
    std::optional<TTiffDocumentWriter> stream_;
    bool ok_ = true;
    std::vector<TEncodedTiffPage> encoded_;
    // Made for the library's document only.
    std::optional<TPrivateTempFolder> folder_;
    std::string path_;
    TFreeMultiBitmap document_;
};

}  // namespace

TImageBytes ImagesToTiff(std::vector<TFreeBitmap>& pages, FREE_IMAGE_FORMAT fif, int dither, uint8_t threshold,
                         int rotation, int flags) {
    if (pages.empty()) return {};
    TTiffBuilder document(fif, dither, threshold, rotation, flags);
    bool ok = true;
    for (TFreeBitmap& page : pages) ok = ok && document.Add(std::move(page));
    pages.clear();
    TImageBytes result = document.Finish();
    return ok ? result : TImageBytes{};
}

std::string DefaultPdfTitle(const std::tm& local) {
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string("Scan-") + text;
}

TPdfPageSize PdfPageSize(unsigned widthPx, unsigned heightPx, int dpi) {
    const double d = dpi > 0 ? dpi : 72.0;
    auto side = [d](unsigned px) {
        double points = std::nearbyint(px / d * 72.0);
        if (points < HPDF_MIN_PAGE_SIZE) points = HPDF_MIN_PAGE_SIZE;
        if (points > HPDF_MAX_PAGE_SIZE) points = HPDF_MAX_PAGE_SIZE;
        return points;
    };
    return {side(widthPx), side(heightPx)};
}

TImageBytes ImageToPdf(TFreeBitmap page, int dpi, int rotation, const std::string& title) {
    std::vector<TFreeBitmap> pages;
    pages.push_back(std::move(page));
    return ImagesToPdf(pages, dpi, rotation, title);
}

namespace {

// A PDF that takes its pages one by one.
class TPdfBuilder {
public:
    TPdfBuilder(int dpi, int rotation, const std::string& title) : dpi_(dpi), rotation_(rotation) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        pdf_.reset(HPDF_New(OnHpdfError, &err_));
        if (!pdf_) throw EScanConversion("PDF writer cannot start");
        HPDF_SetCompressionMode(pdf_.get(), HPDF_COMP_IMAGE);
        const std::string docTitle = title.empty() ? DefaultPdfTitle(local) : title;
        const std::string producer = ProductName() + " " + GetAppVersion();
        HPDF_SetInfoAttr(pdf_.get(), HPDF_INFO_TITLE, docTitle.c_str());
        HPDF_SetInfoAttr(pdf_.get(), HPDF_INFO_AUTHOR, AppIdentity().CompanyName.c_str());
        HPDF_SetInfoAttr(pdf_.get(), HPDF_INFO_CREATOR, ProductName().c_str());
        HPDF_SetInfoAttr(pdf_.get(), HPDF_INFO_PRODUCER, producer.c_str());
        HPDF_SetInfoDateAttr(pdf_.get(), HPDF_INFO_CREATION_DATE, PdfDate(local));
        if (err_.code != HPDF_OK) RaiseHpdf(err_);
    }

    void Add(TFreeBitmap page) {
        if (!page.IsValid() || !RotatePage(page, rotation_))
            throw EScanConversion(std::string(kConvertFailed) + "the page cannot be turned");
        unsigned w = 0, h = 0;
        bool grey = false;
        samples_.push_back(std::make_unique<TDeflatedSamples>());
        const bool taken = samples_.back()->Take(page, w, h, grey);
        AddPage(taken, w, h, grey);
    }
    // A page deflated as it was read (never turned).
    void Add(TDeflatedPage page) {
        samples_.push_back(std::make_unique<TDeflatedSamples>());
        samples_.back()->Adopt(std::move(page.parts));
        AddPage(true, page.width, page.height, page.grey);
    }
    int Pages() const { return pages_; }

    // The document's bytes, in pieces of about kPiece as it is written
    // (last set on the final one); expected is about its size.  The writer
    // goes straight through this, not through a memory stream of its own
    // (small blocks, all copied out once more afterwards).
    using TPiece = std::function<void(const uint8_t* data, size_t size, size_t expected, bool last)>;
    void Save(const TPiece& piece) {
        size_t expected = 4096 + static_cast<size_t>(pages_) * 1024;
        for (const auto& s : samples_) expected += s->Size();
        TSaveSink sink{piece, expected, {}, nullptr};
        sink.buffer.reserve(std::min(expected, kPiece) + HPDF_STREAM_BUF_SIZ);
        HPDF_Doc pdf = pdf_.get();
        // The document's stream is what HPDF_SaveToStream writes to.
        if (pdf->stream) HPDF_Stream_Free(pdf->stream);
        pdf->stream = HPDF_CallbackWriter_New(pdf->mmgr, &TSaveSink::Write, &sink);
        if (!pdf->stream) RaiseHpdf(err_);
        const HPDF_STATUS rc = HPDF_SaveToStream(pdf);
        HPDF_Stream_Free(pdf->stream);
        pdf->stream = nullptr;
        if (sink.failure) std::rethrow_exception(sink.failure);
        if (rc != HPDF_OK) RaiseHpdf(err_);
        for (auto& s : samples_) s->Release();
        piece(sink.buffer.data(), sink.buffer.size(), expected, true);
    }

    TImageBytes Finish() {
        TImageBytes bytes;
        Save([&](const uint8_t* data, size_t size, size_t expected, bool) {
            if (bytes.empty()) bytes.reserve(expected);
            bytes.insert(bytes.end(), data, data + size);
        });
        return bytes;
    }

private:
    static constexpr size_t kPiece = size_t(512) << 10;

    struct TSaveSink {
        const TPiece& piece;
        size_t expected;
        std::vector<uint8_t> buffer;
        std::exception_ptr failure;

        static HPDF_STATUS Write(HPDF_Stream stream, const HPDF_BYTE* data, HPDF_UINT size) {
            auto& self = *static_cast<TSaveSink*>(stream->attr);
            if (self.failure) return HPDF_STREAM_EOF;
            try {
                self.buffer.insert(self.buffer.end(), data, data + size);
                if (self.buffer.size() >= kPiece) {
                    self.piece(self.buffer.data(), self.buffer.size(), self.expected, false);
                    self.buffer.clear();
                }
            } catch (...) {
                // Not through the C library: it ends the save with an error.
                self.failure = std::current_exception();
                return HPDF_STREAM_EOF;
            }
            return HPDF_OK;
        }
    };

    void AddPage(bool taken, unsigned w, unsigned h, bool grey) {
        HPDF_Image image = taken ? samples_.back()->Image(pdf_.get(), w, h, grey) : nullptr;
        if (!image || err_.code != HPDF_OK) {
            if (err_.code != HPDF_OK) RaiseHpdf(err_);
            throw EScanConversion(std::string(kConvertFailed) + "the page cannot be read");
        }
        const TPdfPageSize size = PdfPageSize(w, h, dpi_);
        HPDF_Page p = HPDF_AddPage(pdf_.get());
        HPDF_Page_SetWidth(p, static_cast<HPDF_REAL>(size.width));
        HPDF_Page_SetHeight(p, static_cast<HPDF_REAL>(size.height));
        HPDF_Page_DrawImage(p, image, 0, 0, static_cast<HPDF_REAL>(size.width), static_cast<HPDF_REAL>(size.height));
        if (err_.code != HPDF_OK) RaiseHpdf(err_);
        ++pages_;
    }

    int dpi_;
    int rotation_;
    int pages_ = 0;
    THpdfError err_;
    // Read while the document is saved: freed after it.
    std::vector<std::unique_ptr<TDeflatedSamples>> samples_;
    THpdfDoc pdf_;
};

}  // namespace

TImageBytes ImagesToPdf(std::vector<TFreeBitmap>& pages, int dpi, int rotation, const std::string& title) {
    if (pages.empty()) return {};
    TPdfBuilder document(dpi, rotation, title);
    for (TFreeBitmap& page : pages) document.Add(std::move(page));
    pages.clear();
    return document.Finish();
}

int JpegQualityFlags(int quality) {
    int q = quality & 0xFF;
    return q < 1 ? 1 : q > 100 ? 100 : q;
}

TImageBytes ConvertSinglePage(const TClientScanJobParser& job, TFreeBitmap page, int dpi) {
    const bool bw = job.PixelColorMode() == pmBlackAndWhite;
    const int dither = bw ? job.Dither() : kNoDither;
    const uint8_t threshold = bw ? job.Threshold() : 0;
    TImageBytes out;
    switch (job.ImageFormat()) {
        case ifPDF:
            out = ImageToPdf(std::move(page), dpi, job.RotAngle(), job.PdfTitle());
            break;
        case ifTIFF:
            out = ConvertBitmap(std::move(page), FIF_TIFF, dither, threshold, job.RotAngle(), job.TiffCompression());
            break;
        case ifPNG:
            out = ConvertBitmap(std::move(page), FIF_PNG, dither, threshold, job.RotAngle(), job.PngCompression());
            break;
        default:
            // A single page's JPEG has the library's own quality.
            out = ConvertBitmap(std::move(page), FIF_JPEG, kNoDither, 0, job.RotAngle(), 0);
            break;
    }
    if (out.empty()) throw EScanConversion(std::string(kConvertFailed) + "the image library gave no image");
    return out;
}

TImageBytes ConvertSinglePage(const TClientScanJobParser& job, TDeflatedPage page, int dpi) {
    TPdfBuilder document(dpi, 0, job.PdfTitle());
    document.Add(std::move(page));
    return document.Finish();
}

TImageBytes ConvertSinglePage(TEncodedTiffPage page) {
    std::vector<TEncodedTiffPage> pages;
    pages.push_back(std::move(page));
    return WriteTiff(std::move(pages), /*multiPage=*/false);
}

TImageBytes ConvertSinglePage(const TClientScanJobParser& job, const uint8_t* pnm, size_t size) {
    TFreeBitmap page = DecodeScannedImage(pnm, size);
    page.SetDpi(job.Resolution());
    return ConvertSinglePage(job, std::move(page), job.Resolution());
}

struct TScanPageWriter::TDocument {
    std::unique_ptr<TTiffBuilder> tiff;
    std::unique_ptr<TPdfBuilder> pdf;
};

TScanPageWriter::TScanPageWriter(const TClientScanJobParser& job, int dpi, TEmit emit, TEmitPiece piece)
    : job_(job),
      dpi_(dpi),
      emit_(std::move(emit)),
      piece_(std::move(piece)),
      document_(std::make_unique<TDocument>()) {}

bool TScanPageWriter::HasDocument() const { return document_->pdf || document_->tiff; }

size_t TScanPageWriter::PagesExpected() const {
    // The pages the feeder was asked for; one when it runs until it is empty.
    return static_cast<size_t>(std::max(job_.FeederCount(), 1));
}

TScanPageWriter::~TScanPageWriter() = default;

void TScanPageWriter::Add(TFreeBitmap page) {
    const bool bw = job_.PixelColorMode() == pmBlackAndWhite;
    const int dither = bw ? job_.Dither() : kNoDither;
    const uint8_t threshold = bw ? job_.Threshold() : 0;
    TImageBytes image;
    switch (job_.ImageFormat()) {
        case ifPDF:
            if (!document_->pdf) document_->pdf = std::make_unique<TPdfBuilder>(dpi_, job_.RotAngle(), job_.PdfTitle());
            document_->pdf->Add(std::move(page));
            return;
        case ifTIFF:
            if (!document_->tiff)
                document_->tiff = std::make_unique<TTiffBuilder>(FIF_TIFF, dither, threshold, job_.RotAngle(),
                                                                 job_.TiffCompression(), piece_, PagesExpected());
            if (!document_->tiff->Add(std::move(page))) throw EScanConversion("the image library gave no image");
            return;
        case ifPNG:
            image = ConvertBitmap(std::move(page), FIF_PNG, dither, threshold, job_.RotAngle(), job_.PngCompression());
            break;
        case ifJPG: {
            // First at the page's quality, then again by the library at its own.
            // Each stage's input goes as soon as the next one has it.
            TImageBytes first = SavePage(page, FIF_JPEG, JpegQualityFlags(job_.JpgCompressionQuality()));
            page.Clear();
            TFreeBitmap again;
            if (first.empty() || !again.LoadFromBytes(first.data(), first.size()))
                throw EScanConversion("the image library gave no image");
            first = {};
            image = ConvertBitmap(std::move(again), FIF_JPEG, kNoDither, 0, job_.RotAngle(), 0);
            break;
        }
        default:
            image = ConvertBitmap(std::move(page), FIF_JPEG, kNoDither, 0, job_.RotAngle(), 0);
            break;
    }
    if (image.empty()) throw EScanConversion("the image library gave no image");
    emit_(std::move(image));
}

void TScanPageWriter::Add(TDeflatedPage page) {
    if (!document_->pdf) document_->pdf = std::make_unique<TPdfBuilder>(dpi_, 0, job_.PdfTitle());
    document_->pdf->Add(std::move(page));
}

void TScanPageWriter::Add(TEncodedTiffPage page) {
    if (!document_->tiff)
        document_->tiff = std::make_unique<TTiffBuilder>(FIF_TIFF, kNoDither, 0, 0, job_.TiffCompression(), piece_,
                                                         PagesExpected());
    if (!document_->tiff->Add(std::move(page))) throw EScanConversion("the image library gave no image");
}

void TScanPageWriter::Finish() {
    TImageBytes document;
    if (document_->pdf && piece_) {
        // Pieces leave as they are written: the document is never held whole here.
        std::unique_ptr<TPdfBuilder> pdf = std::move(document_->pdf);
        pdf->Save(piece_);
        return;
    }
    if (document_->pdf) {
        document = document_->pdf->Finish();
        document_->pdf.reset();
    } else if (document_->tiff) {
        const std::unique_ptr<TTiffBuilder> tiff = std::move(document_->tiff);
        document = tiff->Finish();
        if (tiff->Streamed()) return;
        if (document.empty()) throw EScanConversion("the image library gave no image");
    } else {
        return;
    }
    emit_(std::move(document));
}

std::vector<TImageBytes> ConvertPages(const TClientScanJobParser& job, std::vector<TFreeBitmap>& pages) {
    std::vector<TImageBytes> out;
    TScanPageWriter writer(job, job.Resolution(), [&](TImageBytes image) { out.push_back(std::move(image)); });
    for (TFreeBitmap& page : pages) writer.Add(std::move(page));
    pages.clear();
    writer.Finish();
    return out;
}

}  // namespace tavrel
