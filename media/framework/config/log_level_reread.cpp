#include "config/log_level_reread.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <exception>

#include "config/config_sections.h"

int tolm_log_level_changed(const std::string &path, int &in_effect, const LogLevelReread &how)
{
    if (path.empty()) return -1;
    std::string name;
    bool read = false;
    try {
        const YAML::Node root = YAML::LoadFile(path);
        // The const subscript never adds a key; on a plain value it throws,
        // and such a file changes nothing.  A `log` that is a plain value
        // holds no level either.  A missing key gives a node whose type
        // must not be asked (that throws too).
        const YAML::Node log = root["log"];
        const bool plain = log.IsDefined() && log.IsScalar();
        const YAML::Node level =
            log.IsDefined() && log.IsMap() ? log["level"] : YAML::Node(YAML::NodeType::Undefined);
        if (level.IsDefined()) {
            // An empty value (`level:`) is the empty name, which is no level.
            name = level.IsNull() ? std::string() : level.as<std::string>();
            read = true;
        } else if (how.absent_name && !plain) {
            name = how.absent_name;
            read = true;
        }
    } catch (const std::exception &) {
        read = false;
    }
    if (how.echo_phase) {
        if (read) printf("%s:%d: YAML loading <levelstr>: %s\n", how.echo_phase, __LINE__, name.c_str());
        fflush(stdout);
    }
    if (!read) return -1;

    const int number = how.ignore_case ? sections::log_level_of(name) : sections::log_level_exact(name);
    if (number < 0 || number == in_effect) return -1;
    in_effect = number;
    return number;
}
