// Reads of another node's recordings through that node's download route,
// against a real archivist process: whole files and ranges come back byte
// for byte, and what the node refuses (a range over its limit, a path
// outside its recording tree, a missing file, no token) comes back as an
// error, never as data.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/remote/remote_client.h"
#include "tests/support/archivist_node.h"
#include "tests/support/test_env.h"

using namespace archivist::storage;
namespace fs = std::filesystem;

namespace {

// Both ends share this key: the node gets it as its interface key, and the fixture's client signs
// its tokens with it. A client built with another key config is refused, which the token case
// below relies on.
const std::string kKey = "remote-read-interface-key-" + qorv::test::random_text(8);

qorv::test::KeldAgentProcess *g_agent;
qorv::test::MariaDbServer *g_db;
qorv::test::RedisServer *g_redis;
qorv::test::RabbitMqServer *g_mq;
qorv::test::ArchivistNode *g_node;

// gtest runs SetUp() once before the first test and TearDown() after the last, so all tests here
// read from one node process. The agent, database, Redis and RabbitMQ are started before the node
// because its options point at them.
class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_agent = new qorv::test::KeldAgentProcess();
        ASSERT_EQ(g_agent->set_master_key("mk1", std::string(32, 'm')), 0);
        ASSERT_EQ(g_agent->start(), 0);
        g_db = new qorv::test::MariaDbServer("archivist", "archivist");
        ASSERT_EQ(g_db->start(), 0);
        ASSERT_EQ(qorv::test::create_archivist_tables(*g_db), 0);
        g_redis = new qorv::test::RedisServer("redis-" + qorv::test::random_text(10));
        ASSERT_EQ(g_redis->start(), 0);
        g_mq = new qorv::test::RabbitMqServer();
        ASSERT_EQ(g_mq->start(), 0);
        qorv::test::ArchivistNodeOptions o;
        o.binary = ARCHIVIST_BINARY;
        o.agent = g_agent;
        o.db = g_db;
        o.redis = g_redis;
        o.mq = g_mq;
        o.interfaceKey = kKey;
        g_node = new qorv::test::ArchivistNode(o, "remote");
        // The node's own output goes into the failure message, because a start that fails in the
        // child process shows nothing else here.
        ASSERT_EQ(g_node->start(), 0) << g_node->output();
    }
    void TearDown() override
    {
        // The node goes first, while the services it is connected to still run. If SetUp() stopped
        // early, the servers it never reached are null pointers, and deleting those does nothing.
        delete g_node;
        delete g_mq;
        delete g_redis;
        delete g_db;
        delete g_agent;
    }
};
// Registration happens during static initialization, before RUN_ALL_TESTS(). gtest takes ownership
// of the object and deletes it, so nothing here may.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Servers);

class RemoteNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_keys.SetAll(kKey, kKey, kKey);
        m_keys.Expire = 60;
    }
    // Without an argument the client signs with the fixture's good keys. The settings carry the
    // key config by pointer, so a config passed in must live at least as long as the client. The
    // node's address is absent here: each reader gets it through kOptArchivistIP.
    remote::RemoteClient client(svc::config::JWTKeyConfig *keys = nullptr)
    {
        remote::RemoteSettings s;
        s.port = g_node->port();
        s.keys = keys ? keys : &m_keys;
        return remote::RemoteClient(s);
    }
    // A file in the node's recording tree (through the root's link to its
    // disk), as the node's own recorder lays it out.
    static std::string put(const std::string &rel, const std::string &data)
    {
        std::string p = g_node->recordRoot() + "/SN1/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(qorv::test::write_file(p, data));
        return p;
    }
    static ReadResult readAll(FileReader &r, std::vector<uint8_t> &buf) { return r.Read(buf.data(), (int64_t)buf.size()); }

    svc::config::JWTKeyConfig m_keys;
};

