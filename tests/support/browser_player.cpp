/*
 * Playback is judged in two steps. browser_play runs a node script as a child process, waits for
 * its end and turns the JSON lines among its output into samples and errors;
 * browser_playback_stall then looks only at those samples, so it needs no browser.
 * browser_player_missing checks the same tools and paths beforehand.
 */
#include "tests/support/browser_player.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace qorv::test {

namespace {

const char kChromium[] = "/usr/bin/chromium";

// An empty variable counts as unset. The child gets this same directory in its environment, so the
// check and the run look in one place.
std::string node_dir()
{
    const char *d = getenv("QORV_NODE_DIR");
    return d != nullptr && *d != '\0' ? d : "/opt/qorv/node";
}

std::string script_path() { return std::string(QORV_SOURCE_DIR) + "/tests/support/browser/play.js"; }

const char *kind_name(BrowserStream k)
{
    switch (k) {
    case BrowserStream::Hls: return "hls";
    case BrowserStream::Flv: return "flv";
    case BrowserStream::WsFlv: return "wsflv";
    }
    return "flv";
}

bool exists(const std::string &p) { return access(p.c_str(), R_OK) == 0; }

}  // namespace

std::string browser_player_missing()
{
    std::string missing;
    if (access(kChromium, X_OK) != 0) missing += " chromium";
    int status = 0;
    // A node that cannot be executed ends with 127 and a failed pipe or fork leaves -1, so any
    // non-zero status counts as missing.
    run_capture({"node", "--version"}, &status);
    if (status != 0) missing += " node";
    const std::string nm = node_dir() + "/node_modules/";
    if (!exists(nm + "puppeteer-core/package.json")) missing += " puppeteer-core";
    if (!exists(nm + "hls.js/dist/hls.min.js")) missing += " hls.js";
    if (!exists(nm + "mpegts.js/dist/mpegts.js")) missing += " mpegts.js";
    if (!exists(script_path())) missing += " " + script_path();
    return missing.empty() ? "" : "missing:" + missing + " (scripts/install-deps.sh installs them)";
}

BrowserPlayResult browser_play(const BrowserPlayOptions &o)
{
    BrowserPlayResult r;
    // Streamed rather than passed to std::to_string, which would pad 0.5 to 0.500000.
    std::ostringstream num;
    num << o.interval_s;
    ChildOptions co;
    co.search_path = true;
    co.env.emplace_back("QORV_NODE_DIR", node_dir());
    ChildProcess node({"node", script_path(), "--kind", kind_name(o.kind), "--url", o.url, "--seconds",
                       std::to_string(o.seconds), "--first-frame-timeout", std::to_string(o.first_frame_timeout_s),
                       "--interval", num.str(), "--origin", o.origin, "--chromium", kChromium},
                      co);
    if (!node.started()) {
        r.error = "node did not start";
        return r;
    }
    // The script stops itself once its own time-outs pass; this bound only
    // covers a hung node.
    const int limit_ms = (o.first_frame_timeout_s + o.seconds + 120) * 1000;
    // With the default options the bound is (30 + 30 + 120) * 1000 = 180000 ms.
    int status = node.wait_exit(limit_ms);
    // -1000 is wait_exit's answer for a child still running. The status keeps that value after the
    // stop, so the result cannot become ok, but output gathered so far is still parsed below.
    if (status == -1000) {
        node.stop(2000);
        r.error = "play.js did not end";
    }
    r.output = node.out();
    bool done = false;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // Standard output and standard error share one pipe, so browser messages stand between the
        // events; only lines that open with a brace are tried as JSON.
        if (line.empty() || line[0] != '{') continue;
        // With exceptions switched off, a broken or cut line yields a discarded value, which is
        // skipped.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("event")) continue;
        const std::string ev = j.value("event", "");
        if (ev == "first_frame") {
            r.first_frame_ms = j.value("ms", -1L);
        } else if (ev == "sample") {
            BrowserSample s;
            s.t = j.value("t", 0.0);
            s.frames = j.value("frames", 0L);
            s.dropped = j.value("dropped", 0L);
            s.current_time = j.value("time", 0.0);
            s.paused = j.value("paused", false);
            r.samples.push_back(s);
        } else if (ev == "player_error") {
            r.player_errors.push_back(j.value("detail", ""));
        } else if (ev == "error") {
            // The first error is kept: later ones are often consequences, and a time-out noted
            // above must not be overwritten.
            if (r.error.empty()) r.error = j.value("detail", "");
        } else if (ev == "done") {
            done = true;
        }
    }
    // A zero exit status alone is not enough: the script must also have reported its end and no
    // error. Player errors do not count here; the caller finds them in player_errors.
    r.ok = done && status == 0 && r.error.empty();
    if (!r.ok && r.error.empty()) r.error = "play.js ended with status " + std::to_string(status);
    return r;
}

std::string browser_playback_stall(const BrowserPlayResult &r, double min_seconds, double min_speed)
{
    if (r.samples.size() < 2) return "fewer than two samples";
    const BrowserSample &first = r.samples.front(), &last = r.samples.back();
    std::ostringstream why;
    // Half a second of slack, as samples do not fall exactly on the limits: for 30 wanted seconds,
    // 29.5 pass.
    if (last.t - first.t < min_seconds - 0.5) {
        why << "sampled " << last.t - first.t << " s, wanted " << min_seconds;
        return why.str();
    }
    // Over any two seconds both counters must have moved: a player that
    // freezes for a moment and catches up is a stall too.
    for (size_t i = 0, j = 0; i < r.samples.size(); ++i) {
        while (j < r.samples.size() && r.samples[j].t - r.samples[i].t < 2.0) ++j;
        // j is the first sample at least 2 s after i and never moves back, since times rise. With
        // samples at 0, 1, 2 and 3 s the pairs are 0-2 and 1-3; sample 2 has no partner, and
        // neither has any later one, so the loop ends.
        if (j == r.samples.size()) break;
        const BrowserSample &a = r.samples[i], &b = r.samples[j];
        if (b.frames <= a.frames || b.current_time <= a.current_time) {
            why << "stalled between " << a.t << " s and " << b.t << " s: frames " << a.frames << " -> " << b.frames
                << ", current time " << a.current_time << " -> " << b.current_time;
            return why.str();
        }
    }
    const double wall = last.t - first.t, media = last.current_time - first.current_time;
    // Catches playback that moves in every pair but too slowly: at 0.8, 10 s of wall time need 8 s
    // of media.
    if (media < min_speed * wall) {
        why << "current time advanced " << media << " s in " << wall << " s of wall time";
        return why.str();
    }
    // Samples spanning less than 2 s form no pair above, so this is their only check on frames.
    if (last.frames - first.frames <= 0) return "no frames decoded while sampling";
    return "";
}

}  // namespace qorv::test
