// Helpers shared by the tests: temporary folders and environment overrides.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tavrel::test {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Waits until the process has ended (gone, or a zombie nobody reaps yet);
// false when it still runs after the timeout.
bool ProcessEnded(int pid, std::chrono::milliseconds timeout);

}  // namespace tavrel::test
