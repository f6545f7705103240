// The program's options: "-x" alone is a short option, "--name" or
// "--name=value" a long one; names keep their letter case; the later of two
// equal options counts.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavrel {

class TCommandLine {
public:
    TCommandLine() = default;
    TCommandLine(int argc, char** argv);
    explicit TCommandLine(const std::vector<std::string>& args);

    // True when the long option or the short one is given.
    bool Has(const std::string& longName, char shortName = 0) const;
    // The value of a long option (empty when absent or given without value).
    std::string Value(const std::string& longName) const;

private:
    std::map<std::string, std::string> long_;
    std::string short_;
};

}  // namespace tavrel