TEST_F(RemoteNode, WholeFilesAndRangesComeBackAsStored)
{
    // Over one chunk of the node's sender, so the body arrives in parts.
    const std::string data = qorv::test::random_text(300000);
    const std::string path = put("normal/devRemote/1/20240531/20240531100000.zuq", data);
    auto c = client();
    std::unique_ptr<FileReader> r;
    ASSERT_TRUE(c.NewFileReader(path, {{kOptArchivistIP, "127.0.0.1"}}, r).ok());
    EXPECT_EQ(r->GetFilePath(), path);
    // The ten spare bytes leave room for a reply longer than the file, which would then show up in
    // the comparison instead of being cut to fit.
    std::vector<uint8_t> buf(data.size() + 10);
    // A buffer one byte short says how much is needed.
    ReadResult rr = r->Read(buf.data(), (int64_t)data.size() - 1);
    EXPECT_TRUE(IsDestBufferTooSmall(rr.err)) << rr.err.text();
    // The count is set although the call failed: it carries the size needed, 300000, not the
    // number of bytes copied.
    EXPECT_EQ(rr.count, (int64_t)data.size());
    rr = readAll(*r, buf);
    ASSERT_TRUE(rr.err.ok()) << rr.err.text();
    EXPECT_EQ(std::string((char *)buf.data(), rr.count), data);

    // The second range runs from 123456 up to 188999, so neither end lies on a 64 KiB boundary.
    // The fourth starts at 299995 and asks for 100 bytes, of which 5 exist. A size of zero is a
    // successful read of nothing.
    struct Case {
        int64_t offset, size;
        std::string want;
    } cases[] = {
        {0, 17, data.substr(0, 17)},
        {123456, 65536 + 7, data.substr(123456, 65536 + 7)},
        {(int64_t)data.size() - 5, 5, data.substr(data.size() - 5)},
        // Past the end: what is there.
        {(int64_t)data.size() - 5, 100, data.substr(data.size() - 5)},
        {100, 0, ""},
    };
    for (const auto &k : cases) {
        rr = r->ReadRange(k.offset, k.size, buf.data(), (int64_t)buf.size());
        ASSERT_TRUE(rr.err.ok()) << k.offset << "+" << k.size << ": " << rr.err.text();
        EXPECT_EQ(std::string((char *)buf.data(), rr.count), k.want) << k.offset << "+" << k.size;
    }
    // Over the node's 4 MiB limit per range: refused, no bytes.
    std::vector<uint8_t> big(5 << 20);
    // The buffer is as large as the range, so a short buffer cannot be the cause of the refusal.
    // The file has only 300000 bytes, which shows that the size asked for is judged, not the size
    // that would be sent.
    rr = r->ReadRange(0, 5 << 20, big.data(), (int64_t)big.size());
    EXPECT_TRUE(rr.err.failed());
    EXPECT_EQ(rr.count, 0);
}

