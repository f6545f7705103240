// The MAC address from the interface listing of "ip a".
#include "core/NetUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tavrel {
namespace {

// Loopback first, two interfaces that are down, then the wired one that is up:
// the listing of an ordinary machine (blocks of unequal length).
const char* const kOrdinary =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "       valid_lft forever preferred_lft forever\n"
    "    inet6 ::1/128 scope host \n"
    "       valid_lft forever preferred_lft forever\n"
    "2: ifb0: <BROADCAST,NOARP> mtu 1500 qdisc noop state DOWN group default qlen 32\n"
    "    link/ether 16:5f:fb:34:96:7b brd ff:ff:ff:ff:ff:ff\n"
    "3: enp3s0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc fq_codel state DOWN group default qlen 1000\n"
    "    link/ether 5e:c1:fe:59:ae:ed brd ff:ff:ff:ff:ff:ff\n"
    "14: wlp2s0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default qlen 1000\n"
    "    link/ether 02:fc:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 192.0.2.2/24 brd 192.0.2.255 scope global wlp2s0\n"
    "15: eth1: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP group default qlen 1000\n"
    "    link/ether 02:fc:00:00:00:02 brd ff:ff:ff:ff:ff:ff\n";

// Feeds fixed listings to the parser and compares the address it returns, an empty string meaning
// no match. In kOrdinary, enp3s0 carries the UP flag but its state is DOWN, so it is passed over;
// wlp2s0 and eth1 are both up, and the one listed first gives 02:fc:00:00:00:01.
TEST(NetUtils, MacAddressFromListings) {
    struct Case {
        const char* name;
        std::string listing;
        std::string expected;
    } cases[] = {
        {"first active wired or wireless, wherever its header line stands", kOrdinary, "02:fc:00:00:00:01"},
        {"nothing up", "1: lo: <LOOPBACK> state DOWN\n    link/loopback 00:00:00:00:00:00\n", ""},
        {"an up loopback link never counts",
         "1: eth0: <LOOPBACK,UP> state UP\n    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
         "2: eth1: <UP> state UP\n    link/ether 0a:0b:0c:0d:0e:0f brd ff:ff:ff:ff:ff:ff\n",
         "0a:0b:0c:0d:0e:0f"},
        {"other names (docker, bridges) do not count",
         "3: docker0: <UP> state UP\n    link/ether 02:42:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n", ""},
        {"five-digit interface numbers are not headers",
         "12345: eth0: <UP> state UP\n    link/ether 02:42:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n", ""},
        {"a header on the last line has no address", "2: eth0: <UP> state UP\n", ""},
        {"CR LF line ends", "2: eth0: <UP> state UP\r\n    link/ether 02:42:00:00:00:09 brd ff\r\n",
         "02:42:00:00:00:09"},
        {"empty listing", "", ""},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
    for (const Case& c : cases) EXPECT_EQ(TNetUtils::MacAddressFromListing(c.listing), c.expected) << c.name;
}

// The first interface by index that is up and named e... or w..., as the
// kernel tells it through sysfs.
std::string ExpectedFromSysfs() {
    namespace fs = std::filesystem;
    // A negative index means no candidate yet; best then stays empty, which is also what the
    // parser gives when nothing is up.
    int bestIndex = -1;
    std::string best;
    // Directory iteration has no guaranteed order, so the lowest index is tracked instead of
    // taking the first match.
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
        const std::string name = entry.path().filename();
        if (name.empty() || (name[0] != 'e' && name[0] != 'w')) continue;
        // Declared inside the loop so that an unreadable operstate leaves state empty and the
        // entry is skipped, rather than judged by the previous interface's values.
        std::string state, address;
        int index = -1;
        std::ifstream(entry.path() / "operstate") >> state;
        std::ifstream(entry.path() / "address") >> address;
        std::ifstream(entry.path() / "ifindex") >> index;
        if (state != "up") continue;
        // If indexes 15, 3 and 14 arrive in that order, 15 is taken first, 3 replaces it and 14 is
        // ignored.
        if (bestIndex < 0 || index < bestIndex) {
            bestIndex = index;
            best = address;
        }
    }
    return best;
}

// The expected value depends on the machine running the test; where no matching interface is up,
// both sides must be empty. An interface that changes state between the two calls can make them
// differ.
TEST(NetUtils, MacAddressOfThisMachine) { EXPECT_EQ(TNetUtils::GetMacAddress(), ExpectedFromSysfs()); }

}  // namespace
}  // namespace tavrel
