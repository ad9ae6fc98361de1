// unitdesk_standin: a stand-in for the device-management service on a
// developer machine.  It answers the media transports' send_cmd requests as
// the real service does and, instead of telling a real device, runs a
// program of its rules file: the camera simulator towards the port psgate
// gave, or ffmpeg pushing towards the RTMP URL devgate gave.
//
//   unitdesk_standin -port P -rules RULES.json [-bearer-secret-file F]
//
// RULES.json is a list of rules:
//   {"method": "play_start", "run": ["ps_camera", "-host", "{server_ip}", "-port", "{server_port}"]}
//   {"method": "set_realtime_addr", "when": "rtmp_url", "run": ["ffmpeg", ..., "{rtmp_url}"]}
//   {"method": "realtime_stop", "stop": true}
//   {"method": "play_start", "forward": "https://127.0.0.1:8060",
//    "key_file": "interface.key", "ca_file": "gbsignal.pem", "protocol": "T28181"}
// "{name}" is replaced by the field `name` of the params the device's
// requests carried so far (later requests win), and "{device_id}" by the
// request's device id.  A rule with "when" applies only when that field is
// present.  A program started for a device is stopped by a "stop" rule for
// the same device, when the same rule starts it again, and at exit.  The
// arguments are passed as they are (no shell).
//
// An "answer" rule gives the answer of a source request (bridgeline's pulls)
// for one device ("device", any device when absent):
//   {"method": "get_rtsp_addr", "device": "cam1", "answer": {"rtsp_url": "rtsp://...",
//    "device_username": "u", "device_password": "p", "rtsp_transport": "tcp"}}
//   {"method": "get_url", "device": "cam2", "answer": {"source_url": "rtsp://u:p@host/x"}}
// get_rtsp_addr answers them as its "result", get_url as {"code": 1000,
// "data": {...}}; "{name}" fields are expanded as for "run".  keep_alive,
// realtime_stop, playback_stop and talk_stop are answered with errorcode 0.
//
// A "forward" rule hands the request to the device gateway instead of
// answering it here (a GB28181 camera is told over SIP by gbsignal): the
// same method, request id and params go to
// "<forward>/v1/paas/das/devices/send_cmd/<device id>" with a bearer JWT
// signed under the key read from "key_file" (the gateway's interface key;
// it is never written into the rules), over TLS verified against "ca_file"
// when given, and the gateway's error and result become the answer.  With
// "protocol" the rule applies only to requests whose access_protocol is
// that one; "when" works as for the other rules.  "gateway_device" names
// the device in the gateway's path instead, "{device_id}" replaced by the
// request's (a lower platform's camera is "<platform id>_{device_id}" at
// federator).  With "device" the rule applies only to that device's
// requests: a lower platform's cameras and a camera of the platform's own
// GB28181 gateway share an access protocol but not a gateway.  The first
// forward rule that applies wins; the other rules of the method still run.
//
// Stops on SIGINT or SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "jsonint/json_int.h"
#include "tests/support/fake_unitdesk.h"
#include "utils/http_request.h"
#include "utils/jwt.h"
#include "utils/time_format.h"

