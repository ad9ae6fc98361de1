// The real KeldAgent program and its unix-socket RPC, driven by a python3
// client (not ours) and by raw socket exchanges: fields encrypted by the
// real KeldTools are opened, master keys are listed, texts are encrypted and
// decrypted under them, failures answer the error record or close the
// connection, and the socket is guarded (mode, peer, time-out, bound).
#include <gtest/gtest.h>

#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>

#include "keldagent/tests/keldagent_test_util.h"
#include "keldagent/utils/keld_cipher.h"

#ifndef KELDAGENT_BINARY
#error "KELDAGENT_BINARY must name the KeldAgent program"
#endif

using keldtest::Proc;
using keldtest::RootKeyMaterial;
using nlohmann::json;
using qorv::test::read_file;
using qorv::test::TempDir;
using qorv::test::write_file;

namespace {

// What a test may vary in the agent's configuration file. The defaults give an offline agent with
// one master key and a log that includes the INFO lines.
struct AgentOptions {
    std::string startupMode = "offline";
    std::string configurationCenter = "remote";
    int logLevel = 0;
    // Put into the YAML as it stands, so each line needs the two-blank indent of rpc_service and
    // its own line end.
    std::string extraRPC;  // more keys of rpc_service
    bool withMasterKey = true;
};

class KeldAgentRPC : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys.write(dir);
        socketPath = dir.file("agent.sock");
        // Each test gets a new random master key. Only its encrypted form goes into the
        // configuration; the plain form stays here to be compared with what the agent lists and
        // encrypts.
        masterKeyPlain = keldtest::RandomComponent(32);
        masterKeyField = keldtest::ToolEncrypt(keys, masterKeyPlain);
        ASSERT_FALSE(masterKeyField.empty());
        script = dir.file("client.py");
        ASSERT_TRUE(write_file(script, keldtest::kPythonClient));
    }

    // The blanks at the line starts are part of the YAML: they decide which section a key belongs
    // to.
    std::string configText(const AgentOptions &o)
    {
        std::string y;
        y += "log:\n  level: " + std::to_string(o.logLevel) + "\n  path: " + dir.file("logs") + "\n";
        y += "rpc_service:\n  sock: " + socketPath + "\n" + o.extraRPC;
        y += "startup_mode: " + o.startupMode + "\n";
        y += "configuration_center: " + o.configurationCenter + "\n";
        y += "root_key:\n  component1: " + keys.component1 + "\n  salt: " + keys.salt +
             "\n  components_file: " + keys.componentsFile + "\n";
        if (o.withMasterKey)
            y += "master_key:\n  master_key_id: mk1\n  master_key_value: \"" + masterKeyField + "\"\n";
        return y;
    }

    // The path is the same on each call, so a second call replaces the file of an agent that is
    // already running. The log level test depends on that.
    std::string writeConfig(const AgentOptions &o)
    {
        std::string path = dir.file("agent.yaml");
        EXPECT_TRUE(write_file(path, configText(o)));
        return path;
    }

    // Returns once the socket answers, so a test can connect straight away. The check is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<Proc> startAgent(const AgentOptions &o = AgentOptions())
    {
        auto p = std::make_unique<Proc>(std::vector<std::string>{KELDAGENT_BINARY, "-c", writeConfig(o)}, dir.path());
        EXPECT_TRUE(keldtest::WaitForSocket(socketPath, 20000)) << p->out();
        return p;
    }

    // The python client's whole output for one request line.
    std::string python(const std::string &line)
    {
        // Starts as a failure value, so a status that was never filled in does not pass for
        // success.
        int status = -1;
        std::string out = keldtest::RunCapture({"python3", script, socketPath, line}, &status);
        EXPECT_EQ(status, 0) << line;
        return out;
    }
    // For requests that should be answered. An answer that is not JSON is recorded as a failure
    // and null is returned, so the parser's exception does not end the test.
    json pythonJSON(const json &request)
    {
        std::string out = python(request.dump());
        try {
            return json::parse(out);
        } catch (const std::exception &) {
            ADD_FAILURE() << "not JSON: " << out;
            return json();
        }
    }

    // Without ns the request has no namespace member at all, and the agent then uses its default
    // one. The id is the constant that expectErrorRecord looks for in the reply.
    static json fieldsRequest(const std::string &method, const std::vector<std::pair<std::string, std::string>> &fields,
                              const char *ns = nullptr)
    {
        json r;
        r["method"] = method;
        r["id"] = "1717000000000000001";
        if (ns != nullptr) r["namespace"] = ns;
        // An explicit array, so that no fields at all are sent as [] and not as null.
        json list = json::array();
        for (const auto &f : fields) list.push_back({{"key", f.first}, {"value", f.second}});
        r["params"]["fields"] = list;
        return r;
    }

    // Reads the file again at each call, so a test can poll it for lines that the agent has yet to
    // write.
    std::string logText() { return read_file(dir.file("logs") + "/KeldAgent.log"); }

    TempDir dir{"keldagent-rpc"};
    RootKeyMaterial keys;
    std::string socketPath;
    std::string masterKeyPlain;
    std::string masterKeyField;
    std::string script;
};

