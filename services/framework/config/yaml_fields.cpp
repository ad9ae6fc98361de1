/*
 * Turns YAML text into typed values, one key at a time. Parsing yields a root node, Section
 * narrows it to a child mapping, and the getters read scalars, lists and maps from such a node.
 * Lookups go through child(), which folds a missing parent, a missing key and a null value into
 * one answer, so the getters then succeed and leave the target untouched. Syntax and conversion
 * exceptions of yaml-cpp become error values, and a getter stores its result only once the whole
 * value has been read.
 */
#include "config/yaml_fields.h"

namespace svc::config::yaml {

namespace {

// Top-level keys come with an empty path: "port" stays "port", while "redis" and "port" give
// "redis.port".
std::string join_path(const std::string &path, const char *key)
{
    return path.empty() ? std::string(key) : path + "." + key;
}

// yaml-cpp counts lines from zero, so index 4 is reported as 5; a node without a position gives 0.
int line_of(const YAML::Node &n) { return n.Mark().line >= 0 ? n.Mark().line + 1 : 0; }

const char *kind_of(const YAML::Node &n)
{
    switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Scalar: return "!!str";
    default: return "!!null";
    }
}

Error mismatch(const YAML::Node &n, const std::string &full, const char *want)
{
    std::string shown = n.IsScalar() ? "`" + n.Scalar() + "`" : std::string();
    return Errorf("yaml: line %d: cannot unmarshal %s %s into %s (%s)", line_of(n), kind_of(n), shown.c_str(), want,
                  full.c_str());
}

// The child, or an undefined/null node; never throws.
bool child(const YAML::Node &parent, const char *key, YAML::Node &out)
{
    // Section hands out a null node for an absent section, so the getters called on it end here
    // and defaults survive.
    if (!parent || !parent.IsMap()) return false;
    try {
        YAML::Node n = parent[key];
        if (!n || n.IsNull()) return false;
        out = n;
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

Error Parse(const std::string &text, YAML::Node &root)
{
    try {
        root = YAML::Load(text);
        return Error();
    } catch (const YAML::Exception &e) {
        return Errorf("yaml: line %d: %s", e.mark.line >= 0 ? e.mark.line + 1 : 0, e.msg.c_str());
    } catch (const std::exception &e) {
        return Errorf("yaml: %s", e.what());
    }
}

Error ParseMapping(const std::string &text, YAML::Node &root)
{
    Error err = Parse(text, root);
    if (err.failed()) return err;
    // An empty text has a null root and passes; a top-level list or a bare scalar does not.
    if (root && !root.IsNull() && !root.IsMap()) return Error::New("yaml: the document is not a mapping");
    return Error();
}

Error Section(const YAML::Node &parent, const char *key, const std::string &path, YAML::Node &out)
{
    // Cleared first, so that both an absent section and an error leave a null node instead of what
    // the caller held before.
    out = YAML::Node();
    YAML::Node n;
    if (!child(parent, key, n)) return Error();
    if (!n.IsMap()) return mismatch(n, join_path(path, key), "a mapping");
    out = n;
    return Error();
}

Error GetString(const YAML::Node &parent, const char *key, const std::string &path, std::string &out)
{
    YAML::Node n;
    if (!child(parent, key, n)) return Error();
    if (!n.IsScalar()) return mismatch(n, join_path(path, key), "string");
    // The scalar's text is taken as written, so an unquoted 007 or true arrives as "007" or
    // "true".
    out = n.Scalar();
    return Error();
}

Error GetInt(const YAML::Node &parent, const char *key, const std::string &path, int64_t &out)
{
    YAML::Node n;
    if (!child(parent, key, n)) return Error();
    if (!n.IsScalar()) return mismatch(n, join_path(path, key), "int");
    try {
        // The conversion throws on text that is not an integer or does not fit, before `out` is
        // assigned.
        out = n.as<int64_t>();
        return Error();
    } catch (const std::exception &) {
        return mismatch(n, join_path(path, key), "int");
    }
}

Error GetBool(const YAML::Node &parent, const char *key, const std::string &path, bool &out)
{
    YAML::Node n;
    if (!child(parent, key, n)) return Error();
    if (!n.IsScalar()) return mismatch(n, join_path(path, key), "bool");
    try {
        out = n.as<bool>();
        return Error();
    } catch (const std::exception &) {
        return mismatch(n, join_path(path, key), "bool");
    }
}

Error GetStringList(const YAML::Node &parent, const char *key, const std::string &path, std::vector<std::string> &out)
{
    YAML::Node n;
    if (!child(parent, key, n)) return Error();
    if (!n.IsSequence()) return mismatch(n, join_path(path, key), "[]string");
    std::vector<std::string> list;
    for (const auto &item : n) {
        // A null item keeps its place as an empty string: [a, ~, b] gives "a", "", "b".
        if (item.IsNull()) {
            list.emplace_back();
            continue;
        }
        if (!item.IsScalar()) return mismatch(item, join_path(path, key), "string");
        list.push_back(item.Scalar());
    }
    // The new list replaces the old one, without merging; an empty sequence therefore clears it.
    out = std::move(list);
    return Error();
}

Error GetStringMap(const YAML::Node &parent, const char *key, const std::string &path,
                   std::map<std::string, std::string> &out)
{
    YAML::Node n;
    if (!child(parent, key, n)) return Error();
    if (!n.IsMap()) return mismatch(n, join_path(path, key), "map[string]string");
    std::map<std::string, std::string> m;
    for (const auto &kv : n) {
        if (!kv.first.IsScalar()) return mismatch(kv.first, join_path(path, key), "string");
        if (kv.second.IsNull()) {
            m[kv.first.Scalar()] = "";
            continue;
        }
        if (!kv.second.IsScalar()) return mismatch(kv.second, join_path(path, key), "string");
        m[kv.first.Scalar()] = kv.second.Scalar();
    }
    out = std::move(m);
    return Error();
}

std::vector<std::string> parseListeningIP(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The bound includes text.size(), where substr still yields an empty piece, and the next start
    // lies past it and ends the loop. "a,, b" splits into "a", "" and " b" and returns "a" and
    // "b".
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(start, comma - start);
        if (!piece.empty()) {
            size_t b = piece.find_first_not_of(" \t\r\n");
            size_t e = piece.find_last_not_of(" \t\r\n");
            out.push_back(b == std::string::npos ? std::string() : piece.substr(b, e - b + 1));
        }
        start = comma + 1;
    }
    return out;
}

}  // namespace svc::config::yaml
