// Documents the service draws itself, against the printing service's own
// filters.
//
//   eval "$(TAVREL_FIXTURE_DIR=/tmp/x bash tests/fixtures/cups/up.sh)"
//   build/bench/document_bench [pages=100] [more-pages=300]
//   build/bench/document_bench pictures       (part 4 alone)
//   build/bench/document_bench text [pages]   (a long text alone, 2000 pages: about 9 MB)
//
// For a PDF of the given pages (text and a shape on each, made with cairo)
// and a plain-text file of as many pages:
// 1. the PDF in a file group and the text file, each sent by one page over
//    wss to the service (connection server, dispatcher, print-job handler,
//    drawing, watcher, in this process), timed from the send until the
//    capture backend holds the output; this process's peak resident memory
//    above its level before the job;
// 2. `lp` of the same PDF and of the same text file (CUPS's own filters),
//    timed the same way;
// 3. the service's peak memory again with more pages: drawn pages stream to
//    the spool file, so it must not grow with the page count;
// 4. pictures: a file group of 20 JPEG photos (2000 x 1500) and one
//    8000 x 8000 PNG through the service, against `lp` of the same files (the
//    photos as one job of 20 documents), with the ratio and the service's
//    peak memory above its level before the job.
#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchService.h"
#include "devices/FreeImageBitmap.h"
#include "jobs/DrawnFileInfos.h"
#include "jobs/FileWTXT.h"
#include "printing/OSPrinters.h"
#include "support/TestJobPayloads.h"

using namespace tavrel;
using namespace tavrel::bench;

namespace {

void MakePdf(const std::string& path, int pages) {
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t* cr = cairo_create(s);
    for (int p = 0; p < pages; ++p) {
        cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
        cairo_rectangle(cr, 72, 60, 451, 30);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 18);
        cairo_move_to(cr, 72, 120);
        cairo_show_text(cr, ("Chapter " + std::to_string(p + 1)).c_str());
        cairo_select_font_face(cr, "Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 10);
        for (int line = 0; line < 50; ++line) {
            cairo_move_to(cr, 72, 150 + line * 13);
            cairo_show_text(cr, "The service draws every page of this document as vectors onto the printer's canvas.");
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
}

// Lines that fill the given pages of text at the job's default font and margins.
std::string TextOfPages(BenchService& bench, int pages) {
    const std::string probe = bench.Root() + "/probe.txt";
    WriteBytes(probe, "x\n");
    TCUPSPrinter printer;
    printer.SetPrinter(bench.Queue());
    TJobFileTXTInfo info;
    info.Folder = bench.Root() + "/";
    info.FileName = "probe.txt";
    const int perPage = static_cast<TFileWTXT&>(*info.CreateFile(printer)).LinesPerPage();
    std::string text;
    for (int i = 0; i < pages * perPage; ++i)
        text += "Line " + std::to_string(i + 1) + ": plain text printed through the service, page by page.\n";
    return text;
}

int CapturedPages(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".prn") continue;
        std::ifstream in(e.path());
        int pages = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("%%Page:", 0) == 0) ++pages;
        return pages;
    }
    return 0;
}

struct Result {
    double seconds = 0;
    double peakMb = 0;
    int pages = 0;
    bool ok = false;
};

// One message through the service: time and peak memory.
Result ThroughService(BenchService& bench, const std::string& framePath) {
    ClearCaptured(bench.Capture());
    ResetPeakMemory();
    const long before = StatusKb("VmRSS:");
    const auto t0 = Clock::now();
    bench.Send({framePath});
    Result r;
    r.ok = WaitForCaptured(bench.Capture(), 1, 600);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page hear its last messages
    r.peakMb = (StatusKb("VmHWM:") - before) / 1024.0;
    r.pages = CapturedPages(bench.Capture());
    return r;
}

Result WithLp(BenchService& bench, const std::string& file) {
    ClearCaptured(bench.Capture());
    const auto t0 = Clock::now();
    Run({"lp", "-h", bench.Cups(), "-d", bench.Queue(), file});
    Result r;
    r.ok = WaitForCaptured(bench.Capture(), 1, 600);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.pages = CapturedPages(bench.Capture());
    return r;
}

