// The parameters of a page's "scan_job" request, read and checked once.
//
// Every key is read with a default: a key that is missing, or holds another
// JSON type than the one expected (or an integer outside 32 bits), gives the
// default.  The constructor raises EScanJobParameters with the text of the
// first failed check; the handler sends that text to the page.
#pragma once

#include <cstdint>
#include <string>

#include "core/Exceptions.h"
#include "core/JsonText.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EScanJobParameters, Exception);

enum TImageFormat : int { ifJPG = 0, ifPNG = 1, ifTIFF = 2, ifPDF = 3 };
enum TPixelMode : int { pmGrayscale = 0, pmColor = 1, pmBlackAndWhite = 2 };

class TClientScanJobParser {
public:
    explicit TClientScanJobParser(const Json& data);

    int PixelColorMode() const { return pixelColorMode_; }
    int Resolution() const { return resolution_; }
    int ImageFormat() const { return imageFormat_; }
    const std::string& ScannerName() const { return scannerName_; }
    bool EnableDuplex() const { return enableDuplex_; }
    bool EnableFeeder() const { return enableFeeder_; }
    int FeederCount() const { return feederCount_; }
    int JpgCompressionQuality() const { return jpgCompressionQuality_; }
    uint8_t Threshold() const { return threshold_; }
    int Dither() const { return dither_; }
    const std::string& PdfTitle() const { return pdfTitle_; }
    bool ShowUI() const { return showUI_; }
    bool ShowProgressUI() const { return showProgressUI_; }
    const std::string& VideoDeviceName() const { return videoDeviceName_; }
    bool UseVideoDevice() const { return useVideoDevice_; }
    int TiffCompression() const { return tiffCompression_; }
    int PngCompression() const { return pngCompression_; }
    // Counter-clockwise degrees for the image library (0 or less: no turn).
    int RotAngle() const { return rotAngle_; }
    bool EnableDecodeBarcode() const { return enableDecodeBarcode_; }

private:
    int pixelColorMode_ = 0;
    int resolution_ = 0;
    int imageFormat_ = 0;
    std::string scannerName_;
    bool enableDuplex_ = false;
    bool enableFeeder_ = false;
    int feederCount_ = 0;
    int jpgCompressionQuality_ = 0;
    uint8_t threshold_ = 0;
    int dither_ = 0;
    std::string pdfTitle_;
    bool showUI_ = false;
    bool showProgressUI_ = false;
    std::string videoDeviceName_;
    bool useVideoDevice_ = false;
    int tiffCompression_ = 0;
    int pngCompression_ = 0;
    int rotAngle_ = 0;
    bool enableDecodeBarcode_ = false;
};

}  // namespace tavrel
