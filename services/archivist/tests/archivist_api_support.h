// Shared helpers of the recording API tests: the recording core stand-in
// (archivist_api_fake_control.h), a node's local recording tree, and a
// client that posts with (or without) the bearer JWT.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/service_config.h"
#include "http_client/http_client.h"
#include "archivist_api_fake_control.h"
#include "service/api/task_control.h"
#include "storage/local/diskmanager/disk_manager.h"
#include "storage/local/local_client.h"
#include "tests/support/test_env.h"

namespace archivist::apitest {

using svc::Error;
namespace fs = std::filesystem;

// A node's recording tree: root/SN1 -> disk1/SN1, as the disk manager lays
// it out, and the local storage client over it.
struct LocalTree {
    explicit LocalTree(const std::string &prefix) : tmp(prefix)
    {
        fs::create_directories(tmp.file("disk1"));
        qorv::test::write_file(tmp.file("hdisk.yaml"), "hdisk_min_free: 1\nhdisks:\n  - mount: " + tmp.file("disk1") +
                                                           "\n    node: /dev/sdx\n    serial_num: SN1\n");
        storage::diskmanager::DiskManagerOptions o;
        o.storageRootDir = tmp.file("record");
        o.startCheckTask = false;
        o.freeSpace = [](const std::string &, int64_t &mb) {
            mb = 500 * 1024;
            return Error();
        };
        disks = std::make_unique<storage::diskmanager::LocalDiskManager>(o);
        ok = disks->DoDiskCheck(tmp.path()).ok();
        client = std::make_unique<storage::local::LocalClient>(disks.get());
    }
    std::string root() const { return tmp.file("record"); }
    // Writes a file below root/SN1 and gives its path.
    std::string put(const std::string &rel, const std::string &data)
    {
        std::string p = root() + "/SN1/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        qorv::test::write_file(p, data);
        return p;
    }

    qorv::test::TempDir tmp;
    std::unique_ptr<storage::diskmanager::LocalDiskManager> disks;
    std::unique_ptr<storage::local::LocalClient> client;
    bool ok = false;
};

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    nlohmann::json j;  // the envelope when the body is JSON
    int code() const { return j.is_object() && j.contains("code") ? j["code"].get<int>() : -1; }
    const nlohmann::json &data() const { return j["data"]; }
};

// Posts `body` to host:port with a bearer JWT signed under `keys` (nullptr:
// no Authorization header).
inline Reply Post(const std::string &host, int port, const std::string &path, const std::string &body,
                  svc::config::JWTKeyConfig *keys, const std::string &method = "POST",
                  const httplib::Headers &extra = {})
{
    httplib::Client cli(host, port);
    cli.set_read_timeout(60, 0);
    httplib::Headers h = extra;
    if (keys) {
        svc::http_client::HTTPClient c;
        c.keys = keys;
        svc::utils::HeaderMap hm;
        c.addAuthrization(hm);
        for (const auto &[k, v] : hm) h.emplace(k, v);
    }
    httplib::Result r = method == "GET" ? cli.Get("/v1/paas/archivist/" + path, h)
                                        : cli.Post("/v1/paas/archivist/" + path, h, body, "application/json");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.contentType = r->get_header_value("Content-Type");
    out.j = nlohmann::json::parse(r->body, nullptr, false);
    return out;
}

}  // namespace archivist::apitest
