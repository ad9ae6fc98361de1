// Loading TLS certificates and keys from PEM files made by the openssl tool,
// including keys encrypted with a pass phrase ("DEK-Info").
#include <gtest/gtest.h>

#include <mutex>

#include "config/service_config.h"
#include "log/log.h"
#include "tests/support/test_env.h"
#include "utils/tls_loader.h"

using namespace svc;
using namespace svc::utils;
using qorv::test::run_command;
using qorv::test::TempDir;

namespace {

// The key files are made once for the suite, because generating RSA keys is slow, and the tests
// only read them. The loader is a plain member, so each test gets a new one.
class TLSLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir("svctls");
        auto sh = [](const std::string &cmd) {
            // The ASSERT returns from the lambda only, so the commands after a failed one still
            // run. The cd lets the commands use bare file names.
            ASSERT_EQ(run_command("cd " + dir->path() + " && " + cmd + " >/dev/null 2>&1"), 0) << cmd;
        };
        // An RSA key encrypted the traditional way, and its certificate.
        sh("openssl genrsa -aes128 -passout pass:s3cret -traditional -out rsa_enc.pem 2048");
        // Needs rsa_enc.pem from the command before, and its pass phrase, to sign the certificate
        // with the same key.
        sh("openssl req -x509 -new -key rsa_enc.pem -passin pass:s3cret -subj /CN=127.0.0.1 "
           "-addext subjectAltName=IP:127.0.0.1 -days 2 -out rsa_cert.pem");
        // An unencrypted PKCS#8 EC key and its certificate; the same key as
        // an encrypted SEC 1 key.
        sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
        sh("openssl req -x509 -new -key ec.pem -subj /CN=ec -days 2 -out ec_cert.pem");
        // The same key in another form, so ec_cert.pem matches both ec.pem and ec_enc.pem.
        sh("openssl ec -in ec.pem -aes128 -passout pass:ecpass -out ec_enc.pem");
        // Keys for the DER parser.
        sh("openssl genpkey -algorithm ED25519 -outform DER -out ed.der");
        // X25519 can agree on keys but not sign, so it is a well-formed PKCS#8 file whose key type
        // the parser must refuse.
        sh("openssl genpkey -algorithm X25519 -outform DER -out x.der");
        // With -traditional the DER output is a bare PKCS#1 key, without the PKCS#8 wrapping of
        // the two files above.
        sh("openssl genrsa -traditional -out rsa_plain.pem 2048 && openssl rsa -in rsa_plain.pem -traditional "
           "-outform DER -out rsa1.der");
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static std::string f(const std::string &name) { return dir->file(name); }
    static TempDir *dir;
    TLSCertificateLoader loader;
};

// Null until SetUpTestSuite has run, so f() may be called only from there on and until
// TearDownTestSuite.
TempDir *TLSLoaderTest::dir = nullptr;

TEST_F(TLSLoaderTest, EncryptedRSAKeyWithTheRightPassword)
{
    // Checks the premise: if openssl had written another format, the test would not reach the
    // decryption of "DEK-Info" keys.
    ASSERT_NE(qorv::test::read_file(f("rsa_enc.pem")).find("DEK-Info"), std::string::npos);
    std::mutex mu;
    std::vector<std::string> plain;
    // The observer holds references to mu and plain, which are locals. It is therefore removed
    // right after the load, before the first ASSERT that could leave the function. The lock allows
    // for messages logged by other threads.
    int id = log::AddObserver([&](int level, const std::string &m) {
        std::lock_guard<std::mutex> g(mu);
        if (level < 0) plain.push_back(m);
    });
    TLSCertificate cert;
    Error err = loader.LoadFromPemFile(f("rsa_cert.pem"), f("rsa_enc.pem"), "s3cret", cert);
    log::RemoveObserver(id);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_FALSE(cert.empty());
    EXPECT_EQ(EVP_PKEY_get_base_id(cert.privateKey.get()), EVP_PKEY_RSA);
    // Exactly one message with a negative level is expected, the one for the successful
    // decryption, and it must not contain the pass phrase.
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], "LoadFromPemFile x509.DecryptPEMBlock success");
    for (auto &l : plain) EXPECT_EQ(l.find("s3cret"), std::string::npos);
}

