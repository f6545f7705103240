#include "core/TempPaths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TestSupport.h"

using namespace tavrel;
namespace fs = std::filesystem;

// What work in progress registered is gone once the process ends its work,
// and work that starts afterwards cannot leave anything either.
TEST(TempPaths, WhatAStopAbandonsIsRemoved) {
    test::TempDir dir;
    const std::string jobFolder = dir / "pfg1";
    fs::create_directories(jobFolder + "/sub");
    test::WriteFile(jobFolder + "/sub/raw", "data");
    const std::string spoolFile = dir / "OutPrinter_1.raw";
    test::WriteFile(spoolFile, "spool");
    const std::string finished = dir / "done";
    test::WriteFile(finished, "kept by its owner");

    TrackTemporary(jobFolder);
    TrackTemporary(spoolFile);
    TrackTemporary(finished);
    UntrackTemporary(finished);  // its work ended and decided for itself

    RemoveTrackedTemporaries();
    EXPECT_FALSE(fs::exists(jobFolder));
    EXPECT_FALSE(fs::exists(spoolFile));
    EXPECT_TRUE(fs::exists(finished));

    const std::string late = dir / "pfg2";
    fs::create_directory(late);
    TrackTemporary(late);
    EXPECT_FALSE(fs::exists(late));
}
