/*
 * Reads an IPDB file into memory, looks IPv4 addresses up in it, and names the province and
 * carrier of an address. Open checks the sizes in the meta data against the bytes present, keeps
 * the tree and records as one block, and walks to the root of the IPv4 part once. FindMap goes on
 * from that root, one address bit a step, until a pointer leaves the tree and names a record.
 * IPIPDatabase needs Init before its lookups, which otherwise return an error. The writer at the
 * end produces the same layout for tests.
 */
#include "urlsmith/selector/ipdb.h"

#include <arpa/inet.h>

#include <array>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"
#include "log/log.h"

namespace urlsmith::selector {

using svc::Error;

namespace {

// Reads a big-endian number: bytes 00 00 01 02 give 258. The casts to unsigned char keep bytes
// from 0x80 up from being sign-extended. The caller must make sure that four bytes exist at `at`.
uint32_t be32(const std::string &s, size_t at)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

void put32(std::string &s, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

Error IPDBCity::Open(const std::string &bytes, std::unique_ptr<IPDBCity> &out)
{
    if (bytes.size() < 4) return Error::New("ipdb: file too short");
    const uint32_t metaLen = be32(bytes, 0);
    // Subtracting from the size, already known to be at least 4, cannot wrap, whereas adding 4 to
    // a huge metaLen could in 32 bits.
    if (metaLen > bytes.size() - 4) return Error::New("ipdb: meta data beyond the file");
    nlohmann::json meta = nlohmann::json::parse(bytes.substr(4, metaLen), nullptr, false);
    if (!meta.is_object()) return Error::New("ipdb: meta data is not JSON");
    auto db = std::unique_ptr<IPDBCity>(new IPDBCity());
    // A missing key or a field name that is not a string makes the JSON library throw; the catch
    // below turns that into an Error, so a damaged file does not raise out of Open.
    try {
        // Sizes written as 5.0 were always taken; a fraction or a number
        // past 64 bits is a damaged file.
        int64_t nodes = 0, total = 0;
        if (!qorv::JsonToInt(meta.at("node_count"), nodes, qorv::IntegralFloats::Accepted) ||
            !qorv::JsonToInt(meta.at("total_size"), total, qorv::IntegralFloats::Accepted))
            return Error::New("ipdb: bad sizes");
        if (nodes <= 0 || nodes > (INT64_C(1) << 30) || total < 0) return Error::New("ipdb: bad sizes");
        if (static_cast<uint64_t>(total) != bytes.size() - 4 - metaLen) return Error::New("ipdb: size mismatch");
        // Each node takes 8 bytes, two 4-byte pointers, and the whole tree must fit in the data.
        // The limit of 2^30 nodes above keeps this product far inside 64 bits.
        if (static_cast<uint64_t>(nodes) * 8 > static_cast<uint64_t>(total)) return Error::New("ipdb: tree beyond data");
        db->m_nodeCount = static_cast<uint32_t>(nodes);
        for (const auto &f : meta.at("fields")) db->m_fields.push_back(f.get<std::string>());
        for (const auto &[lang, off] : meta.at("languages").items()) {
            int64_t o = -1;
            // The offset is the column where the language's fields begin in a record; the cap
            // keeps the sum with the field count in FindMap small.
            if (!qorv::JsonToInt(off, o, qorv::IntegralFloats::Accepted) || o < 0 || static_cast<size_t>(o) > 1024) return Error::New("ipdb: bad language offset");
            db->m_languages[lang] = static_cast<size_t>(o);
        }
    } catch (const std::exception &e) {
        return svc::Errorf("ipdb: meta data: %s", e.what());
    }
    db->m_data = bytes.substr(4 + metaLen);
    // The IPv4 part of the tree: ::ffff:0:0/96.
    uint32_t node = 0;
    for (int i = 0; i < 96 && node < db->m_nodeCount; ++i) {
        Error err = db->readNode(node, i >= 80 ? 1 : 0, node);
        if (err.failed()) return err;
    }
    // Keeping this node saves 96 steps per lookup. If the walk left the tree early, the value is
    // at least the node count and FindMap's own loop does not run.
    db->m_v4offset = node;
    // Ownership passes only after every check, so a failed Open leaves the caller's pointer as it
    // was.
    out = std::move(db);
    return Error();
}

Error IPDBCity::OpenFile(const std::string &path, std::unique_ptr<IPDBCity> &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) return svc::Errorf("open %s: no such file or not readable", path.c_str());
    std::ostringstream ss;
    ss << f.rdbuf();
    return Open(ss.str(), out);
}

// Pointer `bit` of a node lies at node * 8 + bit * 4, so node 3 with bit 1 is read at byte 28. The
// sum is made in 64 bits because a large node number would overflow 32.
Error IPDBCity::readNode(uint32_t node, int bit, uint32_t &out) const
{
    const uint64_t at = static_cast<uint64_t>(node) * 8 + static_cast<uint64_t>(bit) * 4;
    if (at + 4 > m_data.size()) return Error::New("ipdb: node beyond data");
    out = be32(m_data, static_cast<size_t>(at));
    return Error();
}

Error IPDBCity::FindMap(const std::string &ip, const std::string &language,
                        std::map<std::string, std::string> &out) const
{
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return svc::Errorf("ipdb: %s is no IPv4 address", ip.c_str());
    auto lang = m_languages.find(language);
    if (lang == m_languages.end()) return Error::New("ipdb: language not support");
    // Host order makes bit 31 the top bit of the first octet, the order in which the tree
    // branches.
    const uint32_t addr = ntohl(a.s_addr);
    uint32_t node = m_v4offset;
    for (int i = 0; i < 32 && node < m_nodeCount; ++i) {
        Error err = readNode(node, (addr >> (31 - i)) & 1, node);
        if (err.failed()) return err;
    }
    // A pointer equal to the node count means no record; a smaller one means that the 32 bits ran
    // out while still inside the tree.
    if (node <= m_nodeCount) return Error::New("ipdb: data not exists");
    // Record pointers count on from the node count, while records begin after the tree. With 100
    // nodes, pointer 102 means offset 2 past the 800 tree bytes, so byte 802.
    const uint64_t at = static_cast<uint64_t>(node) - m_nodeCount + static_cast<uint64_t>(m_nodeCount) * 8;
    if (at + 2 > m_data.size()) return Error::New("ipdb: record beyond data");
    const size_t size = (static_cast<unsigned char>(m_data[at]) << 8) | static_cast<unsigned char>(m_data[at + 1]);
    if (at + 2 + size > m_data.size()) return Error::New("ipdb: record beyond data");
    std::vector<std::string> parts;
    std::string rec = m_data.substr(static_cast<size_t>(at) + 2, size);
    size_t pos = 0;
    // Empty fields are kept, so "a", tab, tab, "b" gives three parts and later columns do not
    // shift.
    for (;;) {
        size_t tab = rec.find('\t', pos);
        parts.push_back(rec.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    // With three fields and a language offset of 3, parts 3 to 5 are read, so the record needs at
    // least six.
    if (lang->second + m_fields.size() > parts.size()) return Error::New("ipdb: record has too few fields");
    out.clear();
    for (size_t i = 0; i < m_fields.size(); ++i) out[m_fields[i]] = parts[lang->second + i];
    return Error();
}

// ---- geolocation ----

void IPIPDatabase::Init(const std::string &path)
{
    Error err = IPDBCity::OpenFile(path, cityDB);
    if (err.failed()) {
        svc::log::Warnf("%s failed, NewCity, path %s, %s", "[ipipDatabase]Init", path.c_str(), err.c_str());
        // A failed open does not touch cityDB, so the reset is what drops a database loaded
        // earlier; lookups then report an error instead of old answers.
        cityDB.reset();
        return;
    }
    operatorTable = {{"移动", "mobile"}, {"电信", "telecom"}, {"联通", "unicom"}};
}

Error IPIPDatabase::GetProvince(const std::string &ip, std::string &province)
{
    if (!cityDB) return Error::New("city database create failed");
    std::map<std::string, std::string> m;
    Error err = cityDB->FindMap(ip, "CN", m);
    if (err.failed()) {
        svc::log::Warnf("%s failed, FindInfo, ip %s, %s", "[ipipDatabase]GetProvince", ip.c_str(), err.c_str());
        return err;
    }
    // The map's operator[] gives "" when the database has no such field, so that case counts as
    // success with an empty province.
    province = m["region_name"];
    svc::log::Debugf("%s success, regionName %s", "[ipipDatabase]GetProvince", province.c_str());
    return Error();
}

Error IPIPDatabase::GetOperator(const std::string &ip, std::string &carrier)
{
    if (!cityDB) return Error::New("city database create failed");
    std::map<std::string, std::string> m;
    Error err = cityDB->FindMap(ip, "CN", m);
    if (err.failed()) {
        svc::log::Warnf("%s ip %s FindInfo failed, %s", "[ipipDatabase]GetCountry", ip.c_str(), err.c_str());
        return err;
    }
    const std::string isp = m["isp_domain"];
    auto it = operatorTable.find(isp);
    // A carrier outside the table is passed on under the name the database gives it.
    carrier = it == operatorTable.end() ? isp : it->second;
    if (it != operatorTable.end())
        svc::log::Debugf("%s success, operator %s--->%s", "[ipipDatabase]GetCountry", isp.c_str(), carrier.c_str());
    return Error();
}

// ---- writer ----

std::string BuildIPDBForTest(const std::vector<std::string> &fields,
                             const std::vector<std::pair<std::string, std::vector<std::string>>> &ranges)
{
    // Trie nodes: children are node indexes, or -(record index + 1), or 0
    // for nothing (node 0 is the root, never a child).
    std::vector<std::array<int64_t, 2>> nodes(1, {0, 0});
    // Returns the child for `bit`, making it when there is none. The new index is stored through
    // nodes[n] after the push_back, since growth may move the array.
    auto child = [&](size_t n, int bit) -> size_t {
        if (nodes[n][bit] <= 0) {
            nodes.push_back({0, 0});
            nodes[n][bit] = static_cast<int64_t>(nodes.size() - 1);
        }
        return static_cast<size_t>(nodes[n][bit]);
    };
    std::vector<std::string> records;
    for (const auto &[cidr, values] : ranges) {
        const size_t slash = cidr.find('/');
        in_addr a{};
        inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a);
        const int len = std::stoi(cidr.substr(slash + 1));
        const uint32_t addr = ntohl(a.s_addr);
        size_t n = 0;
        for (int i = 0; i < 96; ++i) n = child(n, i >= 80 ? 1 : 0);
        for (int i = 0; i < len - 1; ++i) n = child(n, (addr >> (31 - i)) & 1);
        std::string rec;
        for (size_t i = 0; i < values.size(); ++i) rec += (i ? "\t" : "") + values[i];
        records.push_back(rec);
        nodes[n][(addr >> (32 - len)) & 1] = -static_cast<int64_t>(records.size());
    }
    const uint32_t count = static_cast<uint32_t>(nodes.size());
    // Records after a 2-byte empty one, so no pointer equals the node count.
    std::string data;
    std::vector<uint32_t> offsets;
    data.append("\0\0", 2);
    for (const auto &r : records) {
        // The offset is taken before the length bytes, since FindMap expects a pointer to lead to
        // the 2-byte length.
        offsets.push_back(static_cast<uint32_t>(data.size()));
        data.push_back(static_cast<char>((r.size() >> 8) & 0xFF));
        data.push_back(static_cast<char>(r.size() & 0xFF));
        data += r;
    }
    std::string tree;
    // Written only now because record pointers need the final node count. With 200 nodes the first
    // record, at offset 2, becomes pointer 202, and an empty slot becomes 200, which FindMap reads
    // as no data.
    for (const auto &n : nodes)
        for (int64_t c : n) put32(tree, c > 0 ? static_cast<uint32_t>(c) : c < 0 ? count + offsets[-c - 1] : count);
    const std::string body = tree + data;
    nlohmann::json meta = {{"build", 1},          {"ip_version", 1}, {"languages", {{"CN", 0}}},
                           {"node_count", count}, {"total_size", body.size()}, {"fields", fields}};
    const std::string m = meta.dump();
    std::string out;
    put32(out, static_cast<uint32_t>(m.size()));
    return out + m + body;
}

}  // namespace urlsmith::selector