namespace {

using nlohmann::json;
using qorv::test::FakeUnitdesk;
using qorv::test::UnitdeskRequest;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Rule {
    std::string method;
    std::string when;
    std::vector<std::string> run;
    bool stop = false;
    // Forward rules.
    std::string forward;
    std::string protocol;
    std::string key;
    std::string ca_file;
    std::string gateway_device;  // empty: the request's device id
    // Forward and answer rules: the one device they apply to (empty: any).
    std::string device;
    // Answer rules.
    json answer;
};

bool applies(const Rule &r, const UnitdeskRequest &req)
{
    if (!r.when.empty() && !req.param.contains(r.when)) return false;
    if (!r.protocol.empty() && req.access_protocol != r.protocol) return false;
    if (!r.device.empty() && req.device_id != r.device) return false;
    return true;
}

// Device ids go into the gateway's path: digits, letters, "-" and "_" only.
bool plain_id(const std::string &id)
{
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Asks the gateway; its error and result are the answer.
qorv::test::UnitdeskAnswer forward(const Rule &r, const UnitdeskRequest &req)
{
    qorv::test::UnitdeskAnswer a;
    std::string device = req.device_id;
    if (!r.gateway_device.empty() && plain_id(req.device_id)) {
        device = r.gateway_device;
        for (size_t at; (at = device.find("{device_id}")) != std::string::npos;)
            device.replace(at, 11, req.device_id);
    }
    if (!plain_id(req.device_id) || !plain_id(device)) {
        a.errorcode = 1;
        a.message = "bad device id";
        return a;
    }
    json claims;
    claims["qorvExp"] = svc::utils::FormatRFC3339Local(time(nullptr) + 60);
    claims["expire_time"] = static_cast<long long>(time(nullptr) + 60);
    std::string token;
    if (svc::utils::JwtCreateToken(r.key, claims, token).failed()) {
        a.errorcode = 1;
        a.message = "cannot sign the gateway's token";
        return a;
    }
    json body = {{"method", req.method}, {"request_id", req.request_id}, {"param", req.param}};
    std::string text = body.dump();
    svc::utils::HeaderMap head{{"Authorization", "Bearer " + token}};
    svc::utils::HTTPClient client;
    client.SetConnectTimeout(3);
    client.SetResponseTimeout(15);
    if (!r.ca_file.empty()) client.SetCACertFile(r.ca_file);
    std::string url = r.forward + "/v1/paas/das/devices/send_cmd/" + device;
    svc::utils::HTTPResult got = client.Do("POST", url, &head, &text);
    json reply = json::parse(got.body, nullptr, false);
    if (got.err.failed() || got.status != 200 || !reply.is_object() || !reply.contains("error") ||
        !reply["error"].is_object()) {
        a.errorcode = 1;
        a.message = got.err.failed() ? "gateway unreachable" : "gateway answered status " + std::to_string(got.status);
        printf("unitdesk_standin: forward of %s for %s failed: %s\n", req.method.c_str(), req.device_id.c_str(),
               a.message.c_str());
        fflush(stdout);
        return a;
    }
    const json &e = reply["error"];
    if (e.contains("errorcode")) qorv::JsonToInt(e["errorcode"], a.errorcode);
    if (e.contains("message") && e["message"].is_string()) a.message = e["message"].get<std::string>();
    if (reply.contains("result") && reply["result"].is_object()) a.result = reply["result"];
    printf("unitdesk_standin: forwarded %s for %s: errorcode %d\n", req.method.c_str(), req.device_id.c_str(),
           a.errorcode);
    fflush(stdout);
    return a;
}

struct Children {
    std::mutex lock;
    std::map<std::string, json> context;            // device id -> merged params
    std::map<std::pair<std::string, size_t>, pid_t> running;  // (device, rule) -> pid

    void stop_device(const std::string &device)
    {
        for (auto it = running.begin(); it != running.end();) {
            if (it->first.first == device) {
                kill(-it->second, SIGTERM);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    void stop_all()
    {
        for (auto &r : running) kill(-r.second, SIGTERM);
        running.clear();
    }
    void reap()
    {
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            std::lock_guard<std::mutex> g(lock);
            for (auto it = running.begin(); it != running.end(); ++it) {
                if (it->second == pid) {
                    printf("unitdesk_standin: program for %s ended (status %d)\n", it->first.first.c_str(),
                           WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
                    fflush(stdout);
                    running.erase(it);
                    break;
                }
            }
        }
    }
};

std::string field_text(const json &v)
{
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();  // its decimal digits, unsigned ones past 2^63 too
    if (v.is_number()) return v.dump();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return "";
}

// Replaces each "{name}" by the context's field; false when one is missing.
bool expand(const std::string &in, const json &ctx, std::string &out, std::string &missing)
{
    out.clear();
    for (size_t i = 0; i < in.size();) {
        size_t open = in.find('{', i);
        if (open == std::string::npos) {
            out += in.substr(i);
            break;
        }
        size_t close = in.find('}', open);
        if (close == std::string::npos) {
            out += in.substr(i);
            break;
        }
        out += in.substr(i, open - i);
        std::string name = in.substr(open + 1, close - open - 1);
        if (!ctx.contains(name) || field_text(ctx[name]).empty()) {
            missing = name;
            return false;
        }
        out += field_text(ctx[name]);
        i = close + 1;
    }
    return true;
}

pid_t spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvp(argv[0], argv.data());
        fprintf(stderr, "unitdesk_standin: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

int load_rules(const std::string &path, std::vector<Rule> &rules)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "unitdesk_standin: cannot read the rules file %s\n", path.c_str());
        return -1;
    }
    json doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!doc.is_array()) {
        fprintf(stderr, "unitdesk_standin: the rules file %s is not a JSON list\n", path.c_str());
        return -1;
    }
    for (const json &r : doc) {
        Rule rule;
        if (!r.is_object() || !r.contains("method") || !r["method"].is_string()) {
            fprintf(stderr, "unitdesk_standin: a rule without a method in %s\n", path.c_str());
            return -1;
        }
        rule.method = r["method"].get<std::string>();
        if (r.contains("device") && !r["device"].is_string()) {
            fprintf(stderr, "unitdesk_standin: rule for %s: device is not a string\n", rule.method.c_str());
            return -1;
        }
        if (r.contains("when") && r["when"].is_string()) rule.when = r["when"].get<std::string>();
        rule.stop = r.value("stop", false);
        if (r.contains("answer")) {
            if (!r["answer"].is_object()) {
                fprintf(stderr, "unitdesk_standin: rule for %s: answer is not an object\n", rule.method.c_str());
                return -1;
            }
            rule.answer = r["answer"];
            rule.device = r.value("device", std::string());
            rules.push_back(rule);
            continue;
        }
        if (r.contains("forward")) {
            if (!r["forward"].is_string() || (r["forward"].get<std::string>().rfind("https://", 0) != 0 &&
                                              r["forward"].get<std::string>().rfind("http://", 0) != 0)) {
                fprintf(stderr, "unitdesk_standin: rule for %s: forward is not an http(s) URL\n",
                        rule.method.c_str());
                return -1;
            }
            rule.forward = r["forward"].get<std::string>();
            while (!rule.forward.empty() && rule.forward.back() == '/') rule.forward.pop_back();
            if (r.contains("protocol") && r["protocol"].is_string()) rule.protocol = r["protocol"].get<std::string>();
            if (r.contains("ca_file") && r["ca_file"].is_string()) rule.ca_file = r["ca_file"].get<std::string>();
            if (r.contains("gateway_device") && r["gateway_device"].is_string())
                rule.gateway_device = r["gateway_device"].get<std::string>();
            rule.device = r.value("device", std::string());
            std::string key_file = r.value("key_file", std::string());
            std::ifstream kin(key_file);
            std::getline(kin, rule.key);
            if (rule.key.empty()) {
                fprintf(stderr, "unitdesk_standin: rule for %s: no key in key_file %s\n", rule.method.c_str(),
                        key_file.c_str());
                return -1;
            }
            rules.push_back(rule);
            continue;
        }
        if (r.contains("run") && r["run"].is_array())
            for (const json &a : r["run"])
                if (a.is_string()) rule.run.push_back(a.get<std::string>());
        if (!rule.stop && rule.run.empty()) {
            fprintf(stderr, "unitdesk_standin: rule for %s has neither run nor stop\n", rule.method.c_str());
            return -1;
        }
        rules.push_back(rule);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int port = 0;
    std::string rules_path, secret_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "-port") port = atoi(argv[i + 1]);
        else if (a == "-rules") rules_path = argv[i + 1];
        else if (a == "-bearer-secret-file") secret_file = argv[i + 1];
        else {
            fprintf(stderr, "usage: unitdesk_standin -port P -rules RULES.json [-bearer-secret-file F]\n");
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || rules_path.empty()) {
        fprintf(stderr, "usage: unitdesk_standin -port P -rules RULES.json [-bearer-secret-file F]\n");
        return 2;
    }
    std::vector<Rule> rules;
    if (load_rules(rules_path, rules) != 0) return 2;

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    Children children;
    FakeUnitdesk desk;
    if (!secret_file.empty()) {
        std::ifstream in(secret_file);
        std::string secret;
        std::getline(in, secret);
        if (secret.empty()) {
            fprintf(stderr, "unitdesk_standin: no secret in %s\n", secret_file.c_str());
            return 2;
        }
        desk.set_bearer_secret(secret);
    }
    std::vector<std::string> methods;
    for (const Rule &r : rules) methods.push_back(r.method);
    std::map<std::string, bool> forwarded;
    for (const Rule &r : rules)
        if (!r.forward.empty() && !forwarded[r.method]) {
            forwarded[r.method] = true;
            desk.script(r.method, [&rules, &desk, m = r.method](const UnitdeskRequest &req) {
                for (const Rule &f : rules)
                    if (f.method == m && !f.forward.empty() && applies(f, req)) return forward(f, req);
                return desk.standard_answer(req);
            });
        }
    std::map<std::string, bool> answered;
    for (const Rule &r : rules)
        if (!r.answer.is_null() && !answered[r.method]) {
            answered[r.method] = true;
            desk.script(r.method, [&rules, &desk, &children, m = r.method](const UnitdeskRequest &req) {
                for (const Rule &f : rules) {
                    if (f.method != m || f.answer.is_null()) continue;
                    if (!f.device.empty() && f.device != req.device_id) continue;
                    json ctx;
                    {
                        std::lock_guard<std::mutex> g(children.lock);
                        ctx = children.context[req.device_id];
                    }
                    if (!ctx.is_object()) ctx = json::object();
                    ctx["device_id"] = req.device_id;
                    json filled = json::object();
                    for (auto it = f.answer.begin(); it != f.answer.end(); ++it) {
                        std::string v, missing;
                        if (it.value().is_string() && expand(it.value().get<std::string>(), ctx, v, missing))
                            filled[it.key()] = v;
                        else
                            filled[it.key()] = it.value();
                    }
                    qorv::test::UnitdeskAnswer a;
                    if (m == "get_url")
                        a.top = {{"code", 1000}, {"message", "ok"}, {"data", filled}};
                    else
                        a.result = filled;
                    return a;
                }
                return desk.standard_answer(req);
            });
        }
    // Every method the transports send is recorded in the context, so that
    // a later rule sees the address of an earlier request.
    for (const char *m : {"set_realtime_addr", "set_playback_addr", "set_download_addr", "set_talk_addr",
                          "play_start", "talk_start", "realtime_stop", "playback_stop", "download_stop",
                          "talk_stop", "play_record", "start_chat", "keep_alive", "req_i_frame", "get_rtsp_addr",
                          "get_url"})
        methods.push_back(m);
    for (const std::string &m : methods) {
        desk.on(m, [&, m](const UnitdeskRequest &req) {
            std::lock_guard<std::mutex> g(children.lock);
            json &ctx = children.context[req.device_id];
            if (!ctx.is_object()) ctx = json::object();
            for (auto it = req.param.begin(); it != req.param.end(); ++it) ctx[it.key()] = it.value();
            ctx["device_id"] = req.device_id;
            // Fields only, never their values: URLs carry tokens.
            std::string keys;
            for (auto it = req.param.begin(); it != req.param.end(); ++it) keys += (keys.empty() ? "" : ",") + it.key();
            printf("unitdesk_standin: %s device %s (%s)\n", m.c_str(), req.device_id.c_str(), keys.c_str());
            for (size_t i = 0; i < rules.size(); ++i) {
                const Rule &r = rules[i];
                if (r.method != m || !r.forward.empty() || !r.answer.is_null()) continue;
                if (!r.when.empty() && !req.param.contains(r.when)) continue;
                if (r.stop) {
                    children.stop_device(req.device_id);
                    continue;
                }
                std::vector<std::string> args;
                std::string missing;
                bool ok = true;
                for (const std::string &t : r.run) {
                    std::string v;
                    if (!expand(t, ctx, v, missing)) {
                        ok = false;
                        break;
                    }
                    args.push_back(v);
                }
                if (!ok) {
                    printf("unitdesk_standin: rule for %s skipped: no field %s\n", m.c_str(), missing.c_str());
                    continue;
                }
                auto key = std::make_pair(req.device_id, i);
                auto old = children.running.find(key);
                if (old != children.running.end()) {
                    kill(-old->second, SIGTERM);
                    children.running.erase(old);
                }
                pid_t pid = spawn(args);
                if (pid > 0) {
                    children.running[key] = pid;
                    printf("unitdesk_standin: started %s for %s (pid %d)\n", args[0].c_str(), req.device_id.c_str(),
                           (int)pid);
                }
            }
            fflush(stdout);
        });
    }
    if (desk.start(port) != 0) {
        fprintf(stderr, "unitdesk_standin: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    printf("unitdesk_standin: listening on 127.0.0.1:%d\n", port);
    fflush(stdout);
    while (!g_stop) {
        children.reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    desk.stop();
    {
        std::lock_guard<std::mutex> g(children.lock);
        children.stop_all();
    }
    for (int i = 0; i < 50; ++i) {
        children.reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
