// A file group: a ZIP archive inside a print package with its own
// "metadata.json", printed as one document.  The group's page numbers run
// through its members in metadata order; each member draws its share of the
// pages into the running document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/DrawnFileInfos.h"

namespace tavrel {

class TFileGroup : public TFileBase {
public:
    // Unpacks the archive into a folder of its own beside it and makes the
    // members; every failure is raised.
    TFileGroup(std::string path, TPrinter& printer, TJobFileGroupInfo& info);
    // Frees the members and removes the group's folder.
    ~TFileGroup() override;

    // The job id of the document it ends.
    int32_t PrintPages(const std::vector<std::string>& pages) override;
    int32_t PageCount() override;

    const std::string& GroupFolder() const { return folder_; }
    size_t MemberCount() const { return members_.size(); }

private:
    void Unpack();
    void MakeMembers();
    void AddMember(const std::string& fileName, int32_t fileType, const std::string& memberPath);

    std::string folder_;
    int32_t pageCount_ = 0;
    TJobFileInfoList memberInfos_;
    std::vector<std::unique_ptr<TFileBase>> members_;
};

}  // namespace tavrel
