// User accounts of an ONVIF device: not supported (see ovf_device.h).
#include <cstring>

#include "core/ovf_device.h"

namespace {

int not_supported(const char *func)
{
    NvcError::getObject()->setErr(NVCERR_FUNC_NOT_SUPPORT, "user accounts are not supported");
    zk_log(func, "user accounts are not supported\n");
    return NVCERR_FUNC_NOT_SUPPORT;
}

// Whole or refused: a name or password cut short would be another account.
int check(const char *func, const char *name, const char *password)
{
    if (!name || !name[0] || strlen(name) >= kCredentialSize || (password && strlen(password) >= kCredentialSize)) {
        NvcError::getObject()->setErr(NVCERR_BADPARAM, "user name or password missing or too long");
        zk_log(func, "user name or password missing or too long\n");
        return NVCERR_BADPARAM;
    }
    return 0;
}

}  // namespace

// The device's target is not kept: no operation talks to the device.
OvfNvcUser::OvfNvcUser(ovfTargetInfo_s *, const char *device_addr) : m_addr(device_addr ? device_addr : "")
{
}

int OvfNvcUser::getCnt()
{
    return not_supported("getCnt");
}

int OvfNvcUser::add(const char *name, const char *password, UserPower_e)
{
    int rc = check("add", name, password);
    return rc ? rc : not_supported("add");
}

int OvfNvcUser::del(const char *name)
{
    int rc = check("del", name, nullptr);
    return rc ? rc : not_supported("del");
}

int OvfNvcUser::modify(const char *name, const char *password, UserPower_e)
{
    int rc = check("modify", name, password);
    return rc ? rc : not_supported("modify");
}
