#include "jobs/FileRaw.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "printing/KivPrinters.h"

namespace tavrel {

std::unique_ptr<TFileBase> TJobFileRAW::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileRAW>(JobFilePath(*this), printer, *this);
}

namespace {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EJobFile("Unable to open file \"" + path + "\": " + std::strerror(errno));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw EJobFile("Unable to read file \"" + path + "\"");
    return data;
}

void WriteAll(TPrinter& printer, const std::string& data) {
    size_t position = 0;
    while (position < data.size()) {
        size_t written = 0;
        printer.Write(data.data() + position, data.size() - position, written);
        if (written < 1) throw EJobFile("RAW print write stalled: printer returned 0 bytes written");
        position += written;
    }
}

}  // namespace

int32_t TFileRAW::PrintPages(const std::vector<std::string>&) {
    const std::string data = ReadWholeFile(path_);
    const int32_t copies = info_.Copies;

    printer_.SetRawMode(true);
    try {
        printer_.BeginDoc();
        for (int32_t c = 0; c < copies; ++c) WriteAll(printer_, data);
        const int32_t jobId = printer_.EndDoc();
        printer_.SetRawMode(false);
        return jobId;
    } catch (...) {
        // Raw mode can only change outside a document; the original failure
        // is the one to report, never the refusal of the reset.
        if (!printer_.GetPrinting()) {
            try {
                printer_.SetRawMode(false);
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace tavrel
