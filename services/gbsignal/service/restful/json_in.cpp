#include "gbsignal/service/restful/json_in.h"

#include "jsonint/json_int.h"
#include "utils/json_fields.h"
#include "api/json_body.h"

namespace gbsignal::restful {

Fields::Fields(const nlohmann::json *obj, std::string path)
    : Fields(obj, std::move(path), std::make_shared<svc::Error>())
{
}

Fields::Fields(const nlohmann::json *obj, std::string path, std::shared_ptr<svc::Error> err)
    : m_obj(obj), m_path(std::move(path)), m_err(std::move(err))
{
    if (m_obj && m_obj->is_null()) m_obj = nullptr;
    if (m_obj && !m_obj->is_object()) {
        Fail("json: cannot unmarshal " + std::string(m_obj->type_name()) + " into an object" +
             (m_path.empty() ? "" : " (" + m_path + ")"));
        m_obj = nullptr;
    }
}

void Fields::Fail(const std::string &why)
{
    if (m_err->ok()) *m_err = svc::Error::New(why);
}

const nlohmann::json *Fields::member(const char *name)
{
    if (!m_obj) return nullptr;
    const nlohmann::json *v = svc::utils::FindMember(*m_obj, name);
    if (!v || v->is_null()) return nullptr;
    return v;
}

namespace {
std::string mismatch(const nlohmann::json &v, const std::string &path, const char *name, const char *want)
{
    return svc::Sprintf("json: cannot unmarshal %s into field %s%s%s of type %s", v.type_name(), path.c_str(),
                        path.empty() ? "" : ".", name, want);
}
}  // namespace

void Fields::Str(const char *name, std::string &out)
{
    const nlohmann::json *v = member(name);
    if (!v) return;
    if (!v->is_string()) return Fail(mismatch(*v, m_path, name, "string"));
    out = v->get<std::string>();
}

void Fields::Int(const char *name, int64_t &out)
{
    const nlohmann::json *v = member(name);
    if (!v) return;
    if (!qorv::JsonToInt(*v, out)) Fail(mismatch(*v, m_path, name, "int64"));
}

void Fields::Bool(const char *name, bool &out)
{
    const nlohmann::json *v = member(name);
    if (!v) return;
    if (!v->is_boolean()) return Fail(mismatch(*v, m_path, name, "bool"));
    out = v->get<bool>();
}

void Fields::OptStr(const char *name, std::optional<std::string> &out)
{
    const nlohmann::json *v = member(name);
    if (!v) return;
    if (!v->is_string()) return Fail(mismatch(*v, m_path, name, "string"));
    out = v->get<std::string>();
}

void Fields::OptBool(const char *name, std::optional<bool> &out)
{
    const nlohmann::json *v = member(name);
    if (!v) return;
    if (!v->is_boolean()) return Fail(mismatch(*v, m_path, name, "bool"));
    out = v->get<bool>();
}

Fields Fields::Obj(const char *name)
{
    const nlohmann::json *v = member(name);
    return Fields(v, m_path.empty() ? name : m_path + "." + name, m_err);
}

const nlohmann::json *Fields::Array(const char *name)
{
    const nlohmann::json *v = member(name);
    if (!v) return nullptr;
    if (!v->is_array()) {
        Fail(mismatch(*v, m_path, name, "array"));
        return nullptr;
    }
    return v;
}

svc::Error ParseObject(const std::string &body, nlohmann::json &out)
{
    if (!svc::api::JsonNestingWithin(body)) return svc::Error::New("invalid character in JSON body");
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        if (body.empty()) return svc::Error::New("EOF");
        return svc::Error::New("invalid character in JSON body");
    }
    if (j.is_null()) j = nlohmann::json::object();
    if (!j.is_object()) return svc::Errorf("json: cannot unmarshal %s into a request record", j.type_name());
    out = std::move(j);
    return svc::Error();
}

}  // namespace gbsignal::restful
