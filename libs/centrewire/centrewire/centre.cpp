/*
 * Builds the request paths for the configuration centre, reads its JSON answers into plain structs
 * and keeps track of what has been taken over. A round starts with the list from FollowState,
 * which goes through notifications_path into a long poll; the answer passes parse_notifications
 * and to_fetch, and each namespace left is asked for with configs_path and read by parse_config.
 * The caller then stores the release key and calls commit; until it does, the next poll carries
 * the old id. Invalid JSON leaves `parsed` false instead of throwing. FollowState holds the only
 * lasting state and takes no lock.
 */
#include "centrewire/centre.h"

#include <nlohmann/json.hpp>

#include "jsonint/json_int.h"

namespace centrewire {

namespace {

using ordered_json = nlohmann::ordered_json;

// Compact JSON; bytes that are not UTF-8 are replaced rather than thrown on.
std::string compact(const ordered_json &v)
{
    return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Keeps three cases apart: absent, present but not a string, and a string. For {"appId":1} the
// result has present true, text false and an empty value.
Member member(const ordered_json &obj, const char *name)
{
    Member m;
    auto it = obj.find(name);
    if (it == obj.end()) return m;
    m.present = true;
    if (it->is_string()) {
        m.text = true;
        m.value = it->get<std::string>();
    }
    return m;
}

}  // namespace

std::string url_encode(std::string_view text, Blank blank)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: each byte becomes three characters.
    out.reserve(text.size() * 3);
    // The byte must be unsigned, or values from 0x80 up could give a negative index into hex. 0xE4
    // splits into 14 and 4 and becomes "%E4".
    for (unsigned char c : text) {
        // The ranges are spelled out because isalnum depends on the locale.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && blank == Blank::Plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string notifications_text(const std::vector<Notification> &entries)
{
    std::string out = "[";
    for (const Notification &n : entries) {
        // More than the opening bracket means an entry has already been written, so a comma is
        // due.
        if (out.size() > 1) out.push_back(',');
        out += "{\"namespaceName\":";
        // Going through the JSON writer quotes the name and escapes what would otherwise end the
        // string early.
        out += compact(ordered_json(n.namespace_name));
        out += ",\"notificationId\":";
        out += std::to_string(n.notification_id);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::string notifications_path(const RequestStyle &style, std::string_view app_id, std::string_view cluster,
                               std::string_view notifications)
{
    std::string path = "/notifications/v2?appId=" + url_encode(app_id, style.blank) + "&cluster=";
    // Without encode_cluster the cluster goes in byte for byte, so "c/1" keeps its slash.
    path += style.encode_cluster ? url_encode(cluster, style.blank) : std::string(cluster);
    path += "&notifications=" + url_encode(notifications, style.blank);
    return path;
}

std::string configs_path(const RequestStyle &style, std::string_view app_id, std::string_view cluster,
                         std::string_view namespace_name, std::string_view release_key)
{
    std::string path = "/configs/" + url_encode(app_id, style.blank) + "/";
    path += style.encode_cluster ? url_encode(cluster, style.blank) : std::string(cluster);
    path += "/" + url_encode(namespace_name, style.blank) + "?releaseKey=";
    path += style.encode_release_key ? url_encode(release_key, style.blank) : std::string(release_key);
    return path;
}

NotificationsReply parse_notifications(std::string_view body)
{
    NotificationsReply reply;
    // With exceptions off, invalid JSON gives a discarded value. That is not an array either, so
    // the next test covers both bad syntax and a wrong top-level type.
    const ordered_json root = ordered_json::parse(body.begin(), body.end(), nullptr, false);
    if (!root.is_array()) return reply;
    reply.parsed = true;
    for (const ordered_json &item : root) {
        if (!item.is_object()) {
            ++reply.malformed;
            continue;
        }
        auto name = item.find("namespaceName");
        auto id = item.find("notificationId");
        int64_t notification_id = 0;
        // The order matters: each iterator is compared with end() before it is dereferenced. A bad
        // element is only counted, and the rest of the list is still read.
        if (name == item.end() || !name->is_string() || id == item.end() || !qorv::JsonToInt(*id, notification_id)) {
            ++reply.malformed;
            continue;
        }
        Notification n;
        n.namespace_name = name->get<std::string>();
        n.notification_id = notification_id;
        reply.entries.push_back(std::move(n));
    }
    return reply;
}

bool ConfigReply::belongs_to(std::string_view app, std::string_view cluster_name) const
{
    // The text flags are needed because an absent or non-string member has an empty value, which
    // would otherwise equal an empty app id or cluster name.
    return app_id.text && cluster.text && app_id.value == app && cluster.value == cluster_name;
}

// Absent keys leave no placeholder, so the result can be shorter than `keys` and must not be
// indexed by position in it. A key listed twice is returned twice.
std::vector<Property> ConfigReply::pick(const std::vector<std::string> &keys) const
{
    std::vector<Property> out;
    for (const std::string &key : keys) {
        for (const Property &p : configurations) {
            if (p.key != key) continue;
            out.push_back(p);
            break;
        }
    }
    return out;
}

ConfigReply parse_config(std::string_view body)
{
    ConfigReply reply;
    const ordered_json root = ordered_json::parse(body.begin(), body.end(), nullptr, false);
    if (!root.is_object()) return reply;
    reply.parsed = true;
    reply.app_id = member(root, "appId");
    reply.cluster = member(root, "cluster");
    reply.namespace_name = member(root, "namespaceName");
    reply.release_key = member(root, "releaseKey");
    auto conf = root.find("configurations");
    if (conf != root.end() && conf->is_object()) {
        // Set even for an empty object, so a caller can tell a namespace without keys from an
        // answer without usable configurations.
        reply.has_configurations = true;
        // ordered_json iterates in the order of the body; the plain json type would sort the keys.
        for (auto it = conf->begin(); it != conf->end(); ++it) {
            Property p;
            p.key = it.key();
            p.text = it->is_string();
            // A JSON null and the string "null" both give the value "null"; only p.text tells them
            // apart.
            p.value = p.text ? it->get<std::string>() : compact(*it);
            reply.configurations.push_back(std::move(p));
        }
    }
    return reply;
}

ConfigStatus config_status(int http_status)
{
    switch (http_status) {
    case 200:
        return ConfigStatus::Changed;
    case 304:
        return ConfigStatus::Unchanged;
    case 404:
        return ConfigStatus::Missing;
    default:
        return ConfigStatus::Failed;
    }
}

PollStatus poll_status(int http_status)
{
    // There is no Missing for a poll: a 404 counts as Failed here, unlike in config_status.
    if (http_status == 200) return PollStatus::Changed;
    if (http_status == 304) return PollStatus::Unchanged;
    return PollStatus::Failed;
}

// emplace leaves an existing entry alone; an assignment would throw a committed id back to -1.
void FollowState::follow(const std::string &name) { m_ids.emplace(name, -1); }

std::vector<Notification> FollowState::notifications() const
{
    std::vector<Notification> out;
    out.reserve(m_ids.size());
    for (const auto &e : m_ids) out.push_back(Notification{e.first, e.second});
    return out;
}

// Ids are not compared with the held ones: an entry is returned even if its id is already
// committed. Nothing is changed here, so an adopted name is followed only after its commit.
std::vector<Notification> FollowState::to_fetch(const NotificationsReply &reply, bool adopt) const
{
    std::vector<Notification> out;
    for (const Notification &n : reply.entries) {
        if (n.namespace_name.empty()) continue;
        if (!adopt && !follows(n.namespace_name)) continue;
        out.push_back(n);
    }
    return out;
}

// Inserts the name if it is new, which is how an adopted namespace becomes followed. The id is
// stored as given, even if lower than the held one.
void FollowState::commit(const Notification &n) { m_ids[n.namespace_name] = n.notification_id; }

int64_t FollowState::notification_id(const std::string &name) const
{
    auto it = m_ids.find(name);
    // -1 stands both for an unknown name and for one not yet committed; follows() tells them
    // apart.
    return it == m_ids.end() ? -1 : it->second;
}

std::string FollowState::release_key(const std::string &name) const
{
    auto it = m_release_keys.find(name);
    return it == m_release_keys.end() ? std::string() : it->second;
}

void FollowState::set_release_key(const std::string &name, const std::string &key)
{
    // Must run before the assignment below, which creates the entry and would make each name look
    // already taken.
    if (m_release_keys.find(name) == m_release_keys.end()) m_taken.push_back(name);
    m_release_keys[name] = key;
}

void FollowState::forget_release_key(const std::string &name)
{
    auto it = m_release_keys.find(name);
    // The entry stays with an empty key, so taken() still lists the name and a later
    // set_release_key does not append it again.
    if (it != m_release_keys.end()) it->second.clear();
}

}  // namespace centrewire
