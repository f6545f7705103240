// The base of the service's exceptions: a message, a class name for reports,
// and the call stack captured where the exception was made.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message);
    virtual const char* ClassName() const { return "Exception"; }
    // Frames of the stack at construction, innermost first (symbolised text).
    const std::vector<std::string>& Stack() const { return stack_; }

private:
    std::vector<std::string> stack_;
};

// Declares an exception class with its own name for reports.
#define TAVREL_DECLARE_EXCEPTION(Name, Base)                     \
    class Name : public Base {                                   \
    public:                                                      \
        using Base::Base;                                        \
        const char* ClassName() const override { return #Name; } \
    }

TAVREL_DECLARE_EXCEPTION(EConfigError, Exception);

}  // namespace tavrel
