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
// The same for a service's file, whose root must be a mapping when there is
// one: "yaml: the document is not a mapping" otherwise.
Error ParseMapping(const std::string &text, YAML::Node &root);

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

// The top-level "log" section: "level" and "path" into Level and Path, and
// "keep_files" into a record that has KeepFiles.
template <class Log> void ReadLogSection(Reader &r, const YAML::Node &root, Log &c)
{
    YAML::Node s;
    r(Section(root, "log", "", s));
    r(GetInt(s, "level", "log", c.Level));
    r(GetString(s, "path", "log", c.Path));
    if constexpr (requires { c.KeepFiles; }) r(GetInt(s, "keep_files", "log", c.KeepFiles));
}

// The top-level "api_service" section: "listening_ip", "listening_port",
// "lan_addr" (only into a record that has LanAddr) and the TLS files
// "cert_path", "key_path" and "key_password".
template <class Api> void ReadApiServiceSection(Reader &r, const YAML::Node &root, Api &c)
{
    YAML::Node s;
    r(Section(root, "api_service", "", s));
    r(GetString(s, "listening_ip", "api_service", c.ListeningIP));
    r(GetInt(s, "listening_port", "api_service", c.ListeningPort));
    if constexpr (requires { c.LanAddr; }) r(GetString(s, "lan_addr", "api_service", c.LanAddr));
    r(GetString(s, "cert_path", "api_service", c.CertPath));
    r(GetString(s, "key_path", "api_service", c.KeyPath));
    r(GetString(s, "key_password", "api_service", c.KeyPassword));
}

// A top-level database or broker section `name`: "username", "password",
// "ip" and "port" into UserName, Password, Host and Port.
template <class Endpoint> void ReadLoginSection(Reader &r, const YAML::Node &root, const char *name, Endpoint &c)
{
    YAML::Node s;
    r(Section(root, name, "", s));
    r(GetString(s, "username", name, c.UserName));
    r(GetString(s, "password", name, c.Password));
    r(GetString(s, "ip", name, c.Host));
    r(GetInt(s, "port", name, c.Port));
}

// A top-level Redis section `name`: "password", "ip" and "port" into
// Password, Host and Port.
template <class Endpoint> void ReadRedisSection(Reader &r, const YAML::Node &root, const char *name, Endpoint &c)
{
    YAML::Node s;
    r(Section(root, name, "", s));
    r(GetString(s, "password", name, c.Password));
    r(GetString(s, "ip", name, c.Host));
    r(GetInt(s, "port", name, c.Port));
}

// A list of listening addresses ("10.0.0.1, 10.0.0.2"): split at every
// ",", empty pieces dropped, blanks trimmed from both ends of the others (a
// piece of blanks only gives an empty entry).
std::vector<std::string> parseListeningIP(const std::string &text);

}  // namespace svc::config::yaml
