#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/AppIdentity.h"
#include "server/TlsSettings.h"

using namespace tavrel::server;

namespace {

// Our names shorten the IANA ones: key sizes are written onto the cipher.
std::string Spelt(std::string name) {
    for (auto [from, to] : {std::pair{"AES128", "AES_128"},
                            {"AES256", "AES_256"},
                            {"CAMELLIA128", "CAMELLIA_128"},
                            {"CAMELLIA256", "CAMELLIA_256"},
                            {"CCM8", "CCM_8"}}) {
        size_t at = name.find(from);
        if (at != std::string::npos) name.replace(at, strlen(from), to);
    }
    return name;
}

std::vector<std::string> Words(const std::string& s) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == '_')
            out.emplace_back();
        else
            out.back() += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Every word of ours appears in the standard name, in the same order.
bool WordsInOrder(const std::string& ours, const std::string& standard) {
    std::vector<std::string> w = Words(ours), s = Words(standard);
    size_t j = 0;
    for (const std::string& word : w) {
        while (j < s.size() && s[j] != word) ++j;
        if (j == s.size()) return false;
        ++j;
    }
    return true;
}

}  // namespace

TEST(TlsSettings, SuitesAreChosenByNameWithoutLetterCase) {
    // Two names, one in lower case, separated by a comma and a blank: exactly
    // those two, whatever order the text uses.
    std::vector<int> got = EnabledCipherSuites("aes256_gcm_sha384, ECDHE_RSA_AES128_GCM_SHA256");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(kCipherSuites[got[0]].Name, "ECDHE_RSA_AES128_GCM_SHA256");
    EXPECT_STREQ(kCipherSuites[got[1]].Name, "AES256_GCM_SHA384");
    EXPECT_TRUE(EnabledCipherSuites("NO_SUCH_SUITE, ,").empty());
    // The one name written with a lower-case word in the table.
    EXPECT_EQ(EnabledCipherSuites("DH_ANON_CAMELLIA128_GCM_SHA256").size(), 1u);
}

TEST(TlsSettings, TableMatchesWhatOpenSslOffers) {
    std::set<std::string> names;
    for (const auto& s : kCipherSuites) EXPECT_TRUE(names.insert(tavrel::LowerCase(s.Name)).second) << s.Name;
    EXPECT_STREQ(kCipherSuites[0].Name, "NULL_NULL_NULL");
    EXPECT_STREQ(kCipherSuites[kCipherSuiteCount - 1].Name, "AES128_CCM8_SHA256");

    // Every OpenSSL name in the table is one this OpenSSL knows, and the
    // suite it names is the one the table's name describes (same IANA name
    // once the shortened words are spelt out).
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL_CTX_set_security_level(ctx, 0);
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL"), 1);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx,
                                       "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                       "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
                                       "TLS_AES_128_CCM_8_SHA256"),
              1);
    std::map<std::string, std::string> standard;
    STACK_OF(SSL_CIPHER)* sk = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(sk); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(sk, i);
        standard[SSL_CIPHER_get_name(c)] = SSL_CIPHER_standard_name(c);
    }
    SSL_CTX_free(ctx);
    int mapped = 0;
    for (const auto& s : kCipherSuites) {
        if (!*s.OpenSSLName) continue;
        ++mapped;
        auto it = standard.find(s.OpenSSLName);
        ASSERT_NE(it, standard.end()) << s.OpenSSLName;
        EXPECT_TRUE(WordsInOrder(Spelt(s.Name), it->second)) << s.Name << " vs " << it->second;
    }
    EXPECT_GE(mapped, 100);
}

TEST(TlsSettings, ContextRefusesMissingCertificate) {
    EXPECT_THROW(MakeServerContext(nullptr, nullptr, {}), ETlsSetupError);
}
