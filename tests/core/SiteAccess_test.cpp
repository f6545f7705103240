#include "core/SiteAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/ConfigManager.h"
#include "support/ScopedConfigHome.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using test::ReadFile;
using test::WriteFile;

// A home folder of its own, so the lists live in a fresh configuration folder.
class SiteListsTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ + name; }

    test::ScopedConfigHome home_{"tavrel-sites"};
    std::string dir_ = home_.ConfigDir();
};

TEST(SiteCandidates, MostSpecificFirst) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        V expected;
    } cases[] = {
        {"https://A.B.C:8443", {"a.b.c:8443", "a.b.c:*", "*.b.c:8443", "*.c:8443", "*.b.c:*", "*.c:*"}},
        {"https://a.b.c", {"a.b.c", "a.b.c:*", "*.b.c", "*.c", "*.b.c:*", "*.c:*"}},
        {"https://localhost:8443/path?q=1", {"localhost:8443", "localhost:*"}},
        // A port is written in decimal whatever the page wrote.
        {"https://user:pw@Host:08443", {"host:8443", "host:*"}},
        {"https://host:", {"host", "host:*"}},
        // Host and port without a scheme: a TCP link's address.
        {"10.0.0.5:9100",
         {"10.0.0.5:9100", "10.0.0.5:*", "*.0.0.5:9100", "*.0.5:9100", "*.5:9100", "*.0.0.5:*", "*.0.5:*", "*.5:*"}},
        {"https://[::1]:8443", {"[::1]:8443", "[::1]:*"}},
        // A host that begins with "." gives no wildcards.
        {"http://.b.c", {".b.c", ".b.c:*"}},
        // No host: the whole text, lower case.
        {"/dev/Video0", {"/dev/video0"}},
        {"file:///tmp/x", {"file:///tmp/x"}},
        // Upper-case MAC addresses stand for themselves, unchanged.
        {"00:1A:7D:DA:71:13", {"00:1A:7D:DA:71:13"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SiteCandidates(c.text), c.expected) << c.text;
    for (const char* bad : {"http://host:abc", "http://host:70000", "https://[::1", "aa:bb:cc:dd:ee:ff"})
        EXPECT_THROW(SiteCandidates(bad), ESiteUrlError) << bad;
}

TEST_F(SiteListsTest, DecisionsTable) {
    struct Case {
        const char* allow;
        const char* block;
        const char* text;
        int expected;
    } cases[] = {
        // The first candidate found in either list decides.
        {"*.b.c\n", "a.b.c\n", "https://a.b.c", SiteRefused},
        {"a.b.c\n", "*.b.c\n", "https://a.b.c", SiteAllowed},
        // The allow list is asked first for the same candidate.
        {"a.b.c\n", "a.b.c\n", "https://a.b.c", SiteAllowed},
        {"b.c:*\n", "", "https://b.c:8443", SiteAllowed},
        {"b.c:*\n", "", "https://b.c", SiteAllowed},
        // An entry without a port is not one for a page with a port.
        {"a.b.c\n*.b.c\n", "", "https://a.b.c:8443", SiteUnknown},
        {"*.b.c:*\n", "", "https://x.y.b.c:1", SiteAllowed},
        {"*.b.c:*\n", "", "https://b.c:1", SiteUnknown},
        // Letter case and line ends as people write them by hand.
        {"Example.ORG\r\n", "", "https://example.org", SiteAllowed},
        {"x\rexample.org", "", "https://EXAMPLE.org", SiteAllowed},
        {"00:1a:7d:da:71:13\n", "", "00:1A:7D:DA:71:13", SiteAllowed},
        {"/dev/video0\n", "", "/dev/VIDEO0", SiteAllowed},
        // Entries are not trimmed.
        {" example.org\n", "", "https://example.org", SiteUnknown},
        // A blank line is no entry, not even for an empty text.
        {"\n\n", "", "", SiteUnknown},
        // An unreadable text is unknown, whatever the lists hold.
        {"*\nhost:*\n", "", "http://host:abc", SiteUnknown},
        {"", "", "https://nowhere.example", SiteUnknown},
    };
    for (const Case& c : cases) {
        WriteFile(Path("allow_list"), c.allow);
        WriteFile(Path("block_list"), c.block);
        EXPECT_EQ(CheckSiteAccess(c.text), c.expected)
            << "allow [" << c.allow << "] block [" << c.block << "] " << c.text;
    }
}

// Every device link, printer target, forwarded IPP message and video scan
// is refused with its kind's text, naming the peer as the page gave it.
TEST_F(SiteListsTest, RequireAllowedPeerRefusesWithTheKindsText) {
    WriteFile(Path("allow_list"), "10.0.0.5:9100\nAA:BB:CC:DD:EE:01\n/dev/video0\nprinter.example:*\n");
    WriteFile(Path("block_list"), "10.0.0.6:9100\n");
    struct Case {
        const char* peer;
        TPeerKind kind;
        const char* refusal;  // nullptr: allowed
    } cases[] = {
        {"10.0.0.5:9100", TPeerKind::Address, nullptr},
        {"http://printer.example:631/ipp/print", TPeerKind::Address, nullptr},
        {"10.0.0.5:9101", TPeerKind::Address, "Cannot connect to `10.0.0.5:9101` because it's not in the allow list."},
        {"10.0.0.6:9100", TPeerKind::Address, "Cannot connect to `10.0.0.6:9100` because it's not in the allow list."},
        {"AA:BB:CC:DD:EE:01", TPeerKind::Bluetooth, nullptr},
        // The lists know an address only in upper case; the refusal shows it as given.
        {"aa:bb:cc:dd:ee:01", TPeerKind::Bluetooth, nullptr},
        {"aa:bb:cc:dd:ee:02", TPeerKind::Bluetooth,
         "Cannot connect to Bluetooth device (aa:bb:cc:dd:ee:02) because it's not in the allow list."},
        {"/dev/video0", TPeerKind::VideoDevice, nullptr},
        {"/dev/video1", TPeerKind::VideoDevice,
         "Cannot perform video scan job because the device name `/dev/video1` is not in the allow list."},
        // An address is no device name: only the Bluetooth kind looks it up in upper case.
        {"aa:bb:cc:dd:ee:01", TPeerKind::Address,
         "Cannot connect to `aa:bb:cc:dd:ee:01` because it's not in the allow list."},
    };
    for (const Case& c : cases) {
        std::string got = "(allowed)";
        try {
            RequireAllowedPeer(c.peer, c.kind);
        } catch (const EPeerRefused& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.refusal ? c.refusal : "(allowed)") << c.peer;
    }
}

// A list that cannot be read is that failure, not a refusal the user never gave.
TEST_F(SiteListsTest, RequireAllowedPeerSaysWhenTheListsCannotBeRead) {
    std::filesystem::remove(Path("allow_list"));
    std::filesystem::create_directory(Path("allow_list"));
    try {
        RequireAllowedPeer("10.0.0.5:9100", TPeerKind::Address);
        FAIL() << "allowed";
    } catch (const ESiteListError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not read the allow list: ", 0), 0u) << e.what();
    }
}

TEST_F(SiteListsTest, OldListsAreCopiedOnce) {
    WriteFile(Path("white_list"), "old.example\n");
    WriteFile(Path("black_list"), "bad.example\n");
    EXPECT_EQ(CheckSiteAccess("https://old.example"), SiteAllowed);
    EXPECT_EQ(CheckSiteAccess("https://bad.example"), SiteRefused);
    EXPECT_EQ(ReadFile(Path("allow_list")), "old.example\n");
    EXPECT_EQ(ReadFile(Path("white_list")), "old.example\n");
    // The new list is the one in use from now on.
    WriteFile(Path("white_list"), "later.example\n");
    EXPECT_EQ(CheckSiteAccess("https://later.example"), SiteUnknown);
    EXPECT_EQ(ReadFile(Path("allow_list")), "old.example\n");
}

TEST_F(SiteListsTest, MissingListsAreCreatedEmpty) {
    EXPECT_EQ(CheckSiteAccess("https://a.example"), SiteUnknown);
    EXPECT_EQ(ReadFile(Path("allow_list")), "");
    EXPECT_EQ(ReadFile(Path("block_list")), "");
    EXPECT_FALSE(std::filesystem::exists(Path("white_list")));
}

TEST_F(SiteListsTest, AddAppendsAsGivenAndKeepsTheFile) {
    WriteFile(Path("allow_list"), "first.example\r\nsecond.example");
    chmod(Path("allow_list").c_str(), 0640);
    AddSiteToList("Third.Example:8443", true);
    AddSiteToList("first.example", true);
    AddSiteToList("blocked.example", false);
    EXPECT_EQ(ReadFile(Path("allow_list")), "first.example\nsecond.example\nThird.Example:8443\nfirst.example\n");
    EXPECT_EQ(ReadFile(Path("block_list")), "blocked.example\n");
    struct stat st {};
    stat(Path("allow_list").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(CheckSiteAccess("https://third.example:8443"), SiteAllowed);

    // A line break would smuggle in a second entry.
    for (const char* forged : {"evil.example\nbank.example", "a\rb", "\n"})
        EXPECT_THROW(AddSiteToList(forged, true), ESiteListError);
    EXPECT_EQ(ReadFile(Path("allow_list")), "first.example\nsecond.example\nThird.Example:8443\nfirst.example\n");
    // Nothing is left behind by the rewrites.
    size_t files = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++files;
    EXPECT_EQ(files, 2u);
}

TEST_F(SiteListsTest, AddFailsLoudlyWhenTheFolderIsUnusable) {
    // A regular file where a folder should be: unusable even for root.
    const auto company = std::filesystem::path(dir_).parent_path().parent_path();
    std::filesystem::remove_all(company);
    WriteFile(company.string(), "x");
    EXPECT_THROW(AddSiteToList("a.example", true), ESiteListError);
    EXPECT_EQ(CheckSiteAccess("https://a.example"), SiteUnknown);
}

TEST_F(SiteListsTest, ConcurrentAppendsLoseNothing) {
    constexpr int kPerThread = 100;
    auto append = [](const std::string& prefix) {
        for (int i = 0; i < kPerThread; ++i) AddSiteToList(prefix + std::to_string(i) + ".example", true);
    };
    auto check = [] {
        for (int i = 0; i < kPerThread; ++i) CheckSiteAccess("https://x.example");
    };
    std::thread a(append, "a"), b(append, "b"), c(check);
    a.join();
    b.join();
    c.join();
    const std::vector<std::string> lines = LoadSiteList(true);
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    for (int i = 0; i < kPerThread; ++i) {
        EXPECT_EQ(CheckSiteAccess("https://a" + std::to_string(i) + ".example"), SiteAllowed);
        EXPECT_EQ(CheckSiteAccess("https://b" + std::to_string(i) + ".example"), SiteAllowed);
    }
}

TEST_F(SiteListsTest, SaveReplacesTheWholeList) {
    SaveSiteList(false, {"one.example", "two.example"});
    EXPECT_EQ(ReadFile(Path("block_list")), "one.example\ntwo.example\n");
    EXPECT_EQ(LoadSiteList(false), (std::vector<std::string>{"one.example", "two.example"}));
    EXPECT_THROW(SaveSiteList(false, {"ok.example", "bad\nline"}), ESiteListError);
    EXPECT_EQ(ReadFile(Path("block_list")), "one.example\ntwo.example\n");
}

// What "sites_manager" lets a page add: only entries a lookup can match,
// and none longer than a host name (pages once grew the list to 96 MiB).
TEST(SiteEntry, HostsWithAnOptionalPortInTheListsOwnForms) {
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');  // 253 characters
    struct Case {
        std::string text;
        bool site;
    } cases[] = {
        {"shop.example", true},
        {"Shop.Example:8443", true},
        {"localhost", true},
        {"127.0.0.1:29443", true},
        {"[::1]", true},
        {"[fe80::1]:631", true},
        {"shop.example:*", true},
        {"*.example", true},
        {"*.example:443", true},
        {"*.example:*", true},
        {"my_host-1.example", true},
        {longest, true},
        {longest + ":65535", true},
        {longest + "e", false},
        {std::string(64, 'a') + ".example", false},  // a label of 64
        {"", false},
        {"https://shop.example", false},
        {"shop.example/path", false},
        {"shop.example:0", false},
        {"shop.example:65536", false},
        {"shop.example:", false},
        {"shop.example:80:80", false},
        {"shop..example", false},
        {".example", false},
        {"example.", false},
        {"*", false},
        {"*.", false},
        {"a.*.example", false},
        {"shop example", false},
        {"evil.example\nlocalhost", false},
        {"[::1", false},
        {"[zz::1]", false},
        {"aa:bb:cc:dd:ee:ff", false},
        {std::string(8 << 20, 'x'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSiteEntry(c.text), c.site) << c.text.substr(0, 80);
}

TEST(SiteOfUrl, WhatThePromptShowsAndStores) {
    EXPECT_EQ(SiteOfUrl("https://10.0.0.5:8443"), "10.0.0.5:8443");
    EXPECT_EQ(SiteOfUrl("https://10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(SiteOfUrl("https://WWW.Example.COM"), "www.example.com");
    EXPECT_EQ(SiteOfUrl("file:///home/x.html"), "");
    EXPECT_EQ(SiteOfUrl(""), "");
}

}  // namespace
}  // namespace tavrel