TEST_F(RemoteNode, WhatTheNodeRefusesIsAnError)
{
    const std::string inside = put("normal/devRemote/1/20240531/20240531110000.zuq", "frames");
    // A file outside the tree, and ways of naming it from inside.
    qorv::test::TempDir outside("remote-outside");
    ASSERT_TRUE(qorv::test::write_file(outside.file("secret"), "not a recording"));
    // The link sits in the day directory that put() has just made, and create_symlink() throws if
    // that directory is absent. Its name looks like a recording, so only following it reveals that
    // the data lies elsewhere.
    fs::create_symlink(outside.file("secret"), g_node->recordRoot() + "/SN1/normal/devRemote/1/20240531/link.zuq");
    const std::string paths[] = {
        outside.file("secret"),
        g_node->recordRoot() + "/SN1/../../" + fs::path(outside.path()).filename().string() + "/secret",
        g_node->recordRoot() + "/SN1/normal/devRemote/1/20240531/link.zuq",
        g_node->recordRoot() + "/SN1/normal/devRemote/1/20240531/missing.zuq",
        "relative/x.zuq",
    };
    auto c = client();
    std::vector<uint8_t> buf(1024);
    for (const auto &p : paths) {
        std::unique_ptr<FileReader> r;
        // Opening succeeds for every path, even the relative one, so the refusal has to be looked
        // for in the reads.
        ASSERT_TRUE(c.NewFileReader(p, {{kOptArchivistIP, "127.0.0.1"}}, r).ok()) << p;
        ReadResult rr = r->Read(buf.data(), (int64_t)buf.size());
        EXPECT_TRUE(rr.err.failed()) << p;
        // A count of zero makes sure that the body of an error reply is not handed on as file
        // content.
        EXPECT_EQ(rr.count, 0) << p;
        rr = r->ReadRange(0, 10, buf.data(), (int64_t)buf.size());
        EXPECT_TRUE(rr.err.failed()) << p;
        EXPECT_EQ(rr.count, 0) << p;
    }
    // A token under another key is not the node's.
    svc::config::JWTKeyConfig other;
    other.SetAll("some-other-key-0123456789", "some-other-key-0123456789", "some-other-key-0123456789");
    other.Expire = 60;
    // Same node and same file as the good client uses at the end; only the signing key differs.
    auto stranger = client(&other);
    std::unique_ptr<FileReader> r;
    ASSERT_TRUE(stranger.NewFileReader(inside, {{kOptArchivistIP, "127.0.0.1"}}, r).ok());
    ReadResult rr = r->Read(buf.data(), (int64_t)buf.size());
    EXPECT_TRUE(rr.err.failed());
    // The clamp to zero keeps a negative count from turning into a huge string length.
    EXPECT_NE(std::string((char *)buf.data(), std::max<int64_t>(rr.count, 0)), "frames");
    // The rightful reader gets it.
    ASSERT_TRUE(c.NewFileReader(inside, {{kOptArchivistIP, "127.0.0.1"}}, r).ok());
    // This read shows that the path was readable all along, so the stranger's failure came from
    // its token.
    rr = r->Read(buf.data(), (int64_t)buf.size());
    ASSERT_TRUE(rr.err.ok()) << rr.err.text();
    EXPECT_EQ(std::string((char *)buf.data(), rr.count), "frames");
}

TEST_F(RemoteNode, ANodeThatIsDownFails)
{
    remote::RemoteSettings s;
    // A free port has no listener, so the connection itself fails. The shared node keeps running
    // on its own port and is not involved.
    s.port = qorv::test::free_tcp_port();
    s.keys = &m_keys;
    remote::RemoteClient c(s);
    std::unique_ptr<FileReader> r;
    ASSERT_TRUE(c.NewFileReader("/record/x", {{kOptArchivistIP, "127.0.0.1"}}, r).ok());
    std::vector<uint8_t> buf(10);
    ReadResult rr = r->Read(buf.data(), 10);
    EXPECT_TRUE(rr.err.failed());
    EXPECT_EQ(rr.count, 0);
}

TEST_F(RemoteNode, TheClientRefusesWhatItCannotDoOrName)
{
    auto c = client();
    EXPECT_EQ(c.GetProvider(), "remote");
    EXPECT_EQ(c.GetEndpoint(), "");
    std::unique_ptr<FileReader> r;
    EXPECT_EQ(c.NewFileReader("/record/SA/normal/x.zuq", {}, r).text(), "options no archivist_ip");
    // Each of these would damage a URL if used as its host: it adds a path and query, a blank,
    // nothing at all, a fragment or a line break. The error must come from NewFileReader() itself,
    // before any read.
    for (const char *ip : {"1.2.3.4/evil?", "a b", "", "host#frag", "h\nx"})
        EXPECT_TRUE(c.NewFileReader("/record/SA/normal/x.zuq", {{kOptArchivistIP, ip}}, r).failed()) << ip;
    std::unique_ptr<FileWriter> w;
    // The remote client only reads; writing and deleting are refused whatever the arguments.
    EXPECT_EQ(c.NewFileWriter("a", "b", {}, w).text(), "not support");
    EXPECT_EQ(c.DeleteFiles({"a"}, {}).text(), "not support");
}

}  // namespace
