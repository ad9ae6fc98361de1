/*
 * Reads and checks what a lower platform sends while a catalogue task collects its answers. The
 * functions are stateless apart from one atomic counter for serials, while CatalogTally carries
 * the running sums of one task. Status and Num texts pass through the same trim before they are
 * compared or parsed.
 */
#include "msg.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace federator::gb::msg {

svc::Error DecodeManscdpHeader(const std::string *body, manscdp::MsgBodyHeader *out)
{
    if (!body) return svc::Error::New("param[body] is nil");
    return manscdp::DecodeMANSCDPHeader(*body, out);
}

namespace {
std::atomic<uint64_t> g_sn{0};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

uint64_t GenManscdpSN() { return g_sn.fetch_add(1, std::memory_order_relaxed) + 1; }

bool ValidDeviceID(const std::string &id)
{
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!isascii(c) || !isalnum(c)) return false;
    return true;
}

bool ItemOnline(const manscdp::CatalogDeviceListItem &item)
{
    std::string s = trim(item.Status);
    return strcasecmp(s.c_str(), "ON") == 0 || strcasecmp(s.c_str(), "ONLINE") == 0 ||
           strcasecmp(s.c_str(), "OK") == 0;
}

svc::Error CatalogTally::Add(const manscdp::CatalogResp &fragment)
{
    if (m_fragments >= kMaxCatalogFragments)
        return svc::Errorf("catalog: more than %zu fragments in one task", kMaxCatalogFragments);
    // Subtracting cannot wrap, since this check keeps m_items at or below the bound. Both checks
    // precede the sums, so a refused fragment leaves them untouched.
    if (fragment.Items.size() > kMaxCatalogItems - m_items)
        return svc::Errorf("catalog: more than %zu items in one task", kMaxCatalogItems);
    // Num is the fragment's own count; one that is not a number counts 0.
    int64_t num = 0;
    std::string t = trim(fragment.Num);
    if (!t.empty()) {
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(t.c_str(), &end, 10);
        // The whole text must parse: "12a" stops at the a and counts 0, as do a negative and an
        // overflowing number.
        if (!errno && !*end && v > 0 && static_cast<unsigned long long>(v) <= kMaxCatalogItems) num = v;
    }
    ++m_fragments;
    m_items += fragment.Items.size();
    m_received += num;
    return {};
}

}  // namespace federator::gb::msg