TEST_F(TLSLoaderTest, FailuresTable)
{
    // want is a part of the error text; for missing files it is just the file name. The row with
    // ec.pem as certificate has valid PEM data but no certificate block in it.
    struct Case {
        std::string cert, key, password, want;
    } cases[] = {
        {"rsa_cert.pem", "rsa_enc.pem", "wrong", "decryption password incorrect"},
        {"rsa_cert.pem", "ec.pem", "", "tls: private key does not match public key"},
        {"rsa_cert.pem", "ed.der", "", "no PEM data is found in key file"},
        {"missing.pem", "ec.pem", "", "missing.pem"},
        {"ec_cert.pem", "missing.pem", "", "missing.pem"},
        {"ec.pem", "ec.pem", "", "tls: failed to find any PEM data in certificate input"},
    };
    for (const auto &c : cases) {
        // A new object for each row, so empty() below shows that a failed load left nothing
        // behind, not even a certificate that had parsed before its key failed.
        TLSCertificate cert;
        Error err = loader.LoadFromPemFile(f(c.cert), f(c.key), c.password, cert);
        // A wrong pass phrase may, rarely, leave valid padding; the key then
        // fails to parse instead.
        bool found = err.text().find(c.want) != std::string::npos ||
                     (c.password == "wrong" && err.text() == "tls: failed to parse private key");
        EXPECT_TRUE(found) << c.cert << " " << c.key << " -> " << err.text();
        EXPECT_TRUE(cert.empty());
        EXPECT_EQ(err.text().find("s3cret"), std::string::npos);
    }
}

TEST_F(TLSLoaderTest, PlainPKCS8AndEncryptedSEC1ECKeys)
{
    TLSCertificate cert;
    Error err = loader.LoadFromPemFile(f("ec_cert.pem"), f("ec.pem"), "", cert);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(EVP_PKEY_get_base_id(cert.privateKey.get()), EVP_PKEY_EC);

    // "EC PRIVATE KEY" is the SEC 1 label; a PKCS#8 file would say "PRIVATE KEY" or "ENCRYPTED
    // PRIVATE KEY" without the EC.
    ASSERT_NE(qorv::test::read_file(f("ec_enc.pem")).find("EC PRIVATE KEY"), std::string::npos);
    // Loads into the object that still holds the first result, so a filled certificate can be
    // loaded again.
    err = loader.LoadFromPemFile(f("ec_cert.pem"), f("ec_enc.pem"), "ecpass", cert);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(EVP_PKEY_get_base_id(cert.privateKey.get()), EVP_PKEY_EC);
}

TEST_F(TLSLoaderTest, ParsePrivateKeyForms)
{
    struct Case {
        std::string file;
        int type;  // 0: must fail
        std::string want;
    } cases[] = {
        {"rsa1.der", EVP_PKEY_RSA, ""},
        {"ed.der", EVP_PKEY_ED25519, ""},
        {"x.der", 0, "tls: found unknown private key type in PKCS#8 wrapping"},
        {"rsa_cert.pem", 0, "tls: failed to parse private key"},
    };
    for (const auto &c : cases) {
        // Starts null for each row, so a refused key must leave it null.
        std::shared_ptr<EVP_PKEY> key;
        Error err = loader.parsePrivateKey(qorv::test::read_file(f(c.file)), key);
        if (c.type == 0) {
            EXPECT_EQ(err.text(), c.want) << c.file;
            EXPECT_FALSE(key);
        } else {
            ASSERT_TRUE(err.ok()) << c.file << " " << err.text();
            EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.type) << c.file;
        }
    }
}

}  // namespace
