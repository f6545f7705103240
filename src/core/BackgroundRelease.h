// Objects whose end is slow, ended on a thread of their own.
//
// Closing a scanned document's file gives its pages back to the kernel
// (tens of milliseconds for a few hundred megabytes), and so does freeing
// a large buffer.  A connection thread that did so after sending one would
// keep the page waiting that long for the next message, the last message
// of its job among them.
#pragma once

#include <memory>
#include <utility>

namespace tavrel {

class TReleasable {
public:
    virtual ~TReleasable() = default;
};

namespace detail {
void ReleaseInBackground(std::unique_ptr<TReleasable> object);
}  // namespace detail

// object is destroyed on the release thread, after those handed over
// before it; on this thread when the release thread cannot be started.
template <class T>
void ReleaseInBackground(T object) {
    struct THeld final : TReleasable {
        explicit THeld(T&& v) : value(std::move(v)) {}
        T value;
    };
    detail::ReleaseInBackground(std::make_unique<THeld>(std::move(object)));
}

}  // namespace tavrel
