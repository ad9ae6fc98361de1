// KeldTools end to end: the program is run with its flags and standard
// input, and its fields are checked against the key agent's field form with
// the test key agent (which opens and makes fields under a root key derived
// here, independently, from the same four inputs).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_key_agent.h"
#include "tests/support/test_env.h"

namespace {

// What one run left behind. status is the tool's exit code, or -1 when the child did not exit by
// itself, so a crash cannot pass for an expected 0, 1 or 2.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs KeldTools with `args`, feeding `input` on standard input.
Result RunTool(const std::vector<std::string> &args, const std::string &input = "")
{
    // Index 0 is the read end and index 1 the write end. Close-on-exec drops the child's spare
    // copies at execv; otherwise the tool would hold the write end of its own standard input and
    // never see it end.
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv_s = {KELDTOOLS_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // execv wants a null-terminated array of char pointers. They point into argv_s, which must not
    // change from here on.
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 0, 1 and 2 survive
        // execv while the originals go.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails. 127 is none of the tool's own codes, and _exit skips the
        // exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // The parent must give up the child's ends: a read from out[0] or err[0] reports the end only
    // after every write end is closed.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    size_t written = 0;
    Result r;
    bool inOpen = true;
    // With nothing to feed, closing at once lets a tool that reads standard input see its end
    // immediately.
    if (input.empty()) {
        close(in[1]);
        inOpen = false;
    }
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // Both outputs and the input are served from one poll, so neither process can block for
        // good on a full pipe while the other waits. A descriptor of -1 is skipped by poll, which
        // takes the input out of the set once it is closed.
        pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inOpen ? in[1] : -1, POLLOUT, 0}};
        if (poll(p, 3, 10000) <= 0) break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            // POLLHUP has to count too: a pipe closed with no data left reports only that, and the
            // read returning 0 is what marks the stream as ended.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
        // The input end is closed as soon as the last byte is written, because the tool reads a
        // secret up to the end of its input, not up to a line end.
        if (inOpen && (p[2].revents & (POLLOUT | POLLERR))) {
            ssize_t n = write(in[1], input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            if (n <= 0 || written == input.size()) {
                close(in[1]);
                inOpen = false;
            }
        }
    }
    if (inOpen) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    // Collects the exit status and leaves no zombie. A child killed by a signal yields -1.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The three components and the salt are 128 bytes each (100 + 28, 64 + 64, 128, 50 + 78), the
// length RootKey reads and the tool insists on.
const std::string kC1 = std::string(100, 'c') + std::string(28, '1');
const std::string kSalt = std::string(64, 'S') + std::string(64, 's');
const std::string kC2 = std::string(128, 'B');
const std::string kC3 = std::string(50, 'x') + std::string(78, '3');

// The root key as the deployment defines it: PBKDF2-HMAC-SHA-256 over the
// XOR of the three components, 10000 rounds, 32 bytes.
std::string RootKey(const std::string &c1, const std::string &c2, const std::string &c3, const std::string &salt)
{
    // Combines the components byte by byte. With the constants above, position 0 is 'c' ^ 'B' ^
    // 'x' = 0x63 ^ 0x42 ^ 0x78 = 0x59. The lengths are fixed, so each argument must hold at least
    // 128 bytes.
    unsigned char p[128];
    for (int i = 0; i < 128; ++i) p[i] = static_cast<unsigned char>(c1[i] ^ c2[i] ^ c3[i]);
    unsigned char key[32];
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(p), 128, reinterpret_cast<const unsigned char *>(salt.data()),
                                128, 10000, EVP_sha256(), 32, key),
              1);
    return std::string(reinterpret_cast<char *>(key), 32);
}

