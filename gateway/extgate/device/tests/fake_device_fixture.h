// A case's device "dev-1" of the fake ONVIF driver (fake_device.h), its
// media-server sink recording what reaches it, and the fake endpoint's
// switches back at their defaults before and after each case.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_device.h"

namespace extgate::test {

struct FakeDeviceFixture : ::testing::Test {
    void SetUp() override
    {
        g_nextOpenResult = 0;
        g_nextCloseResult = 0;
        g_lastEndpoint.reset();
        device = std::make_shared<FakeDevice>();
        device->setDeviceInfo(makeInfo("dev-1"));
        device->setDriver(&g_fakeOnvifDriver);
        device->setMediaSessionSink(&sink);
    }
    void TearDown() override { g_lastEndpoint.reset(); }

    FakeSink sink;
    std::shared_ptr<FakeDevice> device;
};

}  // namespace extgate::test
