// A headless interface that records the message boxes a window shows.
#pragma once

#include <string>
#include <vector>

#include "core/UserInterface.h"

namespace tavrel::test {

class TBoxRecorder : public THeadlessUI {
public:
    MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind, MsgButtons) override {
        boxes.push_back(caption + "|" + text);
        return MsgResult::Ok;
    }
    std::vector<std::string> boxes;
};

}  // namespace tavrel::test
