/*
 * Loads interface texts from JSON language files and checks what becomes of the process-wide
 * strings in UIStrings and of the UIRightToLeft flag. A test writes a file into its own temporary
 * folder, LoadUIStrings overwrites the strings the file names, and the test reads them directly or
 * through UIStringTable, whose entries point at the same strings. Because a load changes shared
 * state in place, the strings have to be reset between loads that are to be judged separately.
 */
#include "core/UIStrings.h"

#include <gtest/gtest.h>

#include <set>

#include "core/SessionUser.h"
#include "support/TestSupport.h"

using namespace tavrel;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::WriteFile;

namespace {

class UIStringsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetUIStrings(); }
    void TearDown() override { ResetUIStrings(); }

    // Writes a language file into the test's folder and loads it.
    void Load(const std::string& language, const std::string& json) {
        // The path comes from UILanguageFile with the same arguments as the load below, so both
        // agree on the name: "de" gives tvrl_ui.de.json in this folder.
        WriteFile(UILanguageFile(language, folder()), json);
        LoadUIStrings(language, folder());
    }
    std::string folder() const { return dir_.path() + "/"; }

    // Copies the texts by value in table order. Keeping the table's pointers instead would compare
    // each string with itself after a load.
    std::vector<std::string> Snapshot() const {
        std::vector<std::string> out;
        for (const TUIString& e : UIStringTable()) out.push_back(*e.text);
        return out;
    }

private:
    TempDir dir_;
};

}  // namespace

TEST_F(UIStringsTest, TableHoldsTheEnglishDefaultsUnderUniquePaths) {
    const auto& table = UIStringTable();
    // Adding or removing a text means changing this number, and the front and back checks below if
    // the table's ends move.
    ASSERT_EQ(table.size(), 76u);
    std::set<std::string> paths;
    for (const TUIString& e : table) {
        EXPECT_TRUE(paths.insert(e.path).second) << e.path;
        EXPECT_EQ(*e.text, e.englishDefault) << e.path;
        const std::string path = e.path;
        EXPECT_TRUE(path.rfind("main.", 0) == 0 || path.rfind("settings.", 0) == 0) << path;
    }
    EXPECT_EQ(table.front().path, std::string("main.sysMenuAbout"));
    EXPECT_EQ(table.back().path, std::string("settings.msgServerSettingsSaved"));
    EXPECT_TRUE(paths.count("main.lblWebsiteUnkown"));
    EXPECT_TRUE(paths.count("settings.tabAdvOptions.cmbMinLevelLow"));
    // The three escaped bytes are the UTF-8 form of the greater-or-equal sign.
    EXPECT_EQ(UIStrings::cmbMinLevelLow, "\xE2\x89\xA5 Low (2)");
    EXPECT_EQ(UIStrings::sysMenuWSSPort, "WSS Port: [PORT]") << "marks are turned into %s when loading";
}

TEST_F(UIStringsTest, MissingFileKeepsEnglishAndMarksThePort) {
    // No file was written, yet the load must not throw and must still turn [PORT] into %s, so
    // English needs a load too.
    LoadUIStrings("he", folder());
    EXPECT_FALSE(UIRightToLeft) << "no Hebrew file: left to right";
    EXPECT_EQ(UIStrings::sysMenuQuit, "Quit");
    EXPECT_EQ(UIStrings::sysMenuWSSPort, "WSS Port: %s");
    EXPECT_EQ(UIStrings::sysMenuWSSWaiting, "WSS is waiting for port %s to be ready...");
    EXPECT_EQ(FormatUIString(UIStrings::sysMenuWSSPort, "29443"), "WSS Port: 29443");
}

TEST_F(UIStringsTest, PartialFileReplacesOnlyWhatItNames) {
    Load("de", R"({"main": {"sysMenuQuit": "Beenden"},
                  "settings": {"tabProxy": {"lblProxyHost": "Rechner"}, "msgInvalidURL": "Ungültige URL:"}})");
    EXPECT_EQ(UIStrings::sysMenuQuit, "Beenden");
    EXPECT_EQ(UIStrings::lblProxyHost, "Rechner");
    EXPECT_EQ(UIStrings::msgInvalidURL, "Ungültige URL:");
    EXPECT_EQ(UIStrings::sysMenuAbout, "About");
    EXPECT_EQ(UIStrings::lblProxyPort, "Port");
    EXPECT_EQ(UIStrings::sysMenuWSSPort, "WSS Port: %s");
    EXPECT_FALSE(UIRightToLeft);
}