// These names must match the wire letter for letter, odd spelling included. The agent closes the
// connection without a reply when it does not know a method.
const char *kDecryptFields = "/v1/keld_agent/decpryt_configuration_fields";
const char *kDecryptFieldsOffline = "/v1/keld_agent/decpryt_configuration_fields_by_offline";
const char *kMasterKeys = "/v1/keld_agent/get_master_key_list";
const char *kEncrypt = "/v1/keld_agent/encrypt";
const char *kDecrypt = "/v1/keld_agent/decrypt";

// The ASSERTs here leave only this helper; the calling test goes on with its next case.
void expectErrorRecord(const json &reply, const std::string &method)
{
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.value("method", ""), method);
    EXPECT_EQ(reply.value("id", ""), "1717000000000000001");
    EXPECT_FALSE(reply.contains("result")) << reply;
    ASSERT_TRUE(reply.contains("error")) << reply;
    // The whole object is compared, so any further member, such as the reason of the failure,
    // would fail the test.
    EXPECT_EQ(reply["error"], json({{"code", 1001}, {"message", "request failed"}}));
}

// AES-CBC with PKCS#7 padding, straight from OpenSSL: an independent opening
// of the master-key field form.
std::string opensslDecrypt(const std::string &key, const std::string &iv, const std::string &cipher)
{
    // The key length picks the cipher: 32 bytes give AES-256, 24 give AES-192 and any other length
    // AES-128.
    const EVP_CIPHER *c = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_128_cbc();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // OpenSSL may write up to a block more than it was given, so the buffer has 32 bytes to spare.
    std::string out(cipher.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    // The chain stops at the first step that fails. The final step checks the padding, so a wrong
    // key usually shows up there.
    bool ok = EVP_DecryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                 reinterpret_cast<const unsigned char *>(iv.data())) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n1,
                                reinterpret_cast<const unsigned char *>(cipher.data()), (int)cipher.size()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[n1]), &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "<decrypt failed>";
    // Cuts the buffer to the bytes really written. "first text" has 10 bytes in one 16-byte block:
    // the update holds that block back, so n1 is 0, and the final step removes 6 bytes of padding,
    // so n2 is 10.
    out.resize((size_t)(n1 + n2));
    return out;
}

}  // namespace

