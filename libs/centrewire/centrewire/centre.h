// The configuration centre's protocol, socket-free: the request forms of
// its long poll ("notifications/v2") and of a namespace's configuration
// ("configs"), the reading of its answers, the follow state that decides
// which namespaces to fetch and what to ask next, and the rule by which a
// listener takes a list of namespaces in.
//
// No sockets, threads or logging: each family's client is a driver over
// this core on its own runtime (its HTTP client, its thread, its logger)
// and reports faults in its own words from the results given here.
//
// Thread: plain functions without state; a FollowState belongs to the one
// thread that polls with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace centrewire {

// How a blank is written in a query value: "+" (the media servers' and
// the gateway's clients) or "%20" (the control services').
enum class Blank { Plus, Percent };

// Percent-encoding of a query value: ASCII letters and digits and
// "-", "_", ".", "~" stay; every other byte is "%" and two upper-case
// hexadecimal digits, a blank as `blank` says.
std::string url_encode(std::string_view text, Blank blank);

// Which parts of a request a client encodes (the app id, a namespace name
// and the notifications list always are).
struct RequestStyle {
    Blank blank = Blank::Plus;
    bool encode_cluster = false;
    bool encode_release_key = false;
};

// One entry of the long poll's list: a namespace and the last
// notification id taken over (-1 before the first).
struct Notification {
    std::string namespace_name;
    int64_t notification_id = -1;
};

// The list sent with a long poll:
// [{"namespaceName":"a","notificationId":-1},...] in the order given,
// names as JSON strings; "[]" for none.
std::string notifications_text(const std::vector<Notification> &entries);

// "/notifications/v2?appId=..&cluster=..&notifications=.."
std::string notifications_path(const RequestStyle &style, std::string_view app_id, std::string_view cluster,
                               std::string_view notifications);

// "/configs/{appId}/{cluster}/{namespace}?releaseKey=.."
std::string configs_path(const RequestStyle &style, std::string_view app_id, std::string_view cluster,
                         std::string_view namespace_name, std::string_view release_key);

// A long-poll answer: a JSON array of objects, each with a text
// "namespaceName" and an integral "notificationId".
struct NotificationsReply {
    bool parsed = false;      // the body is a JSON array
    std::vector<Notification> entries;  // the well-formed elements, in order
    size_t malformed = 0;     // elements without those two members
};
NotificationsReply parse_notifications(std::string_view body);

// One key of a namespace's "configurations" object, in the centre's order:
// a text value as it stands, any other value as its compact JSON.
struct Property {
    std::string key;
    std::string value;
    bool text = true;  // the centre sent a JSON string
};

// A top-level member of a configuration answer.
struct Member {
    bool present = false;
    bool text = false;  // present and a JSON string
    std::string value;  // the string, when text
};

// A configuration answer: {"appId","cluster","namespaceName",
// "configurations":{...},"releaseKey"}.
struct ConfigReply {
    bool parsed = false;  // the body is a JSON object
    Member app_id;
    Member cluster;
    Member namespace_name;
    Member release_key;
    bool has_configurations = false;  // "configurations" is an object
    std::vector<Property> configurations;

    // The answer is for this app id and cluster (both texts and equal).
    bool belongs_to(std::string_view app, std::string_view cluster_name) const;
    // The properties of `keys` that are present, in the order of `keys`.
    std::vector<Property> pick(const std::vector<std::string> &keys) const;
};
ConfigReply parse_config(std::string_view body);

// What a status of a configuration answer means.
enum class ConfigStatus { Changed, Unchanged, Missing, Failed };
ConfigStatus config_status(int http_status);

// What a status of a long-poll answer means: 200 something changed (a
// body follows), 304 nothing changed, anything else a failure.
enum class PollStatus { Changed, Unchanged, Failed };
PollStatus poll_status(int http_status);

// The follow state of one client: the namespaces followed with the last
// notification id taken over, and the release key of every namespace
// whose configuration was taken.  Ids move forward only by commit, so a
// namespace whose fetch or hand-over failed is asked for again.
class FollowState {
public:
    // Follows `name` from id -1; a name already followed keeps its id.
    void follow(const std::string &name);
    bool follows(const std::string &name) const { return m_ids.count(name) != 0; }
    // The list for the next long poll, in name order.
    std::vector<Notification> notifications() const;
    std::string notifications_text() const { return centrewire::notifications_text(notifications()); }
    // The announced namespaces to fetch, in the answer's order: those
    // followed, or (`adopt`) also names the centre reports that are not
    // followed yet.  Empty names are passed over.
    std::vector<Notification> to_fetch(const NotificationsReply &reply, bool adopt) const;
    // The namespace was taken in at `id`: later polls send it.
    void commit(const Notification &n);
    int64_t notification_id(const std::string &name) const;

    // The release key remembered for `name` ("" before its first fetch).
    std::string release_key(const std::string &name) const;
    void set_release_key(const std::string &name, const std::string &key);
    // The values were not taken in: the next fetch asks for them again.
    void forget_release_key(const std::string &name);
    // Names with a remembered release key, in the order first taken.
    const std::vector<std::string> &taken() const { return m_taken; }

private:
    std::map<std::string, int64_t> m_ids;
    std::vector<std::string> m_taken;
    std::map<std::string, std::string> m_release_keys;
};

// The rule by which a listener takes a list of namespaces in: each
// namespace, in order, goes to the handler of its name (a name without a
// handler is passed over, `skipped` is told); the first handler that fails
// ends the walk, the later namespaces are not handled.  The result is 0 or
// that handler's result (`failed` may turn it into another).
template <class Namespace, class Result> struct NamespaceRule {
    std::function<std::string(const Namespace &)> name_of;
    std::function<bool(const Result &)> is_failure;
    std::function<void(size_t index, const Namespace &)> begin;
    std::function<void(size_t index, const Namespace &)> skipped;
    std::function<Result(size_t index, const Namespace &, Result)> failed;
};

template <class Namespace, class Result, class Handlers>
Result take_in(const std::vector<Namespace> &namespaces, const Handlers &handlers,
               const NamespaceRule<Namespace, Result> &rule)
{
    for (size_t i = 0; i < namespaces.size(); ++i) {
        const Namespace &ns = namespaces[i];
        if (rule.begin) rule.begin(i, ns);
        auto handler = handlers(rule.name_of(ns));
        if (!handler) {
            if (rule.skipped) rule.skipped(i, ns);
            continue;
        }
        Result r = handler(ns);
        if (rule.is_failure(r)) return rule.failed ? rule.failed(i, ns, std::move(r)) : r;
    }
    return Result();
}

}  // namespace centrewire