// The messages of a PDF group package and a text package of the given pages.
std::pair<std::string, std::string> MakeFrames(BenchService& bench, int pages) {
    const std::string tag = std::to_string(pages);
    const std::string pdf = bench.Root() + "/doc" + tag + ".pdf";
    MakePdf(pdf, pages);
    const std::string text = bench.Root() + "/doc" + tag + ".txt";
    WriteBytes(text, TextOfPages(bench, pages));

    test::TempDir zips{"tavrel-bench-zip"};
    const std::string group = test::MakeZip(zips, {{"metadata.json", R"([{"file_name": "doc.pdf", "file_type": 5}])"},
                                                   {"doc.pdf", test::ReadFile(pdf)}});
    const std::string pdfPackage = test::MakeZip(
        zips, {{"metadata.json", R"([{"file_name": "doc.zip", "file_type": 7, "copies": 1}])"}, {"doc.zip", group}});
    const std::string textPackage = test::MakeZip(zips, {{"metadata.json",
                                                          R"([{"file_name": "doc.txt", "file_type": 6, "copies": 1}])"},
                                                         {"doc.txt", test::ReadFile(text)}});
    const std::string pdfFrame = bench.Root() + "/pdf" + tag + ".frame";
    const std::string textFrame = bench.Root() + "/txt" + tag + ".frame";
    WriteBytes(pdfFrame, bench.Frame(pdfPackage, "p" + std::string(7 - tag.size(), '0') + tag));
    WriteBytes(textFrame, bench.Frame(textPackage, "t" + std::string(7 - tag.size(), '0') + tag));
    return {pdfFrame, textFrame};
}

// A picture that compresses like a photo: smooth light with some grain.
void MakePhoto(const std::string& path, int width, int height, int seed, freeimage::FREE_IMAGE_FORMAT fif) {
    TFreeBitmap photo;
    photo.Allocate(freeimage::FIT_BITMAP, width, height, 24);
    uint32_t grain = 2463534242u + static_cast<uint32_t>(seed);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = photo.ScanLine(y);
        for (int x = 0; x < width; ++x) {
            grain ^= grain << 13, grain ^= grain >> 17, grain ^= grain << 5;
            const int g = static_cast<int>(grain % 17) - 8;
            row[3 * x] = static_cast<uint8_t>(std::clamp((x * 255 / width + seed * 11) % 256 + g, 0, 255));
            row[3 * x + 1] = static_cast<uint8_t>(std::clamp(y * 255 / height + g, 0, 255));
            row[3 * x + 2] = static_cast<uint8_t>(std::clamp(((x + y) * 128 / (width + height)) + 64 + g, 0, 255));
        }
    }
    photo.Save(fif, path);
}

void Report(const char* what, const Result& r) {
    std::printf("%-34s %8.3f s  %4d pages%s", what, r.seconds, r.pages, r.ok ? "" : "  (NOT PRINTED)");
    if (r.peakMb > 0) std::printf("  peak memory +%.1f MB", r.peakMb);
    std::printf("\n");
}

}  // namespace

// Part 4 alone.
int Pictures(BenchService& bench);

int main(int argc, char** argv) {
    BenchService bench;
    if (!bench.Ok()) return 2;
    if (argc > 1 && std::string(argv[1]) == "pictures") return Pictures(bench);
    if (argc > 1 && std::string(argv[1]) == "text") {
        // A long text alone (2000 pages: about 9 MB), against lp.
        const int textPages = argc > 2 ? std::atoi(argv[2]) : 2000;
        const std::string text = bench.Root() + "/long.txt";
        WriteBytes(text, TextOfPages(bench, textPages));
        test::TempDir zips{"tavrel-bench-text"};
        const std::string frame = bench.Root() + "/long.frame";
        WriteBytes(frame,
                   bench.Frame(test::MakeZip(zips, {{"metadata.json",
                                                     R"([{"file_name": "long.txt", "file_type": 6, "copies": 1}])"},
                                                    {"long.txt", test::ReadFile(text)}}),
                               "longtext"));
        const Result service = ThroughService(bench, frame);
        const Result lp = WithLp(bench, text);
        std::printf("%.1f MB of text to the capture queue\n", fs::file_size(text) / 1e6);
        Report("text file, service:", service);
        Report("text file with lp:", lp);
        std::printf("ratio service/lp: %.2f (goal 1.0)\n", service.seconds / lp.seconds);
        return service.ok && lp.ok ? 0 : 1;
    }
    const int pages = argc > 1 ? std::atoi(argv[1]) : 100;
    const int morePages = argc > 2 ? std::atoi(argv[2]) : 300;

    const auto [pdfFrame, textFrame] = MakeFrames(bench, pages);
    const Result pdfService = ThroughService(bench, pdfFrame);
    const Result textService = ThroughService(bench, textFrame);
    const Result pdfLp = WithLp(bench, bench.Root() + "/doc" + std::to_string(pages) + ".pdf");
    const Result textLp = WithLp(bench, bench.Root() + "/doc" + std::to_string(pages) + ".txt");

    const auto [bigPdfFrame, bigTextFrame] = MakeFrames(bench, morePages);
    const Result bigPdf = ThroughService(bench, bigPdfFrame);
    const Result bigText = ThroughService(bench, bigTextFrame);

    std::printf("%d-page documents to the capture queue\n", pages);
    Report("PDF in a file group, service:", pdfService);
    Report("PDF with lp (CUPS filters):", pdfLp);
    Report("text file, service:", textService);
    Report("text file with lp (CUPS filters):", textLp);
    std::printf("ratio service/lp: PDF %.2f, text %.2f; text service / PDF lp %.2f\n",
                pdfService.seconds / pdfLp.seconds, textService.seconds / textLp.seconds,
                textService.seconds / pdfLp.seconds);
    std::printf("%d pages through the service (memory must not grow with the pages)\n", morePages);
    Report("PDF in a file group, service:", bigPdf);
    Report("text file, service:", bigText);
    const bool documents = pdfService.ok && textService.ok && pdfLp.ok && textLp.ok && bigPdf.ok && bigText.ok;
    return Pictures(bench) == 0 && documents ? 0 : 1;
}

