// A page's dispatcher with the service's handler table over a recording
// connection: a request goes in, the frames it got back come out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/SubscriberManager.h"
#include "handlers/HandlerContext.h"
#include "handlers/HandlerTable.h"
#include "support/FakeTestConnection.h"
#include "support/ScopedConfigHome.h"

namespace tavrel::test {

class HandlerFixture : public ::testing::Test {
protected:
    void TearDown() override {
        if (manager_) manager_->OnClosed();
    }
    // A new dispatcher with these handlers' context and the dispatcher's
    // own (logger, authority); the page's origin set before.
    void StartDispatcher(THandlerContext handlers = {}, TDispatcherContext dispatcher = {}) {
        if (manager_) manager_->OnClosed();
        dispatcher.table = ServiceHandlerTable();
        dispatcher.handlers = std::make_shared<THandlerContext>(std::move(handlers));
        manager_ = CreateSubscriberManager(conn_, dispatcher);
    }
    // The request with this type and data; the texts sent back meanwhile.
    std::vector<std::string> Ask(const std::string& type, const Json& data = Json::object(),
                                 const std::string& id = "7") {
        if (!manager_) StartDispatcher();
        conn_.TakeFrames();
        manager_->ProcessTextMessage(Json{{"id", id}, {"type", type}, {"data", data.dump()}}.dump());
        return Texts();
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const TFrame& f : conn_.TakeFrames()) texts.push_back(f.binary ? "BIN:" + f.data : f.data);
        return texts;
    }
    // The envelopes of a one-shot answer.
    static std::vector<std::string> Answer(const std::string& data, const std::string& id = "7") {
        return {R"({ "id" : ")" + id + R"(", "type" : "message", "data" : )" + data + " }", Last(id)};
    }
    static std::vector<std::string> Error(const std::string& text, const std::string& id = "7") {
        std::string quoted;
        AppendJsonString(quoted, text);
        return {R"({ "id" : ")" + id + R"(", "type" : "error", "data" : )" + quoted + " }", Last(id)};
    }
    static std::string Last(const std::string& id = "7") {
        return R"({ "id" : ")" + id + R"(", "type" : "message", "last" : true })";
    }
    // The "data" of the first reply, parsed.
    static Json DataOf(const std::vector<std::string>& texts) {
        if (texts.empty()) return nullptr;
        return Json::parse(texts[0])["data"];
    }

    ScopedConfigHome home_{"tavrel-handlers"};
    TFakeConnection conn_;
    std::shared_ptr<TSubscriberManager> manager_;
};

}  // namespace tavrel::test
