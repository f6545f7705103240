// The openssl command line as the peer that makes keys and messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/pem.h>

#include <cstdio>

#include "core/Process.h"
#include "dispatch/SubscriptionBase.h"

namespace tavrel::test {

inline void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ProcessOptions options;
    options.searchPath = true;
    ASSERT_EQ(RunProcess(args, options).exitCode, 0) << args[1];
}

// A self-signed RSA certificate and its key as PEM files base.pem, base.key.
inline void MakeSelfSigned(const std::string& base, const std::string& commonName) {
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out", base + ".pem", "-subj",
             "/CN=" + commonName, "-days", "2"});
}

// The pair MakeSelfSigned wrote.
inline TCertificateWithKey LoadPemPair(const std::string& base) {
    TCertificateWithKey out;
    if (FILE* f = std::fopen((base + ".pem").c_str(), "r")) {
        out.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
        std::fclose(f);
    }
    if (FILE* f = std::fopen((base + ".key").c_str(), "r")) {
        out.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
        std::fclose(f);
    }
    return out;
}

}  // namespace tavrel::test
