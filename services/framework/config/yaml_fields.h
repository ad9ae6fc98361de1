// Reading YAML mappings into configuration records.
//
// Each getter looks up `key` in the mapping `parent`: an absent key or a
// null value leaves `out` as it was; a value of the wrong kind is an error
// naming the line, the value and the key's path.  Any scalar reads as text.
// Parse turns a YAML syntax error into an error value.
//
// Threads: plain functions over the caller's nodes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/error.h"

namespace svc::config::yaml {

// The document's root (a null node for an empty text).
Error Parse(const std::string &text, YAML::Node &root);

// The child mapping `key` of `parent`: ok with a null node when absent; an
// error when present but not a mapping.
Error Section(const YAML::Node &parent, const char *key, const std::string &path, YAML::Node &out);

Error GetString(const YAML::Node &parent, const char *key, const std::string &path, std::string &out);
Error GetInt(const YAML::Node &parent, const char *key, const std::string &path, int64_t &out);
Error GetBool(const YAML::Node &parent, const char *key, const std::string &path, bool &out);
Error GetStringList(const YAML::Node &parent, const char *key, const std::string &path, std::vector<std::string> &out);
Error GetStringMap(const YAML::Node &parent, const char *key, const std::string &path,
                   std::map<std::string, std::string> &out);

// Collects the first error of a series of getters:
//     yaml::Reader r; r(yaml::GetInt(node, "port", "redis", c.Port)); ...
//     if (!r.err.ok()) return r.err;
struct Reader {
    Error err;
    void operator()(Error e)
    {
        if (err.ok() && !e.ok()) err = std::move(e);
    }
};

// The keys of an "apollo" section (the configuration centre) at `path`
// into any record with AppID, Cluster, Namespaces, CacheDir and MetaAddr:
// every service's file names them alike.
template <class Apollo> void ReadApolloFields(const YAML::Node &n, const std::string &path, Apollo &c, Reader &r)
{
    r(GetString(n, "app_id", path, c.AppID));
    r(GetString(n, "cluster", path, c.Cluster));
    r(GetStringList(n, "namespaces", path, c.Namespaces));
    r(GetString(n, "cache_dir", path, c.CacheDir));
    r(GetString(n, "meta_addr", path, c.MetaAddr));
}

// The top-level "apollo" section of a service's file.
template <class Apollo> void ReadApolloSection(Reader &r, const YAML::Node &root, Apollo &c)
{
    YAML::Node s;
    r(Section(root, "apollo", "", s));
    ReadApolloFields(s, "apollo", c, r);
}

}  // namespace svc::config::yaml
