// Randomized request lines for the agent's dispatcher, as any local client
// may send them: every line either gets no reply (an error) or exactly one
// JSON object with the request's method and id and either a result or the
// error record 1001 "request failed".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldagent/service/rpc/rpc_service.h"
#include "keldagent/utils/keld_cipher.h"
#include "utils/crypto.h"
#include "log/log.h"

namespace {

using keld::rpc::keyManager;

// A trap ends the process in every build, while assert() disappears under NDEBUG, so the fuzzer
// notices a broken rule either way.
void check(bool ok)
{
    if (!ok) __builtin_trap();
}

// Fixed contents instead of random ones, so that a saved input meets the same keys when it is run
// again.
std::string component(char c) { return std::string(128, c); }

// A field in the root-key field form (IV, cipher text, check).
std::string rootField(const std::string &c1, const std::string &c2, const std::string &c3, const std::string &salt,
                      const std::string &plain)
{
    keld::rpc::keyGenertor g;
    check(g.init(c1, c2, c3, salt).ok());
    // The constant 16-byte IV makes the seed lines the same in every run.
    std::string iv(16, 'i'), cipher;
    check(g.encrytDataByRootKey(plain, iv, cipher).ok());
    return keld::utils::Base64URLEncode(iv) + "." + keld::utils::Base64URLEncode(cipher) + "." +
           keld::rpc::RootKeyCheckText(plain);
}

struct Keys {
    std::string component1 = component('a'), salt = component('s'), component2 = component('b'),
                component3 = component('c');
};

// A dispatcher without a socket: two key managers over one configuration, and the service that
// refers to both. The managers are declared before the service because it is built from references
// to them.
struct Agent {
    keld::config::ServiceConfig cfg;
    Keys keys;
    std::unique_ptr<keyManager> online, offline;
    std::unique_ptr<keld::rpc::socketRPCService> service;
    std::string field;

    Agent()
    {
        svc::log::SetLevel(svc::log::kFatal);
        cfg.StartupMode = "offline";
        cfg.RootKey.Component1 = keys.component1;
        cfg.RootKey.Salt = keys.salt;
        cfg.MasterKey.MasterKeyID = "mk1";
        // The master key is itself a root-key field, made from the same three components and salt
        // that the managers are given.
        cfg.MasterKey.MasterKeyValue = rootField(keys.component1, keys.component2, keys.component3, keys.salt, std::string(32, 'm'));
        online = std::make_unique<keyManager>(false, cfg);
        offline = std::make_unique<keyManager>(true, cfg);
        for (keyManager *m : {online.get(), offline.get()}) {
            // Components 2 and 3 must be set before start(), since the configuration holds only
            // component 1 and the salt.
            m->SetDeploymentComponents(keys.component2, keys.component3);
            check(m->start().ok());
        }
        service = std::make_unique<keld::rpc::socketRPCService>(*online, *offline);
        field = rootField(keys.component1, keys.component2, keys.component3, keys.salt, "plain");
    }
};

// Built on first use and never deleted, so the costly set-up happens once and all inputs share one
// agent.
Agent &agent()
{
    static Agent *a = new Agent();
    return *a;
}

}  // namespace

// Gives the fuzzer well-formed lines to change, among them a null field entry and member names in
// other letter cases. The lines are appended to out, and their number is returned.
extern "C" size_t QorvFuzzSeeds(std::vector<std::vector<uint8_t>> *out)
{
    Agent &a = agent();
    std::vector<std::string> lines = {
        R"({"method":"/v1/keld_agent/decpryt_configuration_fields","id":"1","params":{"fields":[{"key":"k","value":")" +
            a.field + R"("}]}})",
        R"({"method":"/v1/keld_agent/decpryt_configuration_fields_by_offline","id":"2","params":{"fields":[{"key":"k","value":")" +
            a.field + R"("},null]}})",
        R"({"method":"/v1/keld_agent/get_master_key_list","id":"3","params":{"namespace":"config"}})",
        R"({"method":"/v1/keld_agent/encrypt","id":"4","namespace":"config","params":{"fields":[{"key":"a","value":"x"}]}})",
        R"({"method":"/v1/keld_agent/decrypt","id":"5","namespace":"config","params":{"fields":[{"key":"a","value":"mk1.00112233445566778899aabbccddeeff.AAAAAAAAAAAAAAAAAAAAAA=="}]}})",
        R"({"METHOD":"/v1/keld_agent/decrypt","Id":"6","Params":{"Fields":[{"KEY":"a"}]}})",
    };
    for (const std::string &l : lines) out->emplace_back(l.begin(), l.end());
    return lines.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Agent &a = agent();
    // Built from pointer and length, so zero bytes inside the input are kept.
    const std::string line(reinterpret_cast<const char *>(data), size);
    std::string reply;
    svc::Error err = a.service->handleMessage("fuzz", line, reply);
    if (err.failed()) {
        check(reply.empty());
        return 0;
    }
    check(!reply.empty() && reply.back() == '}');
    // With exceptions off, a broken text gives a discarded value, which the is_object check then
    // catches.
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    check(j.is_object());
    check(j.contains("method") && j.contains("id"));
    // On two bools != is an exclusive or: a reply with both members, or with neither, is stopped
    // here.
    check(j.contains("result") != j.contains("error"));
    if (j.contains("error")) check(j["error"] == nlohmann::json({{"code", 1001}, {"message", "request failed"}}));
    return 0;
}
