/*
 * Drives the configuration store from outside: a test opens a file in a throwaway folder, sets,
 * reads or deletes keys, then checks the values handed back and the file on disk. The calls take
 * no handle and share one current configuration, so OpenConfigAt has to run first, and again when
 * the disk content is to be read afresh. The last two tests open no file: they check how text
 * becomes a bool or a port, and how the shared application identity decides the name and folder of
 * the configuration.
 */
#include "core/ConfigManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/AppIdentity.h"
#include "core/Exceptions.h"
#include "support/TestSupport.h"

using namespace tavrel;
using tavrel::test::ReadFile;
using tavrel::test::TempDir;
using tavrel::test::WriteFile;

namespace {

// Gives the permission bits alone, without the file type. The struct starts zeroed, so a path that
// cannot be examined gives 0 and fails the comparison with 0600.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(ConfigManager, MissingFileGivesDefaultsAndWritesNothingUntilTheFirstChange) {
    TempDir dir;
    const std::string file = dir / "sub/folder/tvrl.config";
    OpenConfigAt(file);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub/folder")) << "the folder is made at open";
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ("dflt", ConfigGetString("ProxyHost", "dflt"));
    EXPECT_EQ(29443, ConfigGetInt("Port", 29443));
    EXPECT_TRUE(ConfigGetBool("AutoRestart", true));
    ConfigDeleteValue("ProxyHost");
    EXPECT_FALSE(std::filesystem::exists(file)) << "deleting an absent key changes nothing";

    ConfigSetString("ProxyHost", "proxy.local");
    ASSERT_TRUE(std::filesystem::exists(file)) << "written through before the routine returns";
    EXPECT_NE(std::string::npos, ReadFile(file).find("ProxyHost=\"proxy.local\""));
    EXPECT_NE(std::string::npos, ReadFile(file).find("<CONFIG"));
    EXPECT_EQ(0600u, ModeOf(file));
    // Nothing but the file itself is left in the folder (no temporary files).
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir / "sub/folder"),
                               std::filesystem::directory_iterator()));
}

TEST(ConfigManager, ReadsValuesByKindWithDefaults) {
    TempDir dir;
    const std::string file = dir / "c.config";
    WriteFile(file,
              "<?xml version=\"1.0\"?>\n<Settings Port=\"30000x\" P2=\"30000\" A=\"true\" B=\"FaLsE\" C=\"yes\" "
              "N=\"-5\"/>\n");
    OpenConfigAt(file);
    // A number has to fill the whole attribute: "30000x" is not cut to 30000 but gives the
    // caller's default 7, as do the word "true" and an absent key.
    struct IntCase {
        const char* key;
        int expected;
    } ints[] = {{"Port", 7}, {"P2", 30000}, {"N", -5}, {"A", 7}, {"absent", 7}};
    for (const auto& c : ints) EXPECT_EQ(c.expected, ConfigGetInt(c.key, 7)) << c.key;
    // Letter case is ignored, and an unknown word such as "yes" falls back to the default. C is
    // asked for twice with opposite defaults, which shows that the default is returned and not a
    // fixed false.
    struct BoolCase {
        const char* key;
        bool def;
        bool expected;
    } bools[] = {
        {"A", false, true}, {"B", true, false}, {"C", true, true}, {"C", false, false}, {"absent", true, true}};
    for (const auto& c : bools) EXPECT_EQ(c.expected, ConfigGetBool(c.key, c.def)) << c.key;

    // A file made elsewhere keeps its own root element when we write to it.
    ConfigSetBool("AutoRestart", false);
    const std::string text = ReadFile(file);
    EXPECT_NE(std::string::npos, text.find("<Settings"));
    EXPECT_NE(std::string::npos, text.find("AutoRestart=\"False\""));
    EXPECT_NE(std::string::npos, text.find("P2=\"30000\""));
}

TEST(ConfigManager, DeleteRemovesTheKeyFromTheFile) {
    TempDir dir;
    const std::string file = dir / "c.config";
    OpenConfigAt(file);
    ConfigSetString("ProxyUser", "anna");
    ConfigSetString("ProxyPass", "secret");
    ConfigDeleteValue("ProxyUser");
    OpenConfigAt(file);  // read back from disk
    EXPECT_EQ("none", ConfigGetString("ProxyUser", "none"));
    EXPECT_EQ("secret", ConfigGetString("ProxyPass", "none"));
}