// Standard base64 with '+' and '/' swapped for '-' and '_'; the '=' padding stays.
std::string B64URL(const std::string &bytes)
{
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends. A
    // 32-byte digest needs 11 * 4 + 1 = 45, and the resize to the returned 44 drops the NUL.
    std::string out(((bytes.size() + 2) / 3) * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), reinterpret_cast<const unsigned char *>(bytes.data()),
                            int(bytes.size()));
    out.resize(size_t(n));
    for (char &c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

// Keeps empty parts, so n separators give n + 1 parts: "a.b." becomes "a", "b" and "", and an
// empty text gives one empty part.
std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// One decryption request to the test key agent, as a service sends it.
std::string AgentOpens(const qorv::test::FakeKeyAgent &agent, const std::string &field)
{
    // Each call opens its own connection. The zeroed address and the copy limit of one byte less
    // than the array keep the path NUL-terminated.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, agent.socket_path().c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // The extra brace level makes "fields" an array holding one object, which is why the reply is
    // read at index 0.
    nlohmann::json req = {{"method", "/v1/keld_agent/decpryt_configuration_fields"},
                          {"id", "1"},
                          {"params", {{"fields", {{{"key", "mysql.password"}, {"value", field}}}}}}};
    // dump() without indentation puts no raw line end in its output, so the one added here is the
    // only one and closes the request.
    const std::string line = req.dump() + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
    std::string reply;
    char buf[4096];
    for (;;) {
        // Reads until the agent closes the connection or stays silent for five seconds; whatever
        // has arrived by then is parsed.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        reply.append(buf, size_t(n));
    }
    close(fd);
    // Parsing without exceptions turns a broken reply into a discarded value. The text returned
    // instead carries the raw reply, so a failed comparison in the caller shows what the agent
    // said.
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.contains("result")) return "<no result: " + reply + ">";
    return j["result"]["fields"][0]["value"].get<std::string>();
}

// GoogleTest builds a new fixture for every test, so each has its own directory and components
// file and may change the file's mode without touching another test.
class KeldToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        components = dir.file("components");
        // Component 2 stands on the first line and component 3 on the second. Mode 0600 is set
        // explicitly, whatever the umask, since the tool refuses a file open to others.
        ASSERT_TRUE(qorv::test::write_file(components, kC2 + "\n" + kC3 + "\n"));
        ASSERT_EQ(chmod(components.c_str(), 0600), 0);
    }
    // Puts the flags shared by the config runs first and the test's own after them. The parser
    // lets a later flag overwrite an earlier one, so a repeated flag in `more` would win.
    std::vector<std::string> Config(std::vector<std::string> more) const
    {
        std::vector<std::string> a = {"-role", "config", "-root_key.components_file", components,
                                      "-root_key.component1", kC1, "-root_key.salt", kSalt};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    qorv::test::TempDir dir{"keldtools"};
    // Path of the components file, empty until SetUp has run.
    std::string components;
};

// "-h" counts only as the first argument and is answered before any parsing, so "junk" behind it
// does no harm. "-version" goes through the parser and then takes precedence over the role.
TEST_F(KeldToolsTest, Version)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-h"}, {"-h", "-role", "rand", "junk"}, {"-version"},
                                                                   {"--version"}, {"-version=true", "-role", "rand"}}) {
        Result r = RunTool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1.0.0.20200605\n");
        EXPECT_EQ(r.err, "");
    }
}

// Checks length, alphabet and variation of the random role.
TEST_F(KeldToolsTest, RandomStrings)
{
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        Result r = RunTool({"-role", "rand"});
        ASSERT_EQ(r.status, 0);
        // The default length of 24 plus the line end.
        ASSERT_EQ(r.out.size(), 25u);
        EXPECT_EQ(r.out.back(), '\n');
        const std::string text = r.out.substr(0, 24);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos);
        seen.insert(text);
    }
    // Three equal-length draws from 62^24 possible strings do not collide in practice, so a repeat
    // means the generator is stuck.
    EXPECT_EQ(seen.size(), 3u);

    // Length 0 is valid: the sampling loop never runs and only the line end is printed.
    Result r = RunTool({"-role", "rand", "-length", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
    r = RunTool({"--role=rand", "--length=5000"});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 5001u);
    // Every letter and digit turns up in a long string.
    std::set<char> chars(r.out.begin(), r.out.end() - 1);
    // 26 + 26 + 10 characters, the line end having been left out of the set. A given one is
    // missing from 5000 draws with a chance of (61/62)^5000, about e^-81, so this does not fail by
    // bad luck.
    EXPECT_EQ(chars.size(), 62u);

    // "-1" is taken as the value although it begins with a dash, because a flag without "="
    // consumes the next argument whatever it is. The range check then refuses it.
    r = RunTool({"-role", "rand", "-length", "-1"});
    EXPECT_NE(r.status, 0);
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("error happened: ", 0), 0u);
}

