/*
 * Turns a scan request into typed fields, all within the constructor. The Read helpers never raise
 * for a missing or mistyped key, so the constructor's own checks decide what is refused, and their
 * order decides which message the page gets. The source comes first, either video device or
 * scanner, then the image settings both share.
 */
#include "scanning/ClientScanJobParser.h"

#include <limits>

namespace tavrel {

namespace {

// The image library knows dither algorithms 0 to 6; the page numbers them from 1.
constexpr int kLastDitherCode = 7;

bool ReadBool(const Json& data, const char* key, bool def) {
    auto it = data.find(key);
    return it != data.end() && it->is_boolean() ? it->get<bool>() : def;
}

// Unsigned values are compared as unsigned, before any signed conversion could wrap them.
// 3000000000 is above 2147483647 and gives def, as do 1.5 and "300".
int ReadInt(const Json& data, const char* key, int def) {
    auto it = data.find(key);
    if (it == data.end() || !it->is_number_integer()) return def;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? static_cast<int>(v) : def;
    }
    auto v = it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return def;
    return static_cast<int>(v);
}

std::string ReadText(const Json& data, const char* key) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TClientScanJobParser::TClientScanJobParser(const Json& json) {
    // Anything but an object is read as an empty one: null then takes the scanner branch and fails
    // with "Scanner name is required".
    static const Json kEmpty = Json::object();
    const Json& data = json.is_object() ? json : kEmpty;

    useVideoDevice_ = ReadBool(data, "use_video_device", false);
    // The branch not taken leaves its fields at their initialisers: for a video device,
    // resolution_ stays 0 and showProgressUI_ false, although the scanner branch defaults the
    // latter to true.
    if (useVideoDevice_) {
        videoDeviceName_ = ReadText(data, "video_device_name");
        if (videoDeviceName_.empty()) throw EScanJobParameters("Video device name is required");
    } else {
        scannerName_ = ReadText(data, "scanner_name");
        if (scannerName_.empty()) throw EScanJobParameters("Scanner name is required");
        resolution_ = ReadInt(data, "resolution", 0);
        if (resolution_ == 0) throw EScanJobParameters("Resolution is required");
        enableDuplex_ = ReadBool(data, "enable_duplex", false);
        enableFeeder_ = ReadBool(data, "enable_feeder", false);
        feederCount_ = ReadInt(data, "feeder_count", 1);
        showUI_ = ReadBool(data, "show_UI", false);
        showProgressUI_ = ReadBool(data, "show_progress_UI", true);
    }
    pixelColorMode_ = ReadInt(data, "pixel_mode", pmColor);
    if (pixelColorMode_ > pmBlackAndWhite) throw EScanJobParameters("Invalid pixel mode");
    imageFormat_ = ReadInt(data, "output_image_format", ifJPG);
    if (imageFormat_ > ifPDF) throw EScanJobParameters("Invalid output image format");
    jpgCompressionQuality_ = ReadInt(data, "jpg_compression_quality", 100);
    // Keeps the low byte instead of clamping: 300 becomes 44.
    threshold_ = static_cast<uint8_t>(ReadInt(data, "threshold", 128) & 0xFF);
    // DitherPage takes 0 as the plain threshold and n as algorithm n - 1, so 7 selects algorithm
    // 6.
    dither_ = ReadInt(data, "dither", 0);
    // Only black-and-white pages are dithered; the library crashes on
    // algorithms it does not know, so such a page is refused before scanning.
    if (pixelColorMode_ == pmBlackAndWhite && dither_ > kLastDitherCode) throw EScanJobParameters("Invalid dither");
    pdfTitle_ = ReadText(data, "pdf_title");
    tiffCompression_ = ReadInt(data, "tiff_compression", 0);
    pngCompression_ = ReadInt(data, "png_compression", 0);
    int rot = ReadInt(data, "rot_angle", 0);
    // Reverses the direction of the turn: 90 becomes 270. Angles from 360 up become 0, and
    // negative ones pass unchanged, which RotatePage treats as no turn.
    rotAngle_ = rot >= 360 ? 0 : rot > 0 ? 360 - rot : rot;
    enableDecodeBarcode_ = ReadBool(data, "enable_decode_barcode", false);
}

}  // namespace tavrel
