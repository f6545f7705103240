// A job group as a page sends it in one binary message:
//   [C: int32 LE jobs][D: int32 LE length of the jobs part][jobs part: D
//   bytes, print-job payloads][metadata: JSON array of C objects
//   {"startIndex", "endIndex"}, offsets into the jobs part, end inclusive]
// Only the two integers and the metadata are read at construction; each job
// is parsed when it is asked for, through a window over the group (no copy).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/KivFileStream.h"
#include "jobs/QuilletJobParser.h"
#include "jobs/detail/ClientJobParser.h"

namespace tavrel {

struct TQuilletJobInfo {
    int32_t StartIndex = 0;
    int32_t EndIndex = 0;  // inclusive
};

// One job of a group: its window over the group and the parser reading it.
// The parser goes first (it deletes its job folder), then the window.
struct TGroupJob {
    std::unique_ptr<TKivFileStream> Window;
    std::unique_ptr<TQuilletJobParser> Parser;
    ~TGroupJob() { Parser.reset(); }
};

class TQuilletJobGroupParser : public TClientJobParser {
public:
    // Reads and checks the header and the metadata.  The stream is not
    // owned and must outlive the parser and every job it hands out.  Throws
    // EQuilletJob ("Invalid QuilletJobGroup: ...").
    explicit TQuilletJobGroupParser(TStream& group);

    int32_t Count() const { return count_; }
    const std::vector<TQuilletJobInfo>& Jobs() const { return jobs_; }

    // Parses job i (from 0) through a new window.  Throws EQuilletJob
    // "QuilletJobGroup parsing error: Index overflow" for i not below Count,
    // a clear error for a job whose bytes lie outside the jobs part, and the
    // print-job parser's own errors.
    std::unique_ptr<TGroupJob> GetJob(int32_t i);

private:
    void ParseMetadata(const Json& metadata);

    TStream& group_;
    int32_t count_ = 0;
    int64_t jobsLength_ = 0;
    std::vector<TQuilletJobInfo> jobs_;
};

}  // namespace tavrel