// Usage errors end with status 2, apart from status 1 for work that failed.
TEST_F(KeldToolsTest, BadUsage)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Flags are parsed before the role is looked at, so the first bad flag decides the message
    // even beside a valid role. The last case prints nothing and names no components file: the
    // tool stops for want of a text before it would load one.
    const std::vector<Case> cases = {
        {{}, "error happened: bad usage\n"},
        {{"-role", "Config"}, "error happened: bad usage\n"},
        {{"-role", ""}, "error happened: bad usage\n"},
        {{"-nosuch", "-role", "rand"}, "error happened: flag provided but not defined: -nosuch\n"},
        {{"-role", "rand", "-h"}, "error happened: flag: help requested\n"},
        {{"-role"}, "error happened: flag needs an argument: -role\n"},
        {{"-role", "rand", "-length", "abc"}, "error happened: invalid value \"abc\" for flag -length: parse error\n"},
        {{"-role", "rand", "stray"}, "error happened: unexpected argument after the flags\n"},
        {{"---role", "rand"}, "error happened: bad flag syntax\n"},
        // Nothing to encrypt or open.
        {{"-role", "config", "-root_key.component1", kC1, "-root_key.salt", kSalt}, ""},
    };
    for (const Case &c : cases) {
        Result r = RunTool(c.args);
        EXPECT_EQ(r.status, 2) << c.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Encrypts with the tool and opens the result with the agent, which holds a root key derived here
// and not by the tool.
TEST_F(KeldToolsTest, EncryptedFieldOpensInTheAgent)
{
    const std::string root = RootKey(kC1, kC2, kC3, kSalt);
    qorv::test::FakeKeyAgent agent(root);
    ASSERT_EQ(agent.start(), 0);

    // The texts cover different fits to AES's 16-byte block: 14 bytes, exactly one block, a single
    // byte, and bytes above 0x7f.
    for (const std::string &plain : {std::string("db-password-42"), std::string("exactly 16 bytes"), std::string("x"),
                                    std::string("unicode \xe5\xaf\x86\xe7\xa0\x81")}) {
        // The same text is encrypted twice to show what varies. A fresh IV changes the first two
        // parts, while the third depends on the plain text alone and must stay equal.
        Result a = RunTool(Config({"-plaintext", plain}));
        Result b = RunTool(Config({"-plaintext", plain}));
        ASSERT_EQ(a.status, 0) << a.out;
        ASSERT_EQ(b.status, 0) << b.out;
        ASSERT_EQ(a.out.back(), '\n');
        const std::string field = a.out.substr(0, a.out.size() - 1);
        const std::vector<std::string> pa = Split(field, '.');
        const std::vector<std::string> pb = Split(b.out.substr(0, b.out.size() - 1), '.');
        ASSERT_EQ(pa.size(), 3u);
        ASSERT_EQ(pb.size(), 3u);
        // A 16-byte IV takes (16 + 2) / 3 * 4 = 24 base64 characters, padding included.
        EXPECT_EQ(pa[0].size(), 24u);
        EXPECT_NE(pa[0], pb[0]);
        EXPECT_NE(pa[1], pb[1]);
        // The check text is the base64url form of the plain text's SHA-256 digest, recomputed here
        // with OpenSSL directly.
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), digest);
        EXPECT_EQ(pa[2], B64URL(std::string(reinterpret_cast<char *>(digest), sizeof(digest))));
        EXPECT_EQ(pa[2], pb[2]);
        EXPECT_EQ(AgentOpens(agent, field), plain);

        // And the tool opens its own output.
        Result back = RunTool(Config({"-ciphertext", field}));
        EXPECT_EQ(back.status, 0);
        EXPECT_EQ(back.out, plain + "\n");
    }

    // With both texts given it encrypts and ignores the cipher text.
    Result r = RunTool(Config({"-plaintext", "p", "-ciphertext", "nonsense"}));
    // Had the tool tried "nonsense", a field with one part, it would have failed with status 1.
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(AgentOpens(agent, r.out.substr(0, r.out.size() - 1)), "p");
}

