// Another product name for one test (the vault settings and the settings
// window's vault group follow it); the build's name comes back afterwards.
#pragma once

#include <string>

#include "core/AppIdentity.h"

namespace tavrel::test {

class ScopedProductName {
public:
    explicit ScopedProductName(const std::string& name) : saved_(AppIdentity().ProductName) {
        AppIdentity().ProductName = name;
    }
    ~ScopedProductName() { AppIdentity().ProductName = saved_; }
    ScopedProductName(const ScopedProductName&) = delete;
    ScopedProductName& operator=(const ScopedProductName&) = delete;

private:
    std::string saved_;
};

}  // namespace tavrel::test
