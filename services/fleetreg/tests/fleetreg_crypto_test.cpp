// Passwords at rest under work keys and master keys that the real key agent
// hands out.
#include <gtest/gtest.h>

#include "config/keld_agent_client.h"
#include "fleetreg/core/content_crypto.h"
#include "tests/support/keld_agent_process.h"
#include "utils/encoding.h"

namespace {

using namespace fleetreg::crypto;
using qorv::test::KeldAgentProcess;

class FleetregCrypto : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        agent = new KeldAgentProcess();
        ASSERT_EQ(agent->set_master_key("mk-2024", "0123456789abcdef0123456789abcdef"), 0);
        ASSERT_EQ(agent->start(), 0);
        svc::config::GetKeldAgentClient().SetSocketFileName(agent->socket_path());
        ASSERT_TRUE(svc::config::loadMasterKeyListFromAgentOnce("config", true).ok());
    }
    static void TearDownTestSuite()
    {
        svc::config::StopMasterKeyReload();
        delete agent;
        agent = nullptr;
    }
    static KeldAgentProcess *agent;
};
KeldAgentProcess *FleetregCrypto::agent = nullptr;

TEST_F(FleetregCrypto, SealedPasswordOpensAgainAndIsNeverStoredInClear)
{
    ASSERT_EQ(svc::config::GetMasterKeyList().second, "mk-2024");
    for (const std::string &plain : {std::string("12345678"), std::string(""), std::string(200, 'x'),
                                    std::string("p\xc3\xa4ss' OR 1=1 --")}) {
        SealedSecret s;
        ASSERT_TRUE(Seal(plain, s).ok());
        EXPECT_EQ(s.MasterKeyId, "mk-2024");
        EXPECT_EQ(s.Iv.size(), 16u);
        EXPECT_EQ(s.WorkKeyIv.size(), 16u);
        if (!plain.empty()) {
            EXPECT_EQ(s.Cipher.find(plain), std::string::npos);
        }
        std::string opened;
        ASSERT_TRUE(DecryptContent(s, opened));
        EXPECT_EQ(opened, plain);
        // The same password twice gives different stored texts.
        SealedSecret again;
        ASSERT_TRUE(Seal(plain, again).ok());
        EXPECT_NE(again.Cipher, s.Cipher);
        EXPECT_NE(again.WorkKey, s.WorkKey);
    }
}

TEST_F(FleetregCrypto, EmptyTextIsOneBlock)
{
    std::string cipher, iv, workKey;
    EncryptContent("", cipher, iv, workKey);
    EXPECT_EQ(cipher.size(), 24u);
    EXPECT_EQ(iv.size(), 16u);
    EXPECT_EQ(workKey.size(), 32u);
    for (char c : workKey + iv) EXPECT_TRUE(std::isalnum((unsigned char)c)) << c;
}

TEST_F(FleetregCrypto, RowsThatCannotBeOpenedAreRefusedNotEmpty)
{
    SealedSecret good;
    ASSERT_TRUE(Seal("secret", good).ok());
    struct Case {
        const char *name;
        std::function<void(SealedSecret &)> spoil;
    } cases[] = {
        {"master key unknown to the agent", [](SealedSecret &s) { s.MasterKeyId = "mk-gone"; }},
        {"master key id empty", [](SealedSecret &s) { s.MasterKeyId.clear(); }},
        {"cipher empty", [](SealedSecret &s) { s.Cipher.clear(); }},
        {"iv of 15 characters", [](SealedSecret &s) { s.Iv.pop_back(); }},
        {"work-key iv empty", [](SealedSecret &s) { s.WorkKeyIv.clear(); }},
        {"cipher not Base64", [](SealedSecret &s) { s.Cipher = "!!!!"; }},
        {"cipher of 20 bytes", [](SealedSecret &s) { s.Cipher = svc::utils::Base64StdEncode(std::string(20, 'a')); }},
        {"work key truncated", [](SealedSecret &s) { s.WorkKey = s.WorkKey.substr(0, 8); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        SealedSecret s = good;
        c.spoil(s);
        std::string out = "untouched";
        EXPECT_FALSE(DecryptContent(s, out));
        EXPECT_EQ(out, "");
    }
}

TEST_F(FleetregCrypto, AesRejectsBadKeysAndData)
{
    std::string out;
    EXPECT_TRUE(encryptAES("x", std::string(15, 'k'), std::string(16, 'i'), out).failed());
    EXPECT_TRUE(decryptAES(std::string(16, 'x'), std::string(33, 'k'), std::string(16, 'i'), out).failed());
    EXPECT_TRUE(decryptAES(std::string(17, 'x'), std::string(32, 'k'), std::string(16, 'i'), out).failed());
    EXPECT_TRUE(decryptAES("", std::string(32, 'k'), std::string(16, 'i'), out).failed());
    ASSERT_TRUE(encryptAES("sixteen bytes!!!", std::string(24, 'k'), std::string(16, 'i'), out).ok());
    EXPECT_EQ(out.size(), 32u);  // a whole block of padding
    std::string back;
    ASSERT_TRUE(decryptAES(out, std::string(24, 'k'), std::string(16, 'i'), back).ok());
    EXPECT_EQ(back, "sixteen bytes!!!");
}

}  // namespace