TEST_F(UIStringsTest, ValuesAreTakenAsTextOrRefused) {
    struct Case {
        std::string value;
        const char* text;  // nullptr: the file is refused
    } cases[] = {
        {R"("Ende")", "Ende"},    {"3", "3"},         {"-2", "-2"},          {"1.5", "1.5"},
        {"true", "true"},         {"false", "false"}, {"null", nullptr},     {"{}", nullptr},
        {R"({"x": 1})", nullptr}, {"[]", nullptr},    {R"(["a"])", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // SetUp runs once for the whole table. Without this reset, "Info" from an earlier case
        // could satisfy the check on sysMenuAbout.
        ResetUIStrings();
        const std::string json = R"({"main": {"sysMenuAbout": "Info", "sysMenuQuit": )" + c.value + "}}";
        if (c.text) {
            Load("xx", json);
            EXPECT_EQ(UIStrings::sysMenuQuit, c.text);
            EXPECT_EQ(UIStrings::sysMenuAbout, "Info");
        } else {
            // Taken before any load, so the port texts still hold [PORT]. Equality afterwards
            // shows that a refused file applies neither its valid "Info" nor the mark replacement.
            const auto before = Snapshot();
            EXPECT_THROW(Load("xx", json), EUIStringsError);
            EXPECT_EQ(Snapshot(), before) << "a refused file changes no text";
        }
    }
}

TEST_F(UIStringsTest, MalformedFilesAreErrors) {
    // The last two are valid JSON, but their top level is not an object.
    for (const char* json : {"", "{", R"({"main": {"sysMenuQuit": "x",}})", "[1, 2]", R"("text")"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(Load("xx", json), EUIStringsError);
        EXPECT_EQ(UIStrings::sysMenuQuit, "Quit");
    }
    // A group that is not an object simply names no texts.
    Load("xx", R"({"main": "oops", "settings": {"tabProxy": 5}})");
    EXPECT_EQ(UIStrings::sysMenuQuit, "Quit");
    EXPECT_EQ(UIStrings::lblProxyHost, "Host");
}

TEST_F(UIStringsTest, RightToLeftForHebrewAndArabicFiles) {
    // "h" shows that the first letter of "he" is not enough.
    const std::pair<const char*, bool> cases[] = {{"he", true}, {"ar", true}, {"de", false}, {"h", false}};
    for (auto [language, rtl] : cases) {
        ResetUIStrings();
        Load(language, "{}");
        EXPECT_EQ(UIRightToLeft, rtl) << language;
    }
}

TEST_F(UIStringsTest, TranslatedPortMarksAndPercentSigns) {
    // The j delimiter is needed because (100%) is followed by a quote, which would end a plain raw
    // string there.
    Load("fr", R"j({"main": {"sysMenuWSSPort": "Port [PORT] (100%)",
                             "sysMenuWSSWaiting": "%n [PORT] %d [PORT]"}})j");
    EXPECT_EQ(UIStrings::sysMenuWSSPort, "Port %s (100%)");
    EXPECT_EQ(FormatUIString(UIStrings::sysMenuWSSPort, "8443"), "Port 8443 (100%)");
    EXPECT_EQ(UIStrings::sysMenuWSSWaiting, "%n %s %d %s");
    EXPECT_EQ(FormatUIString(UIStrings::sysMenuWSSWaiting, "1"), "%n 1 %d %s") << "only the first %s, textually";
    EXPECT_EQ(FormatUIString("no mark", "1"), "no mark");
    // The inserted value is not searched again, so a value of "%s" comes out unchanged.
    EXPECT_EQ(FormatUIString("%s", "%s"), "%s");
}

TEST_F(UIStringsTest, LanguageFromLcCtype) {
    // An empty variable counts like an unset one, while "C" is kept as a language of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"de_DE.UTF-8", "de"}, {"he_IL.UTF-8", "he"}, {"C", "C"}, {"", "en"}, {nullptr, "en"},
    };
    for (auto [value, language] : cases) {
        ScopedEnv env("LC_CTYPE", value);
        EXPECT_EQ(GetUILanguage(), language) << (value ? value : "(unset)");
    }
    ScopedEnv unset("LC_CTYPE", nullptr);
    Load(GetUILanguage(), R"({"main": {"sysMenuAbout": "About it"}})");
    EXPECT_EQ(UIStrings::sysMenuAbout, "About it") << "tvrl_ui.en.json is used when it exists";
}

TEST_F(UIStringsTest, LanguageFilesLiveInTheInstallFolder) {
    // Without a folder argument the path falls under the install folder, which is why the other
    // tests pass their own.
    EXPECT_EQ(UILanguageFile("de"), GetInstallDir() + "langs/tvrl_ui.de.json");
    EXPECT_EQ(UILanguageFile("de", "/x/"), "/x/tvrl_ui.de.json");
}
