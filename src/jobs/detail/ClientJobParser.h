// The common base of the print-job and job-group parsers.
#pragma once

namespace tavrel {

class TClientJobParser {
public:
    virtual ~TClientJobParser() = default;

protected:
    TClientJobParser() = default;
    TClientJobParser(const TClientJobParser&) = delete;
    TClientJobParser& operator=(const TClientJobParser&) = delete;
};

}  // namespace tavrel