TEST(ConfigManager, MalformedFileFailsToOpen) {
    TempDir dir;
    const std::string file = dir / "c.config";
    // The element is never closed. Unlike a missing file, which opens with defaults, a damaged one
    // raises at open.
    WriteFile(file, "<CONFIG Port=\"1\"");
    EXPECT_THROW(OpenConfigAt(file), EConfigError);
}

TEST(ConfigManager, AnExistingFileKeepsItsModeAndAFailedWriteIsRaised) {
    TempDir dir;
    const std::string file = dir / "c.config";
    OpenConfigAt(file);
    ConfigSetString("Port", "1");
    EXPECT_EQ(0600u, ModeOf(file));
    // The folder disappears under us: the change is raised, the value is kept.
    std::filesystem::remove_all(dir.path());
    // The new value takes hold in memory even though the write fails, so a caller that catches the
    // error reads "2" from then on while no file holds it.
    EXPECT_THROW(ConfigSetString("Port", "2"), EConfigError);
    EXPECT_EQ("2", ConfigGetString("Port", ""));
}

// Replacing the file whole must not change whose it is nor open it wider:
// an administrator storing a setting for the desktop user leaves the user's file.
TEST(ConfigManager, ReplacedFileKeepsItsOwnerAndNeverGetsAWiderMode) {
    // The resulting mode is the old one with the bits outside 0600 removed: 0644 becomes 0600,
    // while 0400 stays 0400 and gains no write bit.
    struct Case {
        mode_t before;
        mode_t after;
    } cases[] = {{0600, 0600}, {0644, 0600}, {0400, 0400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        TempDir dir;
        const std::string file = dir / "c.config";
        WriteFile(file, "<CONFIG Port=\"1\"/>");
        ASSERT_EQ(0, chmod(file.c_str(), c.before));
        ASSERT_EQ(0, chown(file.c_str(), 65534, 65534)) << "needs root";
        OpenConfigAt(file);
        ConfigSetString("ProxyHost", "h");
        struct stat st {};
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(65534u, st.st_uid);
        EXPECT_EQ(65534u, st.st_gid);
        EXPECT_EQ(c.after, st.st_mode & 0777);
        EXPECT_NE(std::string::npos, ReadFile(file).find("ProxyHost=\"h\""));
    }
}

TEST(ConfigManager, TextToBoolAcceptsWordsAndNumbersOnly) {
    EXPECT_TRUE(TextToBool("TRUE"));
    EXPECT_FALSE(TextToBool("false"));
    EXPECT_TRUE(TextToBool("2"));
    EXPECT_FALSE(TextToBool("0"));
    EXPECT_THROW(TextToBool("yes"), EConfigError);
    EXPECT_THROW(TextToBool(""), EConfigError);
}

// A build that left its identity as placeholders runs under the debug names,
// and its configuration lives apart from the product's.
TEST(AppIdentity, PlaceholdersBecomeDebugDefaultsAndNameTheConfiguration) {
    // AppIdentity hands out a reference to shared state, so a copy is kept and put back below. The
    // checks in between are EXPECT, which carry on after a failure; an ASSERT would leave the test
    // before the restore and the debug names would reach later tests.
    const AppIdentityValues saved = AppIdentity();
    AppIdentityValues& v = AppIdentity();
    v.ProductName = "{product_name}";
    v.InternalName = "{internal_name}";
    v.CompanyName = "{company_name}";
    v.ShortCompanyName = "{short_company_name}";
    v.CompanyCountry = "{company_country}";
    v.WebSite = "https://print.example.org";  // filled in: kept
    ApplyDebugDefaults(v);
    EXPECT_EQ("TVRL DEBUG MODE", v.ProductName);
    EXPECT_EQ("tvrldebug", v.InternalName);
    EXPECT_EQ("COMPANY", v.CompanyName);
    EXPECT_EQ("SHORTCOMPANY", v.ShortCompanyName);
    EXPECT_EQ(2u, v.CompanyCountry.size());
    EXPECT_EQ("https://print.example.org", v.WebSite);
    EXPECT_EQ("/.shortcompany/tvrldebug/", GetConfigSubDir());
    EXPECT_EQ("tvrldebug.config", TConfigManager::GetConfigFileName());
    AppIdentity() = saved;

    // Text that is not a whole nonzero number gives 29443: "80x" is not cut to 80, and "0" is not
    // taken as a port.
    const std::pair<const char*, int> ports[] = {
        {"29443", 29443}, {"30000", 30000}, {"0", 29443}, {"", 29443}, {"80x", 29443}};
    for (const auto& [text, port] : ports) EXPECT_EQ(port, ParseDefaultPort(text)) << text;
}
