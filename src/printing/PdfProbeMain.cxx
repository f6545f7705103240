// tavrel-pdf-probe: renders pages of a PDF file onto a throwaway surface, in
// a process of its own, so that the service can end a page whose rendering
// never finishes (forms nested in forms multiply the work by the thousand)
// without holding anything of its own while it runs.
//
//   tavrel-pdf-probe FILE LIBRARY-FOLDER SECONDS PAGE...
//
// The password, when the file has one, comes in TAVREL_PDF_PASSWORD (never
// on the command line, where every user sees it).  Before each page it
// prints "page N"; a page that takes longer than SECONDS ends the process
// (SIGALRM).  Exit 0: every page rendered; 2: the file cannot be opened or a
// page cannot be rendered (the reason on standard error).
#include <cairo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "printing/PdfDocument.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s FILE LIBRARY-FOLDER SECONDS PAGE...\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw tavrel::EPdf(std::string("cannot open ") + argv[1]);
        std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tavrel::SetPdfLibraryFolder(argv[2]);
        const unsigned seconds = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
        const char* password = std::getenv("TAVREL_PDF_PASSWORD");
        tavrel::TPdfDocument document;
        document.LoadFromMemory(std::move(content), password ? password : "");
        // A surface of one pixel: the file's work is done, the drawing costs
        // next to nothing and nothing piles up in memory.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
        cairo_t* cr = cairo_create(surface);
        for (int i = 4; i < argc; ++i) {
            const int page = std::atoi(argv[i]);
            std::printf("page %d\n", page);
            std::fflush(stdout);
            alarm(seconds);
            const tavrel::TPdfPageSize size = document.PageSize(page - 1);
            cairo_save(cr);
            if (size.Width > 0 && size.Height > 0) cairo_scale(cr, 1 / size.Width, 1 / size.Height);
            document.RenderPage(page - 1, cr);
            cairo_restore(cr);
            alarm(0);
        }
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