TEST_F(KeldAgentRPC, PythonClientOpensFieldsMadeByKeldTools)
{
    auto agent = startAgent();
    const std::string a = keldtest::ToolEncrypt(keys, "redis-password-1");
    const std::string b = keldtest::ToolEncrypt(keys, "jwt secret with blanks & symbols <>");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // Without its check part a field still opens.
    const std::string a2 = a.substr(0, a.rfind('.'));
    // Both methods have to open the same fields, because both work from the one root key of this
    // agent.
    for (const char *method : {kDecryptFields, kDecryptFieldsOffline}) {
        SCOPED_TRACE(method);
        json reply = pythonJSON(fieldsRequest(method, {{"redis.password", a}, {"jwt.secret", b}, {"two", a2}}));
        EXPECT_EQ(reply.value("method", ""), method);
        EXPECT_EQ(reply.value("id", ""), "1717000000000000001");
        EXPECT_FALSE(reply.contains("error"));
        json expected = json::array({{{"key", "redis.password"}, {"value", "redis-password-1"}},
                                     {{"key", "jwt.secret"}, {"value", "jwt secret with blanks & symbols <>"}},
                                     {{"key", "two"}, {"value", "redis-password-1"}}});
        // Compared as an array, so the fields must also come back in the order of the request.
        EXPECT_EQ(reply["result"]["fields"], expected) << reply;
    }
    // The reply is the JSON object alone: no line end after it.
    std::string raw = python(fieldsRequest(kDecryptFields, {{"k", a}}).dump());
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.back(), '}');

    // No secret reached the log.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(10000), 0);
    const std::string log = logText();
    // Shows that the log was written at all; on an empty file the searches for secrets below would
    // prove nothing.
    EXPECT_NE(log.find("startListening"), std::string::npos);
    for (const std::string &secret : {std::string("redis-password-1"), std::string("jwt secret with blanks"),
                                      keys.component1, keys.salt, keys.component2, masterKeyPlain}) {
        EXPECT_EQ(log.find(secret), std::string::npos);
        EXPECT_EQ(agent->out().find(secret), std::string::npos);
    }
}

