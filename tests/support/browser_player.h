// A real browser playing our output: Debian's chromium, driven headless by
// npm puppeteer-core through tests/support/browser/play.js, plays a URL with
// the web player a viewer's page would use (hls.js for HLS, mpegts.js for
// HTTP-FLV and websocket-FLV) and samples the video element's decoded frame
// count and current time.  scripts/install-deps.sh installs chromium and the
// npm packages (into $QORV_NODE_DIR, /opt/qorv/node by default).
//
// The page is served under `origin` by the browser itself, so the server
// under test sees a real cross-origin player and has to allow that origin.
// Time-outs run from the player's own events: the first frame must be
// decoded within `first_frame_timeout_s` of the player's start, then samples
// are taken for `seconds`.
//
// Threads: browser_play blocks its caller for the whole run; calls from
// different threads are independent.
#pragma once

#include <string>
#include <vector>

namespace qorv::test {

enum class BrowserStream { Hls, Flv, WsFlv };

struct BrowserPlayOptions {
    BrowserStream kind = BrowserStream::Flv;
    std::string url;
    int seconds = 30;               // sampling time after the first frame
    int first_frame_timeout_s = 30; // from the player's start
    double interval_s = 1;          // between samples
    std::string origin = "http://player.test";
};

struct BrowserSample {
    double t = 0;            // seconds after the first frame
    long frames = 0;         // decoded video frames so far
    long dropped = 0;
    double current_time = 0; // the video element's currentTime
    bool paused = false;
};

struct BrowserPlayResult {
    bool ok = false;          // the run reached its end ("done")
    std::string error;        // why not
    long first_frame_ms = -1; // from the player's start
    std::vector<BrowserSample> samples;
    std::vector<std::string> player_errors;  // what the player library reported
    std::string output;       // everything the script and chromium printed
};

// "" when chromium, node and the npm packages are all there, else what is
// missing (a test may skip on it).
std::string browser_player_missing();

BrowserPlayResult browser_play(const BrowserPlayOptions &options);

// "" when both the decoded frame count and the current time went on rising
// across the samples, covering at least `min_seconds` of media at roughly
// real time (`min_speed` of wall time), else a description of the stall.
std::string browser_playback_stall(const BrowserPlayResult &result, double min_seconds, double min_speed = 0.8);

}  // namespace qorv::test
