/*
 * Drives the subscriber and its manager without a network: a fake connection records the frames
 * sent, and a handler with an empty Process gives the tests something to call directly. The tests
 * check how long the handlers' context lives, how a message box asked for on a connection thread
 * reaches the main thread, and how an encrypted file password is decrypted. The password tests
 * share one directory of keys and messages, made once for the suite and then only read. A failed
 * decryption yields an empty string and one error frame, while a successful one sends nothing.
 */
#include "dispatch/Subscriber.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/AppIdentity.h"
#include "core/MainThread.h"
#include "dispatch/SubscriberManager.h"
#include "support/FakeTestConnection.h"
#include "support/OpensslTestTool.h"
#include "support/TestSupport.h"

namespace tavrel {
namespace {

using test::TFakeConnection;

// Process is empty because the tests call the base class's methods themselves. The two
// constructors let both payload forms, Json and TPayloadWindow, be tried.
class TPlainHandler : public TSubscriber {
public:
    TPlainHandler(SubscriberManager& m, TMessageType t, std::string id, Json data)
        : TSubscriber(m, t, std::move(id), std::move(data)) {}
    TPlainHandler(SubscriberManager& m, TMessageType t, std::string id, TPayloadWindow data)
        : TSubscriber(m, t, std::move(id), std::move(data)) {}
    void Process() override {}
};

// A handlers' context of the test's own: the dispatcher only carries it.
struct TMarkedContext : THandlerContextBase {
    int mark = 0;
};

TEST(SubscriberTest, HandlersSeeTheContextTheirDispatcherWasGivenAndKeepItAlive) {
    // A weak pointer, so that watching the context does not itself keep it alive.
    std::weak_ptr<const THandlerContextBase> held;
    {
        auto marked = std::make_shared<TMarkedContext>();
        marked->mark = 7;
        held = marked;
        TDispatcherContext ctx;
        ctx.handlers = std::move(marked);
        TFakeConnection conn;
        TSubscriberManager manager(conn, ctx);
        // The move has already emptied marked, so after this reset the context lives only through
        // what the manager took from ctx.
        ctx = TDispatcherContext{};  // the creator lets go (a server restart)

        TPlainHandler text(manager, TMessageType::Ping, "1", Json::object());
        TPlainHandler binary(manager, TMessageType::PrintJob, "2", TPayloadWindow{});
        for (const TPlainHandler* h : {&text, &binary}) {
            const auto* seen = dynamic_cast<const TMarkedContext*>(h->Manager().HandlerContext());
            ASSERT_NE(seen, nullptr);
            EXPECT_EQ(seen->mark, 7);
        }
        EXPECT_FALSE(held.expired());
    }
    // The last dispatcher holding it has gone.
    EXPECT_TRUE(held.expired());
}

// Records message boxes and the thread they were shown on.
class TRecordingUI : public THeadlessUI {
public:
    MsgResult MessageBox(const std::string& caption, const std::string& text, MsgKind kind,
                         MsgButtons buttons) override {
        onMainThread = mainthread::IsMainThread();
        shown = caption + "|" + text + "|" + std::to_string(int(kind)) + "|" + std::to_string(int(buttons));
        // Differs from the Ok the test starts with, so the caller's answer must have come from
        // here.
        return MsgResult::Yes;
    }
    bool onMainThread = false;
    std::string shown;
};

TEST(SubscriberTest, MessageBoxIsShownOnTheMainThreadWithTheProductName) {
    mainthread::SetMainThread();
    auto ui = std::make_shared<TRecordingUI>();
    SetUI(ui);
    TFakeConnection conn;
    TSubscriberManager manager(conn, TDispatcherContext{});
    TPlainHandler handler(manager, TMessageType::PrintJob, "1", TPayloadWindow{});

    MsgResult answer = MsgResult::Ok;
    bool done = false;
    // The box is asked for off the main thread, and the call returns only with an answer. The test
    // thread must therefore serve requests before it joins; joining first would leave the two
    // threads waiting for each other.
    std::thread connectionThread([&] {
        answer = handler.ShowMessageBox("Turn the pages over", MsgKind::Confirmation, MsgButtons::YesNo);
        done = true;
    });
    // EXPECT rather than ASSERT: an early return here would destroy a joinable thread and end the
    // process.
    EXPECT_TRUE(mainthread::WaitServing([&] { return ui->shown.size() > 0; }, std::chrono::seconds(10)));
    connectionThread.join();
    SetUI(nullptr);
    EXPECT_TRUE(done);
    EXPECT_EQ(answer, MsgResult::Yes);
    EXPECT_TRUE(ui->onMainThread);
    // The numbers pin the enum values: Confirmation is 3 and YesNo is 2, so renumbering either one
    // fails here.
    EXPECT_EQ(ui->shown, ProductName() + "|Turn the pages over|3|2");
}

// Keys and messages made with the openssl command line, as a page's library
// would make them with the authority's certificate.
class FilePasswordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("tavrel-cms");
        for (const char* name : {"a", "b"}) test::MakeSelfSigned(dir_->path() + "/" + name, name);
        test::WriteFile(*dir_ / "pw.txt", "pässword 1");
        // Encrypted for a alone, which leaves b to serve as the wrong recipient. The -binary
        // option keeps openssl from translating line endings in the content.
        test::Openssl({"cms", "-encrypt", "-binary", "-aes256", "-in", *dir_ / "pw.txt", "-outform", "DER", "-out",
                       *dir_ / "pw.der", *dir_ / "a.pem"});
        // Base64 with line breaks, as the command line tools write it.
        test::Openssl({"base64", "-in", *dir_ / "pw.der", "-out", *dir_ / "pw.b64"});
        // Signed data is CMS too, but not enveloped.
        test::Openssl({"cms", "-sign", "-in", *dir_ / "pw.txt", "-signer", *dir_ / "a.pem", "-inkey", *dir_ / "a.key",
                       "-outform", "DER", "-out", *dir_ / "signed.der"});
        test::Openssl({"base64", "-A", "-in", *dir_ / "signed.der", "-out", *dir_ / "signed.b64"});
    }
    static void TearDownTestSuite() { delete dir_; }

