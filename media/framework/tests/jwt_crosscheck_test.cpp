// Our JWTs against an implementation we did not write (PyJWT from Debian's
// python3-jwt): signed by us and read by it, signed by it and read by us.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/jwt_helper.h"
#include "tests/support/test_env.h"
#include "tests/token_test_util.h"

using qorv::test::read_file;
using qorv::test::run_command;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// The comma expression changes the zone while globals are initialised, before any test body runs,
// and then yields true for SetUp to assert.
const bool kZoneSet = (token_test::use_shanghai_time(), true);
const std::string kSecret = "cross-check-secret-of-some-length-0123";

// Debian's interpreter, where python3-jwt installs the module.
std::string python_with_jwt()
{
    // The absolute path goes first because a python3 found earlier on PATH may belong to another
    // installation without the module. An empty result means that neither can import jwt, and
    // SetUp then skips the test.
    for (const char *py : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(py) + " -c 'import jwt' >/dev/null 2>&1";
        if (run_command(cmd) == 0)
            return py;
    }
    return "";
}

// The two sides meet only through files in one temporary folder: key, token, script.py, out and
// err. A second python() call in a test would overwrite the last three.
class JwtCrossCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kZoneSet);
        m_python = python_with_jwt();
        if (m_python.empty())
            GTEST_SKIP() << "python3-jwt (PyJWT) is not installed; scripts/install-deps.sh installs it";
        ASSERT_FALSE(m_dir.path().empty());
        // No newline is added, because the scripts take the whole file content as the key without
        // stripping it.
        ASSERT_TRUE(write_file(m_dir.file("key"), kSecret));
    }

    // Runs a script with the folder as its argument; its standard output.
    std::string python(const std::string &script)
    {
        write_file(m_dir.file("script.py"), script);
        std::string cmd = m_python + " " + m_dir.file("script.py") + " " + m_dir.path() + " > " +
                          m_dir.file("out") + " 2> " + m_dir.file("err");
        int rc = run_command(cmd);
        EXPECT_EQ(rc, 0) << read_file(m_dir.file("err"));
        return read_file(m_dir.file("out"));
    }

    std::string m_python;
    TempDir m_dir{"jwtcross"};
};

}  // namespace

TEST_F(JwtCrossCheck, PyJwtReadsOurTokens)
{
    long long exp = token_test::unix_now() + 120;
    std::string grants = "{\"expire_time\":" + std::to_string(exp) + ",\"device_id\":\"dev\",\"qorvIss\":\"playhub\"}";
    char *token = generate_jwt_token(0, grants.c_str(), kSecret.data(), (int)kSecret.size());
    ASSERT_NE(token, nullptr);
    ASSERT_TRUE(write_file(m_dir.file("token"), token));
    jwt_token_free(token);
    // The second decode adds one letter to the key and has to raise InvalidSignatureError;
    // otherwise the accepted-wrong-key line breaks the comparison below.
    std::string out = python(
        "import sys, jwt\n"
        "d = sys.argv[1]\n"
        "key = open(d + '/key').read()\n"
        "tok = open(d + '/token').read()\n"
        "c = jwt.decode(tok, key, algorithms=['HS256'])\n"
        "print(jwt.get_unverified_header(tok)['alg'], c['expire_time'], c['device_id'], c['qorvIss'])\n"
        "try:\n"
        "    jwt.decode(tok, key + 'x', algorithms=['HS256'])\n"
        "    print('accepted-wrong-key')\n"
        "except jwt.InvalidSignatureError:\n"
        "    print('refused-wrong-key')\n");
    EXPECT_EQ(out, "HS256 " + std::to_string(exp) + " dev playhub\nrefused-wrong-key\n");
}

TEST_F(JwtCrossCheck, WeReadPyJwtTokensAndRefuseItsUnsignedOnes)
{
    long long now = token_test::unix_now();
    // The value of now is written into the script, so both sides reckon from the same second: 120
    // seconds ahead leaves room for a slow run, 60 seconds back has already expired.
    std::string out = python(
        "import sys, jwt\n"
        "d = sys.argv[1]\n"
        "key = open(d + '/key').read()\n"
        "now = " + std::to_string(now) + "\n"
        "for alg in ['HS256', 'HS384', 'HS512']:\n"
        "    print(jwt.encode({'expire_time': now + 120, 'device_id': 'dev'}, key, algorithm=alg))\n"
        "print(jwt.encode({'expire_time': now - 60}, key, algorithm='HS256'))\n"
        "print(jwt.encode({'expire_time': now + 120}, None, algorithm='none'))\n"
        "print(jwt.encode({'expire_time': now + 120}, key + 'x', algorithm='HS256'))\n");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 6u) << out;
    // Rows are matched to the script's output by position alone, so a token added to the script
    // needs its row at the same place. The expired token has a good signature and the other-key
    // token a good expiry, so each of those two is refused for one reason.
    struct Case {
        const char *name;
        bool ok;
    } cases[] = {{"HS256", true}, {"HS384", true}, {"HS512", true},
                 {"expired", false}, {"alg none", false}, {"other key", false}};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(verify_token_by_passwd(0, kSecret, lines[i].data(), (int)lines[i].size()), cases[i].ok)
            << cases[i].name << ": " << lines[i];
}
