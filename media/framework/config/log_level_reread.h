// The periodic re-read of `log.level` that lets an operator change a
// running server's log level by editing its YAML file.  Every server runs
// the same check; what differs between them (how a level name is matched,
// what an absent key means, whether the value read is echoed) is handed in.
//
// Thread ownership: none; the caller guards the level it passes in.
#pragma once

#include <string>

struct LogLevelReread {
    // Level names in any case ("INFO"), as the servers' own files allow;
    // false: only the lower-case names.
    bool ignore_case = true;
    // The level name taken when the file has no `log.level` (no `log`
    // section, or one without the key); nullptr: then nothing changes.
    const char *absent_name = nullptr;
    // When set, the value read is echoed on stdout as
    // "<echo_phase>:<line>: YAML loading <levelstr>: <name>".
    const char *echo_phase = nullptr;
};

// Reads `log.level` of the YAML file at `path` and compares the level it
// names with `in_effect`.  When it names a known level other than
// `in_effect`, `in_effect` becomes that level and its number is returned;
// otherwise -1 and `in_effect` stays: no file given, a file that does not
// load or parse, a `log` that is a plain value, an empty or unknown name,
// an absent key without `absent_name`, or the same level.
int tolm_log_level_changed(const std::string &path, int &in_effect, const LogLevelReread &how = {});
