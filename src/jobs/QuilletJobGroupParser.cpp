/*
 * Reads a group of print jobs from one stream and opens single jobs on request. The constructor
 * checks the two header integers and then reads the JSON index behind the jobs part, so count_ and
 * jobs_ agree before GetJob runs. Job offsets are checked only in GetJob, so a job with bad
 * offsets does not keep the others from being opened. The windows handed out all read the same
 * group stream.
 */
#include "jobs/QuilletJobGroupParser.h"

#include "core/CommonUtils.h"
#include "jobs/JobFileInfoFactory.h"

namespace tavrel {

namespace {

constexpr int64_t kHeaderSize = 8;

}  // namespace

TQuilletJobGroupParser::TQuilletJobGroupParser(TStream& group) : group_(group) {
    const int64_t size = group_.Size();
    group_.Seek(0, TSeekOrigin::Begin);
    // Missing header bytes count as 0.
    count_ = ReadInt32LE(group_);
    const int32_t jobsLength = ReadInt32LE(group_);
    // The sum is 64-bit, so a huge length cannot wrap. A stream under 8 bytes fails here too.
    if (jobsLength < 0 || kHeaderSize + jobsLength > size)
        throw EQuilletJob("Invalid QuilletJobGroup: The data indexes are not consistent");
    jobsLength_ = jobsLength;

    Json metadata;
    group_.Seek(kHeaderSize + jobsLength_, TSeekOrigin::Begin);
    const std::string text = ReadBytes(group_, size - kHeaderSize - jobsLength_);
    try {
        metadata = Json::parse(text);
    } catch (const std::exception& e) {
        throw EQuilletJob(std::string("Invalid QuilletJobGroup: JSON data is not valid: ") + e.what());
    }
    if (!metadata.is_array())
        throw EQuilletJob("Invalid QuilletJobGroup: JSON data is not valid: the metadata is not a JSON array");
    ParseMetadata(metadata);
}

void TQuilletJobGroupParser::ParseMetadata(const Json& metadata) {
    // A negative count can never match, so GetJob may use count_ as the size of jobs_.
    if (static_cast<int64_t>(metadata.size()) != count_)
        throw EQuilletJob("Invalid QuilletJobGroup: Jobs Count does not match JSON metadata value");
    jobs_.reserve(metadata.size());
    for (const Json& element : metadata) {
        if (!element.is_object() || !element.contains("startIndex") || !element.contains("endIndex"))
            throw EQuilletJob("Invalid QuilletJobGroup: JSON metadata is not complete");
        // A value that is not a JSON number counts as 0.
        jobs_.push_back({ReadIntKey(element, "startIndex", 0), ReadIntKey(element, "endIndex", 0)});
    }
}

std::unique_ptr<TGroupJob> TQuilletJobGroupParser::GetJob(int32_t i) {
    if (i < 0 || i >= count_) throw EQuilletJob("QuilletJobGroup parsing error: Index overflow");
    const TQuilletJobInfo& info = jobs_[static_cast<size_t>(i)];
    const int64_t start = info.StartIndex;
    // startIndex 0 and endIndex 99 give end 100 and a window over group bytes 8 to 107. Widening
    // before the + 1 keeps the largest index from overflowing.
    const int64_t end = static_cast<int64_t>(info.EndIndex) + 1;  // exclusive
    if (start < 0 || start > end || end > jobsLength_)
        throw EQuilletJob("QuilletJobGroup parsing error: job " + std::to_string(i) + " (bytes " +
                          std::to_string(start) + " to " + std::to_string(info.EndIndex) +
                          ") lies outside the jobs data of " + std::to_string(jobsLength_) + " bytes");
    auto job = std::make_unique<TGroupJob>();
    job->Window = std::make_unique<TKivFileStream>(group_, kHeaderSize + start, kHeaderSize + end);
    job->Parser = std::make_unique<TQuilletJobParser>(*job->Window);
    return job;
}

}  // namespace tavrel
