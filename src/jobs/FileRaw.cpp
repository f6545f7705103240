#include "jobs/detail/FileRaw.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "printing/KivPrinters.h"

namespace tavrel {

std::unique_ptr<TFileBase> TJobFileRAW::CreateFile(TPrinter& printer) {
    return std::make_unique<TFileRAW>(JobFilePath(*this), printer, *this);
}

namespace {

// Copies the file to the printer in blocks, once per copy: the data is never
// held in memory whole, whatever its size and the number of copies.  Each
// block first asks whether anyone still wants the job.
void WriteFileCopies(TPrinter& printer, std::ifstream& in, const TJobFileInfo& info, const std::string& path) {
    std::vector<char> block(1 << 20);
    for (int32_t c = 0; c < info.Copies; ++c) {
        in.clear();
        in.seekg(0);
        while (in) {
            if (info.StopWanted()) throw EJobFile(kJobStoppedText);
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            const auto got = static_cast<size_t>(in.gcount());
            if (in.bad()) throw EJobFile("Unable to read file \"" + path + "\"");
            size_t position = 0;
            while (position < got) {
                size_t written = 0;
                printer.Write(block.data() + position, got - position, written);
                if (written < 1) throw EJobFile("RAW print write stalled: printer returned 0 bytes written");
                position += written;
            }
        }
    }
}

}  // namespace

int32_t TFileRAW::PrintPages(const std::vector<std::string>&) {
    // Opened before the document begins: a missing file starts no job.
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw EJobFile("Unable to open file \"" + path_ + "\": " + std::strerror(errno));
    printer_.SetRawMode(true);
    try {
        printer_.BeginDoc();
        WriteFileCopies(printer_, in, info_, path_);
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
