// A reader of the ipdb city database (the ipip.net "ipdb" file format), and
// the geolocation the public-cloud policy asks of it.
//
// File: a 4-byte big-endian length, that many bytes of JSON meta data
// ({"node_count", "total_size", "ip_version", "languages": {"CN": 0, ...},
// "fields": [...]}), then `total_size` bytes: a binary trie of `node_count`
// nodes of two 4-byte big-endian children each, then the records.  IPv4
// addresses are looked up under ::ffff:0:0/96.  A child above `node_count`
// points at a record (2-byte big-endian length, then tab-separated texts; a
// language's fields start at its offset).  Every offset read from the file
// is checked against its size, so a truncated or hostile file gives an
// error, never a read outside it.
//
// Threads: a database is immutable once opened; any number of tasks look
// addresses up at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "urlsmith/selector/selector.h"
#include "utils/error.h"

namespace urlsmith::selector {

class IPDBCity {
public:
    // The file's bytes; an error names what is wrong with them.
    static svc::Error Open(const std::string &bytes, std::unique_ptr<IPDBCity> &out);
    static svc::Error OpenFile(const std::string &path, std::unique_ptr<IPDBCity> &out);
    // Field name -> value for the address in `language`.
    svc::Error FindMap(const std::string &ip, const std::string &language, std::map<std::string, std::string> &out) const;

private:
    svc::Error readNode(uint32_t node, int bit, uint32_t &out) const;
    std::string m_data;  // the tree and the records
    uint32_t m_nodeCount = 0;
    uint32_t m_v4offset = 0;
    std::vector<std::string> m_fields;
    std::map<std::string, size_t> m_languages;
};

// Province ("region_name") and carrier ("isp_domain", mapped from the
// database's Chinese carrier names to "mobile", "telecom", "unicom").
class IPIPDatabase : public Geolocation {
public:
    // Opening failures are logged; lookups then fail with
    // "city database create failed".
    void Init(const std::string &path);
    svc::Error GetProvince(const std::string &ip, std::string &province) override;
    svc::Error GetOperator(const std::string &ip, std::string &carrier) override;

private:
    std::unique_ptr<IPDBCity> cityDB;
    std::map<std::string, std::string> operatorTable;
};

// Builds an ipdb file of IPv4 ranges (tests and tools): each entry is a
// CIDR ("10.0.0.0/8") and its field values in `fields` order.
std::string BuildIPDBForTest(const std::vector<std::string> &fields,
                             const std::vector<std::pair<std::string, std::vector<std::string>>> &ranges);

}  // namespace urlsmith::selector