int Pictures(BenchService& bench) {
    std::vector<std::pair<std::string, std::string>> photoEntries;
    std::vector<std::string> lpPhotos{"lp", "-h", bench.Cups(), "-d", bench.Queue()};
    Json photoList = Json::array();
    for (int i = 0; i < 20; ++i) {
        const std::string name = "photo" + std::to_string(i + 1) + ".jpg";
        MakePhoto(bench.Root() + "/" + name, 2000, 1500, i, freeimage::FIF_JPEG);
        photoEntries.push_back({name, test::ReadFile(bench.Root() + "/" + name)});
        photoList.push_back({{"file_name", name}, {"file_type", 0}});
        lpPhotos.push_back(bench.Root() + "/" + name);
    }
    photoEntries.push_back({"metadata.json", photoList.dump()});
    const std::string bigPng = bench.Root() + "/big.png";
    MakePhoto(bigPng, 8000, 8000, 3, freeimage::FIF_PNG);
    test::TempDir zips{"tavrel-bench-pictures"};
    const std::string photoGroup = test::MakeZip(zips, photoEntries);
    const std::string photoFrame = bench.Root() + "/photos.frame";
    WriteBytes(photoFrame,
               bench.Frame(test::MakeZip(zips, {{"metadata.json",
                                                 R"([{"file_name": "photos.zip", "file_type": 7, "copies": 1}])"},
                                                {"photos.zip", photoGroup}}),
                           "photos01"));
    const std::string pngFrame = bench.Root() + "/png.frame";
    WriteBytes(pngFrame,
               bench.Frame(test::MakeZip(zips, {{"metadata.json",
                                                 R"([{"file_name": "big.png", "file_type": 0, "copies": 1}])"},
                                                {"big.png", test::ReadFile(bigPng)}}),
                           "bigpng01"));
    const Result photosService = ThroughService(bench, photoFrame);
    ClearCaptured(bench.Capture());
    const auto t0 = Clock::now();
    Run(lpPhotos);
    Result photosLp;
    photosLp.ok = WaitForCaptured(bench.Capture(), 1, 600);
    photosLp.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    photosLp.pages = CapturedPages(bench.Capture());
    const Result pngService = ThroughService(bench, pngFrame);
    const Result pngLp = WithLp(bench, bigPng);
    std::printf("pictures to the capture queue\n");
    Report("20 JPEG photos in a group, service:", photosService);
    Report("20 JPEG photos with lp:", photosLp);
    Report("8000 x 8000 PNG, service:", pngService);
    Report("8000 x 8000 PNG with lp:", pngLp);
    std::printf("ratio service/lp: photos %.2f (goal 0.5), large PNG %.2f (goal 1.0)\n",
                photosService.seconds / photosLp.seconds, pngService.seconds / pngLp.seconds);
    return photosService.ok && photosLp.ok && pngService.ok && pngLp.ok ? 0 : 1;
}