    static TCertificateWithKey Load(const std::string& name) { return test::LoadPemPair(*dir_ / name); }

    static inline test::TempDir* dir_ = nullptr;
};

TEST_F(FilePasswordTest, DecryptsWithTheAuthorityOrTheSessionCertificate) {
    TFakeConnection conn;
    TDispatcherContext ctx;
    ctx.authority = Load("a");
    TSubscriberManager manager(conn, ctx);
    TPlainHandler handler(manager, TMessageType::PrintJob, "JOB00001", TPayloadWindow{});
    const std::string encrypted = test::ReadFile(*dir_ / "pw.b64");
    EXPECT_EQ(handler.GetFilePassword(encrypted), "pässword 1");
    EXPECT_TRUE(conn.Frames().empty());

    // Another certificate is not a recipient of this message.
    manager.SetSessionCertificate(Load("b"));
    // The authority is still a, which could decrypt this, so the empty result shows that a session
    // certificate takes the authority's place with no fallback to it.
    EXPECT_EQ(handler.GetFilePassword(encrypted), "");
    manager.SetSessionCertificate(Load("a"));
    EXPECT_EQ(handler.GetFilePassword(encrypted), "pässword 1");
}

TEST_F(FilePasswordTest, FailuresAnswerTheDecryptionErrorAndAnEmptyPassword) {
    // AAAAAAAA is valid Base64 for six zero bytes, so it passes decoding and fails as CMS; the
    // signed message is real CMS with the wrong content type. For the wrong recipient just the
    // error kind is pinned, not its text.
    struct Case {
        const char* what;
        std::string cert;
        std::string input;
        std::string kindAndMessage;  // expected start after the line break
    } cases[] = {
        {"no certificate", "", test::ReadFile(*dir_ / "pw.b64"), "EDecryptError: No session certificate"},
        {"wrong recipient", "b", test::ReadFile(*dir_ / "pw.b64"), "EDecryptError: "},
        {"bad Base64", "a", "@@not base64@@", "EDecryptError: Invalid Base64 data"},
        {"not CMS", "a", "AAAAAAAA", "EDecryptError: Not a CMS message"},
        {"not enveloped", "a", test::ReadFile(*dir_ / "signed.b64"), "EDecryptError: Not a CMS enveloped-data message"},
    };
    for (const Case& c : cases) {
        // A new connection for each case, so the frame count below starts from zero.
        TFakeConnection conn;
        TDispatcherContext ctx;
        if (!c.cert.empty()) ctx.authority = Load(c.cert);
        TSubscriberManager manager(conn, ctx);
        // Called on the manager rather than on a handler with an id, and the reply carries NO_ID.
        EXPECT_EQ(manager.DecryptFilePassword(c.input), "") << c.what;
        const auto frames = conn.Frames();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        const Json reply = Json::parse(frames[0].data);
        EXPECT_EQ(reply["id"], "NO_ID");
        EXPECT_EQ(reply["type"], "error");
        const std::string prefix = "Decrypting File Password: Could not decrypt the message. \r\n";
        // With position 0, rfind can match only at the start, so a result of 0 means the text
        // begins with the expected words.
        EXPECT_EQ(reply["data"].get<std::string>().rfind(prefix + c.kindAndMessage, 0), 0u)
            << c.what << ": " << reply["data"];
    }
}

}  // namespace
}  // namespace tavrel
