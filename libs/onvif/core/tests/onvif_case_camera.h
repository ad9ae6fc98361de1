// A fake camera of one case and the device record that reaches it: the
// options with the case's credentials and extra arguments, and the target
// of a camera's device service on 127.0.0.1.
//
// Threads: the test's own.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "soap/soap_core.h"
#include "tests/support/fake_onvif_camera.h"

inline qorv::test::FakeOnvifOptions case_camera_options(const std::string &user, const std::string &password,
                                                        std::vector<std::string> extra = {})
{
    qorv::test::FakeOnvifOptions o;
    o.user = user;
    o.password = password;
    o.extra = std::move(extra);
    return o;
}

// The target of camera `k` of the process (no credentials: connect sets them).
inline ovfTargetInfo_s case_camera_target(const qorv::test::FakeOnvifCamera &cam, size_t k = 0)
{
    ovfTargetInfo_s t{};
    snprintf(t.ip, sizeof t.ip, "127.0.0.1");
    snprintf(t.service_url, sizeof t.service_url, "http://127.0.0.1:%d/onvif/device_service",
             k < cam.ports().size() ? cam.ports()[k] : cam.port());
    return t;
}
