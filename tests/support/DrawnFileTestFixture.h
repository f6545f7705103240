// Printing the drawn file types (images, TIFF, text, PDF, file groups) on the
// capture queue of the private cupsd and looking at what arrived: ghostscript
// renders each delivered job, the tests measure the pixels.  Inputs are made
// here: BMP pictures written by hand (with or without a resolution), turned
// into PNG, JPEG and TIFF by the image library.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/FreeImageBitmap.h"
#include "jobs/FileBase.h"
#include "jobs/JobFileInfoFactory.h"
#include "jobs/QuilletPrinterParser.h"
#include "printing/OSPrinters.h"
#include "support/BmpFiles.h"
#include "support/CupsTestFixture.h"
#include "support/TestRenderedPages.h"
#include "support/TestSupport.h"

namespace tavrel::test {

using Pages = std::vector<std::unique_ptr<Png>>;
inline uint32_t DotsPerMetre(double dpi) { return dpi > 0 ? static_cast<uint32_t>(dpi / 2.54 * 100 + 0.5) : 0; }

// A 24-bit BMP at the given resolution; 0 stores none.
inline std::string MakeBmpAtDpi(int w, int h, double dpiX, double dpiY, const PixelFn& pixel) {
    return MakeBmp(w, h, DotsPerMetre(dpiX), DotsPerMetre(dpiY), pixel);
}

inline PixelFn Solid(uint32_t colour) {
    return [colour](int, int) { return colour; };
}

// The BMP saved by the image library in another format (PNG, JPEG, TIFF).
inline void SaveAs(const std::string& bmp, freeimage::FREE_IMAGE_FORMAT fif, const std::string& path) {
    TFreeBitmap b;
    ASSERT_TRUE(b.LoadFromBytes(reinterpret_cast<const uint8_t*>(bmp.data()), bmp.size()));
    ASSERT_TRUE(b.Save(fif, path));
}

// A multi-page TIFF of the given BMP pictures.
inline void MakeTiff(const std::string& path, const std::vector<std::string>& bmps) {
    TFreeMultiBitmap m;
    ASSERT_TRUE(m.Open(freeimage::FIF_TIFF, path, true, false));
    for (const std::string& bmp : bmps) {
        TFreeBitmap page;
        ASSERT_TRUE(page.LoadFromBytes(reinterpret_cast<const uint8_t*>(bmp.data()), bmp.size()));
        m.AppendPage(page);
    }
    ASSERT_TRUE(m.Close());
}

class DrawnFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (CupsEnv("CUPS_SERVER").empty() || CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE").empty())
            GTEST_FAIL() << "the cups fixture is not running (tests/fixtures/cups/up.sh)";
        capture_ = CupsEnv("TAVREL_CUPS_CAPTURE_QUEUE");
    }

    // An info made from a "metadata.json" element, its file in this test's folder.
    std::unique_ptr<TJobFileInfo> Info(Json element) {
        if (!element.contains("copies")) element["copies"] = 1;
        auto info = TJobFileInfoFactory::CreateFromJSON(element);
        info->Folder = dir_.path() + "/";
        info->OnJobCreated = [this](int32_t id) { jobs_.push_back(id); };
        return info;
    }

    // Prints like the print-job handler on the capture queue (installed
    // target, 600 dpi, A4 unless the target says otherwise).
    void Print(TJobFileInfo& info, const Json& target = {}) {
        Json printer = {{"type", 1}, {"name", capture_}};
        for (const auto& [key, value] : target.items()) printer[key] = value;
        auto parsed = ParsePrinter(printer);
        TCUPSPrinter p;
        parsed->Copies = info.Copies;
        parsed->Print(info, p);
    }

    // The pages a job delivered, rendered at 50 pixels per inch (A4 is
    // 413 x 585, the printable area starts 12.5 pixels in).
    Pages Rendered(int32_t jobId) {
        std::string data;
        if (!WaitForCapture(jobId, data)) {
            ADD_FAILURE() << "job " << jobId << " never reached the capture queue";
            return {};
        }
        std::string error;
        const std::string prn = CupsEnv("TAVREL_CUPS_CAPTURE_DIR") + "/job-" + std::to_string(jobId) + ".prn";
        Pages pages = RenderPages(prn, dir_.path(), 50, &error);
        EXPECT_TRUE(error.empty()) << error;
        return pages;
    }

    // The one job printed so far, rendered.
    Pages OnlyJob() {
        if (jobs_.size() != 1 || jobs_[0] <= 0) {
            ADD_FAILURE() << "expected one watched job, got " << jobs_.size();
            return {};
        }
        return Rendered(jobs_[0]);
    }

    std::string Path(const std::string& name) const { return dir_ / name; }

    TempDir dir_{"tavrel-drawn"};
    std::string capture_;
    std::vector<int32_t> jobs_;
};

// Jobs of any state on a queue whose name is title: a document that failed
// must leave none (a blank sheet is a job too).  The printing service has
// the job the moment its submission returned, so nothing needs waiting for.
// Asked in IPP rather than through cups_job_t, whose time_t members do not
// match a 64-bit time_t build on 32-bit ARM.
inline int JobsTitled(const std::string& queue, const std::string& title) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-name");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    int found = 0;
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        const char* name = ippGetName(a);
        const char* value = name && std::string(name) == "job-name" ? ippGetString(a, 0, nullptr) : nullptr;
        if (value && title == value) ++found;
    }
    ippDelete(response);
    return found;
}

// A title no other test uses.
inline std::string UniqueTitle(const std::string& what) {
    static int counter = 0;
    return what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// A colour box on a rendered page, in pixels (right and bottom exclusive).
struct Box {
    uint32_t colour;
    double left, top, right, bottom;
};

inline void ExpectBox(const Png& page, const Box& box, double tolerance = 1.6) {
    int l, t, r, b;
    ASSERT_TRUE(page.bounds(box.colour, l, t, r, b)) << std::hex << "no pixels of colour " << box.colour;
    EXPECT_NEAR(l, box.left, tolerance) << std::hex << box.colour;
    EXPECT_NEAR(t, box.top, tolerance) << std::hex << box.colour;
    EXPECT_NEAR(r + 1, box.right, tolerance) << std::hex << box.colour;
    EXPECT_NEAR(b + 1, box.bottom, tolerance) << std::hex << box.colour;
}

}  // namespace tavrel::test
