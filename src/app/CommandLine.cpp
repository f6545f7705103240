/*
 * Sorts the arguments once, at construction, into long options and single-letter flags, which the
 * lookups then read; a repeated long option keeps its last value.
 */
#include "app/detail/CommandLine.h"

namespace tavrel {

TCommandLine::TCommandLine(int argc, char** argv)
    : TCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)) {}

TCommandLine::TCommandLine(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            // The first '=' splits, so --x=a=b gives a=b. A bare --x is stored as empty: Has sees
            // it, but Value cannot tell it from an absent one.
            auto eq = a.find('=');
            if (eq == std::string::npos)
                long_[a.substr(2)] = "";
            else
                long_[a.substr(2, eq - 2)] = a.substr(eq + 1);
        } else if (a.size() == 2 && a[0] == '-' && a[1] != '-') {
            short_ += a[1];
        }
    }
}

bool TCommandLine::Has(const std::string& longName, char shortName) const {
    if (long_.count(longName)) return true;
    return shortName != 0 && short_.find(shortName) != std::string::npos;
}

std::string TCommandLine::Value(const std::string& longName) const {
    auto it = long_.find(longName);
    return it == long_.end() ? std::string() : it->second;
}

}  // namespace tavrel