// Here the fields come from the agent's code, so reading is tested apart from the tool's own
// writing.
TEST_F(KeldToolsTest, OpensFieldsTheAgentFormMakes)
{
    const std::string root = RootKey(kC1, kC2, kC3, kSalt);
    for (bool check : {true, false}) {
        const std::string field = qorv::test::FakeKeyAgent::encrypt_field_with_key(root, "from the agent side", check);
        Result r = RunTool(Config({"-ciphertext", field}));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "from the agent side\n");
    }
    // Under another component 1 the wrong key is caught: by the pad check
    // (almost always) or by the check text.
    const std::string otherRoot = RootKey(std::string(128, 'o'), kC2, kC3, kSalt);
    // Which check catches the wrong key varies from run to run, so only the beginning common to
    // both messages is compared. The plain text must not show up in the output either.
    for (const std::string text : {"secret", "another secret", "a third one"}) {
        const std::string other = qorv::test::FakeKeyAgent::encrypt_field_with_key(otherRoot, text, true);
        Result r = RunTool(Config({"-ciphertext", other}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind("error happened: decrypt failed, error: ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find(text), std::string::npos);
    }
}

// Each case damages one piece of a good field, so the message shows which step refused it; all end
// with status 1.
TEST_F(KeldToolsTest, FieldErrors)
{
    const std::string root = RootKey(kC1, kC2, kC3, kSalt);
    const std::string good = qorv::test::FakeKeyAgent::encrypt_field_with_key(root, "v", true);
    const std::vector<std::string> parts = Split(good, '.');
    struct Case {
        std::string text;
        std::string out;
    };
    // The reported offsets count within the part: '*' is byte 2 of "AA*A". "AAAA" is valid base64
    // for three bytes, too short for an IV and no whole cipher block. A trailing dot leaves an
    // empty third part, which counts as a check text that does not match.
    const std::vector<Case> cases = {
        {"onlyonepart", "error happened: invalid ciphertext\n"},
        {"AA*A." + parts[1], "error happened: base64 decoding iv failed, error: illegal base64 data at input byte 2\n"},
        {parts[0] + ".@@@@", "error happened: base64 decoding data failed, error: illegal base64 data at input byte 0\n"},
        {parts[0] + "." + parts[1] + ".", "error happened: decrypt failed, error: verification failed\n"},
        {"AAAA." + parts[1], "error happened: decrypt failed, error: invalid iv\n"},
        {parts[0] + ".AAAA", "error happened: decrypt failed, error: invalid aes crypted, len: 3\n"},
    };
    for (const Case &c : cases) {
        Result r = RunTool(Config({"-ciphertext", c.text}));
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.out, c.out);
    }
    // A fourth part is ignored.
    Result r = RunTool(Config({"-ciphertext", good + ".extra"}));
    EXPECT_EQ(r.out, "v\n");
}

TEST_F(KeldToolsTest, RootKeyInputs)
{
    // 128 characters but 129 bytes, as the last one takes two in UTF-8: the size is counted in
    // bytes.
    const std::string twoByte = std::string(127, 'a') + "\xc3\xa9";
    // Empty, one byte short and one byte long are all refused, so only exactly 128 bytes pass.
    for (const auto &c1 : {std::string(), std::string(127, 'a'), std::string(129, 'a'), twoByte}) {
        Result r = RunTool({"-role", "config", "-root_key.components_file", components, "-root_key.component1", c1,
                        "-root_key.salt", kSalt, "-plaintext", "x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "error happened: invalid size of root key componet\n");
    }
    // The salt is held to the same size and gives the same message.
    Result r = RunTool({"-role", "config", "-root_key.components_file", components, "-root_key.component1", kC1,
                    "-root_key.salt", "short", "-plaintext", "x"});
    EXPECT_EQ(r.out, "error happened: invalid size of root key componet\n");

    // The components file must exist and be closed to others.
    r = RunTool({"-role", "config", "-root_key.components_file", dir.file("missing"), "-root_key.component1", kC1,
             "-root_key.salt", kSalt, "-plaintext", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("error happened: open root key components file", 0), 0u) << r.out;
    // Only the mode changes while the contents stay valid, so the refusal must come from the
    // permission check.
    ASSERT_EQ(chmod(components.c_str(), 0644), 0);
    r = RunTool(Config({"-plaintext", "x"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("must not be open to others"), std::string::npos) << r.out;
}

// Covers the "_file" twins of the three secret flags, including "-" for standard input.
TEST_F(KeldToolsTest, SecretsFromStandardInputAndFiles)
{
    const std::string root = RootKey(kC1, kC2, kC3, kSalt);
    qorv::test::FakeKeyAgent agent(root);
    ASSERT_EQ(agent.start(), 0);
    const std::string c1File = dir.file("c1");
    const std::string saltFile = dir.file("salt");
    // One file ends with a line end and the other does not; both must yield exactly 128 bytes.
    ASSERT_TRUE(qorv::test::write_file(c1File, kC1 + "\n"));
    ASSERT_TRUE(qorv::test::write_file(saltFile, kSalt));

    // The plain text on standard input (one line end dropped), the
    // component and the salt from files: no secret on the command line.
    Result r = RunTool({"-role", "config", "-root_key.components_file", components, "-root_key.component1_file", c1File,
                    "-root_key.salt_file", saltFile, "-plaintext_file", "-"},
                   "s3cret pass\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(AgentOpens(agent, r.out.substr(0, r.out.size() - 1)), "s3cret pass");

    // The 130 bytes sent shrink to 128 because "\r\n" is dropped as one line end. Were the "\r"
    // kept, the size check would refuse the component.
    r = RunTool({"-role", "config", "-root_key.components_file", components, "-root_key.component1_file", "-",
             "-root_key.salt", kSalt, "-plaintext", "abc"},
            kC1 + "\r\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(AgentOpens(agent, r.out.substr(0, r.out.size() - 1)), "abc");

    r = RunTool(Config({"-plaintext_file", "-"}), "");
    EXPECT_EQ(r.status, 2);  // an empty standard input leaves nothing to do
    // The first "-" consumes the stream, so the second is refused before any read. No components
    // file is needed, as the run ends before loading it.
    r = RunTool({"-role", "config", "-root_key.component1_file", "-", "-root_key.salt_file", "-", "-plaintext", "x"}, kC1);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "error happened: only one value can be read from standard input\n");
    // The clash is found before the file is opened, so its contents play no part.
    r = RunTool(Config({"-plaintext", "x", "-plaintext_file", c1File}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "error happened: -plaintext and -plaintext_file are both given\n");
    // An unreadable secret file counts as a usage error with status 2, unlike a missing components
    // file, which gives 1.
    r = RunTool(Config({"-plaintext_file", dir.file("missing")}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("error happened: open ", 0), 0u);
}

// Covers a successful encryption, a field that does not open, the random role and an unknown flag.
// Errors belong on standard output, and neither root key inputs nor the plain text may be echoed.
TEST_F(KeldToolsTest, NothingGoesToStandardError)
{
    for (const auto &args : std::vector<std::vector<std::string>>{
             Config({"-plaintext", "top secret"}), Config({"-ciphertext", "a.b.c"}), {"-role", "rand"}, {"-bad"}}) {
        Result r = RunTool(args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find(kC1), std::string::npos);
        EXPECT_EQ(r.out.find(kSalt), std::string::npos);
        EXPECT_EQ(r.out.find("top secret"), std::string::npos);
    }
}

}  // namespace