TEST_F(KeldAgentRPC, MasterKeysAreListedAndEncryptAndDecryptUseThem)
{
    auto agent = startAgent();
    json req = {{"method", kMasterKeys}, {"id", "1717000000000000001"}, {"params", {{"namespace", "config"}}}};
    json reply = pythonJSON(req);
    // The key from the file is listed with its plain value, marked as the latest and with
    // effective time 0.
    json list = json::array({{{"mk_id", "mk1"}, {"mk_data", masterKeyPlain}, {"latest", true}, {"effective_time", 0}}});
    EXPECT_EQ(reply["result"]["master_key_llst"], list) << reply;
    // The member order of an entry is fixed.
    std::string raw = python(req.dump());
    EXPECT_LT(raw.find("\"mk_id\""), raw.find("\"mk_data\""));
    EXPECT_LT(raw.find("\"mk_data\""), raw.find("\"latest\""));
    EXPECT_LT(raw.find("\"latest\""), raw.find("\"effective_time\""));

    // The first and third texts are equal on purpose, to show that they encrypt differently, and
    // the second is empty.
    reply = pythonJSON(fieldsRequest(kEncrypt, {{"a", "first text"}, {"b", ""}, {"c", "first text"}}, "config"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    const json &fields = reply["result"]["fields"];
    ASSERT_EQ(fields.size(), 3u);
    std::vector<std::string> texts;
    for (const json &f : fields) texts.push_back(f.value("value", ""));
    EXPECT_EQ(fields[0].value("key", ""), "a");
    EXPECT_NE(texts[0], texts[2]);  // a fresh IV each time
    for (const std::string &t : texts) {
        // mk1 "." 32 lower-case hex digits "." standard base64
        ASSERT_EQ(t.rfind("mk1.", 0), 0u) << t;
        // "mk1." takes positions 0 to 3, the IV 4 to 35 and the second dot 36, so the cipher text
        // starts at 37.
        std::string iv_hex = t.substr(4, 32);
        ASSERT_EQ(t[36], '.') << t;
        for (char c : iv_hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
    }
    // Opened independently of the agent: AES-CBC under the master key.
    std::string iv, cipher;
    ASSERT_TRUE(keld::utils::HexDecode(texts[0].substr(4, 32), iv).ok());
    ASSERT_TRUE(keld::utils::Base64StdDecode(texts[0].substr(37), cipher).ok());
    EXPECT_EQ(opensslDecrypt(masterKeyPlain, iv, cipher), "first text");

    // "b" is the encryption of an empty text, "e" is an empty value that was never encrypted, and
    // the field added below has no value at all. All three come back as empty texts, not as
    // errors.
    json dec = fieldsRequest(kDecrypt, {{"a", texts[0]}, {"b", texts[1]}, {"e", ""}}, "config");
    dec["params"]["fields"].push_back({{"key", "no value"}});
    reply = pythonJSON(dec);
    json expected = json::array({{{"key", "a"}, {"value", "first text"}},
                                 {{"key", "b"}, {"value", ""}},
                                 {{"key", "e"}, {"value", ""}},
                                 {{"key", "no value"}, {"value", ""}}});
    EXPECT_EQ(reply["result"]["fields"], expected) << reply;
}

TEST_F(KeldAgentRPC, ANamespaceWithoutMasterKeys)
{
    AgentOptions o;
    o.withMasterKey = false;
    auto agent = startAgent(o);
    json reply =
        pythonJSON({{"method", kMasterKeys}, {"id", "1717000000000000001"}, {"params", {{"namespace", "config"}}}});
    // Having no master keys is no error for the listing: it answers an empty array. Only
    // encrypting, which needs a key, fails.
    EXPECT_EQ(reply, json({{"method", kMasterKeys}, {"id", "1717000000000000001"},
                           {"result", {{"master_key_llst", json::array()}}}}));
    expectErrorRecord(pythonJSON(fieldsRequest(kEncrypt, {{"a", "x"}}, "config")), kEncrypt);
}

TEST_F(KeldAgentRPC, FailuresAnswerTheErrorRecord)
{
    auto agent = startAgent();
    const std::string good = keldtest::ToolEncrypt(keys, "value");
    std::string badCheck = good;
    // Changes one character of the check part, and surely to another one: 'A' becomes 'B', and
    // anything else becomes 'A'.
    badCheck.back() = badCheck.back() == 'A' ? 'B' : 'A';
    // The + 1 keeps the last dot, giving "iv.cipher." with an empty check. That is refused, while
    // the same field without the dot opens.
    const std::string emptyCheck = good.substr(0, good.rfind('.') + 1);
    // Only component 1 differs; the salt is the site's own.
    const std::string otherRoot = keldtest::ToolEncryptWith(keys, keldtest::RandomComponent(), keys.salt, "value");
    json noParams = {{"method", kDecryptFields}, {"id", "1717000000000000001"}};
    json nullField = fieldsRequest(kDecryptFields, {{"k", good}});
    // A null entry behind a good field, to show that one bad entry fails the whole request.
    nullField["params"]["fields"].push_back(nullptr);
    struct Case {
        const char *what;
        json request;
    };
    // The first case pairs a good field with a bad one: the answer is the bare error record, with
    // no part of the good result. The two encrypt cases differ in that one names no namespace and
    // the other an unknown one.
    const Case cases[] = {
        {"bad check value", fieldsRequest(kDecryptFields, {{"k", good}, {"bad", badCheck}})},
        {"empty check part", fieldsRequest(kDecryptFields, {{"k", emptyCheck}})},
        {"another root key", fieldsRequest(kDecryptFields, {{"k", otherRoot}})},
        {"one part", fieldsRequest(kDecryptFields, {{"k", "abc"}})},
        {"not base64url", fieldsRequest(kDecryptFields, {{"k", "a*b.c*d"}})},
        {"empty field list", fieldsRequest(kDecryptFields, {})},
        {"no params", noParams},
        {"a null field", nullField},
        {"unknown namespace", {{"method", kMasterKeys}, {"id", "1717000000000000001"}, {"params", {{"namespace", "nope"}}}}},
        {"empty namespace", {{"method", kMasterKeys}, {"id", "1717000000000000001"}, {"params", json::object()}}},
        {"master keys without params", {{"method", kMasterKeys}, {"id", "1717000000000000001"}}},
        {"encrypt in the default namespace (not loaded)", fieldsRequest(kEncrypt, {{"a", "x"}})},
        {"encrypt in an unknown namespace", fieldsRequest(kEncrypt, {{"a", "x"}}, "nope")},
        {"decrypt a text of two parts", fieldsRequest(kDecrypt, {{"a", "mk1.abc"}}, "config")},
        {"decrypt under an unknown master key", fieldsRequest(kDecrypt, {{"a", "mk9.0123456789abcdef.AAAA"}}, "config")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectErrorRecord(pythonJSON(c.request), c.request.value("method", ""));
    }
    // The agent still serves.
    json ok = pythonJSON(fieldsRequest(kDecryptFields, {{"k", good}}));
    EXPECT_EQ(ok["result"]["fields"][0]["value"], "value");
}

// Besides broken JSON, the lines include a number as id, a number as method and an unknown method.
// Such requests get a plain close, where a readable request that fails gets the error record.
TEST_F(KeldAgentRPC, UnreadableRequestsAreClosedWithoutAReply)
{
    auto agent = startAgent();
    const std::string good = keldtest::ToolEncrypt(keys, "value");
    // Through the python client: the connection closes with nothing written.
    for (const std::string &line : {std::string("this is not json"), std::string("[1,2,3]"),
                                    std::string(R"({"method":")") + kDecryptFields + R"(","id":17,"params":{}})",
                                    std::string(R"({"method":"/v1/keld_agent/unknown","id":"1"})"),
                                    std::string(R"({"method":5,"id":"1"})"),
                                    std::string(R"({"method":"/v1/keld_agent/encrypt","id":"1","params":{"fields":[{"key":"a","value":"leaked-plain-text-77)")}) {
        SCOPED_TRACE(line);
        // python() also checks that the client ended with status 0, so the empty output comes from
        // a closed connection and not from a client that crashed.
        EXPECT_EQ(python(line), "");
    }
    // A broken request is logged without the text it broke off in.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(logText().find("handleUnixConn failed"), std::string::npos);
    EXPECT_EQ(logText().find("leaked-plain-text-77"), std::string::npos) << logText();
    // No newline before the client closes its side: no reply.
    {
        int fd = keldtest::ConnectUnix(socketPath);
        ASSERT_GE(fd, 0);
        std::string req = fieldsRequest(kDecryptFields, {{"k", good}}).dump();
        ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
        // Closes only the sending side: the agent sees the end of the input, while the test can
        // still read an answer if one came.
        shutdown(fd, SHUT_WR);
        bool closed = false;
        EXPECT_EQ(keldtest::ReadToClose(fd, 5000, &closed), "");
        EXPECT_TRUE(closed);
        close(fd);
    }
    // CR LF ends a line too; what follows the newline is ignored, and a
    // second request on the connection is never answered.
    const std::string one = fieldsRequest(kDecryptFields, {{"k", good}}).dump();
    bool closed = false;
    // Two full requests go out at once. Two answers in a row would not parse as one JSON value, so
    // the object check below also proves that the second was not answered.
    std::string reply = keldtest::RawExchange(socketPath, one + "\r\n" + one + "\n", 5000, &closed);
    EXPECT_TRUE(closed);
    json parsed = json::parse(reply, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << reply;
    EXPECT_EQ(parsed["result"]["fields"][0]["value"], "value");
    // A request split over several writes is read whole.
    {
        int fd = keldtest::ConnectUnix(socketPath);
        // Pieces of 7 bytes with a pause between them reach the agent in several reads. The
        // newline goes last, so the request is complete only then.
        for (size_t i = 0; i < one.size(); i += 7) {
            std::string part = one.substr(i, 7);
            send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        send(fd, "\n", 1, MSG_NOSIGNAL);
        EXPECT_NE(keldtest::ReadToClose(fd, 5000).find("\"value\":\"value\""), std::string::npos);
        close(fd);
    }
}

TEST_F(KeldAgentRPC, SocketIsOwnerAndGroupOnlyAndIdleClientsAreBounded)
{
    AgentOptions o;
    // One slot and a short read time-out make the second client wait for the first, yet keep the
    // test quick.
    o.extraRPC = "  read_timeout_ms: 600\n  max_connections: 1\n";
    auto agent = startAgent(o);
    struct stat st;
    ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for owner and group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // WaitForSocket's probe connection ends at once (it closes); let the
    // agent see that.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An idle client holds the only slot until its read time-out; the next
    // one is served after it.
    int idle = keldtest::ConnectUnix(socketPath);
    ASSERT_GE(idle, 0);
    // Gives the agent time to accept the idle client first, so that it is the one holding the
    // slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Running the tool uses up part of the idle client's 600 ms, so the wait measured below has an
    // upper limit only.
    const std::string good = keldtest::ToolEncrypt(keys, "value");
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = keldtest::RawExchange(socketPath, fieldsRequest(kDecryptFields, {{"k", good}}).dump() + "\n");
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The agent's own order of events: by the time the second client has
    // its answer, the idle one has been timed out (logged) and closed.
    // Timings taken by the test would depend on how busy the machine is.
    const std::string logAtReply = logText();
    EXPECT_NE(reply.find("\"value\":\"value\""), std::string::npos) << reply;
    EXPECT_NE(logAtReply.find("read timeout"), std::string::npos) << "served while the slot was taken";
    EXPECT_LT(waited, 5000);
    bool closed = false;
    // The idle client must have been closed without a single byte, not even an error record.
    EXPECT_EQ(keldtest::ReadToClose(idle, 3000, &closed), "");
    EXPECT_TRUE(closed) << "the idle client was not closed";
    close(idle);
}

TEST_F(KeldAgentRPC, PeersOutsideTheAllowedUsersAndGroupsAreRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    // Lets other users pass through the test directory, so that a refusal comes from the agent's
    // peer check and not from the directory's mode.
    chmod(dir.path().c_str(), 0755);
    const std::string good = keldtest::ToolEncrypt(keys, "value");
    const std::string line = fieldsRequest(kDecryptFields, {{"k", good}}).dump() + "\n";
    const std::string gid = std::to_string(nobody->pw_gid);
    // One exchange from a child that has become nobody.
    auto asNobody = [&]() {
        int p[2];
        if (pipe(p) != 0) return std::string("<pipe>");
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            // The groups go first and the user last: once the process is no longer root it may not
            // change its groups. Clearing the extra groups keeps root's own from counting for the
            // peer.
            if (setgroups(0, nullptr) != 0 || setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
                setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
                _exit(3);
            std::string r = keldtest::RawExchange(socketPath, line, 5000);
            ssize_t w = write(p[1], r.data(), r.size());
            (void)w;
            // _exit leaves without running the exit handlers or flushing the output buffers that
            // the child copied from the test program.
            _exit(0);
        }
        // The parent must close its writing end, or its read would never see the end of the data.
        close(p[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
        close(p[0]);
        int st = 0;
        // Waits only after the pipe is drained, so a child with much to write cannot block on a
        // full pipe while the parent waits for it.
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        return out;
    };
    struct Case {
        const char *what;
        std::string extra;
        bool answered;
    };
    // The second case shows that a list which names somebody else does not let nobody in. The
    // group id is quoted so that YAML keeps it as text.
    const Case cases[] = {
        {"default: the agent's user and group only", "", false},
        {"another user allowed", "  allowed_users: [daemon]\n", false},
        {"nobody allowed by name", "  allowed_users: [nobody]\n", true},
        {"nobody's group allowed by id", "  allowed_groups: [\"" + gid + "\"]\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AgentOptions o;
        o.extraRPC = c.extra;
        auto agent = startAgent(o);
        // Open the file mode wide, as a careless deployment might: the peer
        // check still holds.
        ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
        std::string out = asNobody();
        if (c.answered) {
            EXPECT_NE(out.find("\"value\":\"value\""), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        // Each case ends its agent before the next one starts on the same socket path with another
        // list.
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait_exit(10000), 0);
        // Holds in both directions: a refused peer must be named in the log, and an accepted one
        // must not.
        EXPECT_EQ(logText().find("not allowed") != std::string::npos, !c.answered);
    }
}

TEST_F(KeldAgentRPC, StartFailuresEndTheProcessWithStatusOne)
{
    struct Case {
        const char *what;
        // Runs inside the loop, right before its own case. Several cases write to the same
        // configuration or socket path, so preparing them all at once would let them overwrite
        // each other.
        std::function<std::vector<std::string>()> prepare;
        const char *text;
    };
    const Case cases[] = {
        {"missing file", [&] { return std::vector<std::string>{KELDAGENT_BINARY, "-c", dir.file("missing.yaml")}; },
         "load config faild, "},
        {"a text where an integer is expected",
         [&] {
             write_file(dir.file("bad.yaml"), "log:\n  level: high\n");
             return std::vector<std::string>{KELDAGENT_BINARY, "-c", dir.file("bad.yaml")};
         },
         "load config faild, "},
        {"NACOS configuration centre in online mode",
         [&] {
             AgentOptions o;
             // The capital letters are deliberate: the agent must recognise both values whatever
             // their letter case.
             o.startupMode = "Online";
             o.configurationCenter = "Nacos";
             return std::vector<std::string>{KELDAGENT_BINARY, "-c", writeConfig(o)};
         },
         "configuration center not support NACOS"},
        {"something that is not a socket at the socket path",
         [&] {
             write_file(socketPath, "keep me");
             return std::vector<std::string>{KELDAGENT_BINARY, "-c", writeConfig(AgentOptions())};
         },
         "rpc.RPCService.StartListening faild, "},
        {"no components file",
         [&] {
             std::string text = configText(AgentOptions());
             std::string from = keys.componentsFile;
             // Only the path in the text is changed; the real components file stays in place.
             text.replace(text.find(from), from.size(), dir.file("nothing-here"));
             write_file(dir.file("nocomp.yaml"), text);
             return std::vector<std::string>{KELDAGENT_BINARY, "-c", dir.file("nocomp.yaml")};
         },
         "rpc.RPCService.StartListening faild, "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.prepare();
        Proc p(args, dir.path());
        EXPECT_EQ(p.wait_exit(20000), 1) << p.out();
        EXPECT_NE(p.out().find(c.text), std::string::npos) << p.out();
        // The version line must appear in every case, even when the configuration cannot be
        // loaded, so it may not depend on the configuration.
        EXPECT_NE(p.out().find("Service Version 1.0.7.20240531, Starttime "), std::string::npos);
    }
    // The file at the socket path was left alone.
    EXPECT_EQ(read_file(socketPath), "keep me");
    // Only -c is an option.
    Proc v({KELDAGENT_BINARY, "-v"}, dir.path());
    EXPECT_NE(v.wait_exit(20000), 0);
    EXPECT_NE(v.out().find("-c"), std::string::npos) << v.out();
}

TEST_F(KeldAgentRPC, StopsWithStatusZeroOnSigintAndSigterm)
{
    // Both runs use the same socket path, so the second start already meets the socket of the
    // first.
    for (int sig : {SIGINT, SIGTERM}) {
        auto agent = startAgent();
        agent->signal(sig);
        EXPECT_EQ(agent->wait_exit(10000), 0) << agent->out();
        EXPECT_NE(agent->out().find("Got signal:"), std::string::npos);
        EXPECT_NE(agent->out().find("Exit..."), std::string::npos);
    }
    // The socket left behind by the last run is replaced by the next start.
    auto agent = startAgent();
    EXPECT_TRUE(agent->running());
    // A running process alone would not show that the new socket works, so a request is sent
    // through it.
    json reply = pythonJSON({{"method", kMasterKeys}, {"id", "1717000000000000001"}, {"params", {{"namespace", "config"}}}});
    EXPECT_TRUE(reply.contains("result")) << reply;
}

TEST_F(KeldAgentRPC, LogLevelFollowsTheFile)
{
    AgentOptions o;
    o.logLevel = 2;
    auto agent = startAgent(o);
    // WARN and above only: the start-up INFO lines are not in the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(logText().find("startListening"), std::string::npos);
    o.logLevel = 0;
    // Rewrites the file of the running agent. No signal is sent, so the agent has to notice the
    // change by itself.
    writeConfig(o);
    bool changed = false;
    // Polls for up to 60 times 100 ms, about 6 seconds, and stops as soon as the line is there.
    for (int i = 0; i < 60 && !changed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The old value in the line shows that level 2 was really in force. The line can be logged
        // at all because the level is now 0.
        changed = logText().find("log level change, old:2, new:0") != std::string::npos;
    }
    EXPECT_TRUE(changed) << logText();
}
