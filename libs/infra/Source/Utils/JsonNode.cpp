/*
 * Builds and reads cJSON trees through small handles. A CJsonNode points at one cJSON item and
 * either shares ownership of a tree it started itself or merely borrows an item from another tree.
 * The add methods first call ensureObject, which starts a tree on an unset node, and then hand a
 * new item to addItem. Nodes placed into other trees pass through takeForAttach, which decides
 * between handing over and copying. CJsonWriter keeps a root object of its own and forwards to a
 * node that borrows it.
 */
#include "infra/Utils/JsonNode.h"

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <memory>

#include "infra/Logging/Logger.h"

namespace Brakmont {
namespace Infra {

namespace {

// A tree a node started itself; freed with its last holder unless it was
// attached to another tree in between.
struct OwnedRoot {
    cJSON *root;
    // Copies of a node share this object, so once one of them attaches the tree, none of them
    // frees it; the receiving tree does.
    bool attached = false;
    explicit OwnedRoot(cJSON *r) : root(r) {}
    ~OwnedRoot()
    {
        if (!attached) cJSON_Delete(root);
    }
};

}  // namespace

struct CJsonNodeImpl {
    // Null means unset: reads fail, and the first add starts a tree.
    cJSON *item = nullptr;
    std::shared_ptr<OwnedRoot> owner;  // set when item is a root this node started
};

CJsonNode::CJsonNode() : m_impl(new CJsonNodeImpl) {}

// Borrows the item without owning it, so the tree it belongs to must outlive this node. Null gives
// an unset node.
CJsonNode::CJsonNode(void *item) : m_impl(new CJsonNodeImpl) { m_impl->item = static_cast<cJSON *>(item); }

// A shallow copy: both nodes point at the same item, and a change through one shows in the other.
// Copies of an unset node are independent, since each starts its own tree on the first add.
CJsonNode::CJsonNode(const CJsonNode &o) : m_impl(new CJsonNodeImpl(*o.m_impl)) {}

CJsonNode &CJsonNode::operator=(const CJsonNode &o)
{
    // Replacing the owner frees the previous tree if this was its last holder and it was not
    // attached.
    if (this != &o) *m_impl = *o.m_impl;
    return *this;
}

CJsonNode::~CJsonNode() { delete m_impl; }

bool CJsonNode::valid() const { return m_impl->item != nullptr; }

void *CJsonNode::item() const { return m_impl->item; }

std::string CJsonNode::string() const
{
    if (!m_impl->item) {
        INFRA_LOG_ERROR << "JsonNode toString Invalid Status, Need Parse First";
        return std::string();
    }
    char *text = cJSON_Print(m_impl->item);
    if (!text) return std::string();
    std::string s(text);
    // cJSON_Print allocates the text, so it is copied into the string and released here.
    cJSON_free(text);
    return s;
}

// The array flag matters just for an unset node; an existing item is kept whatever its kind.
bool CJsonNode::ensureObject(bool array)
{
    if (m_impl->item) return true;
    cJSON *root = array ? cJSON_CreateArray() : cJSON_CreateObject();
    if (!root) return false;
    m_impl->item = root;
    m_impl->owner = std::make_shared<OwnedRoot>(root);
    return true;
}

// Returns an item that the caller has to attach, or null for an unset node. The first attach of a
// self-started root hands over the tree itself; later ones get a deep copy. If a node is added to
// A and then to B, A holds the original and B a copy, so later changes through the node appear in
// A but not in B.
void *CJsonNode::takeForAttach() const
{
    if (!m_impl->item) return nullptr;
    if (m_impl->owner && !m_impl->owner->attached && m_impl->owner->root == m_impl->item) {
        m_impl->owner->attached = true;
        return m_impl->item;
    }
    // A borrowed item is already linked into its tree. A cJSON item has one set of sibling links
    // and cannot sit in two trees, hence the copy.
    return cJSON_Duplicate(m_impl->item, 1);
}

// Takes ownership of item. A null item means its creation failed, which is why callers can pass
// the result of a cJSON_Create call straight in.
static int addItem(cJSON *parent, const char *name, cJSON *item, const char *failText)
{
    if (!item) {
        INFRA_LOG_ERROR << failText;
        return -1;
    }
    if (cJSON_IsArray(parent) && !name) {
        cJSON_AddItemToArray(parent, item);
        return 0;
    }
    // cJSON refuses a null name, so one is replaced. Names are not checked for duplicates: adding
    // the same one twice keeps both entries, and child() finds the first.
    if (!cJSON_AddItemToObject(parent, name ? name : "", item)) {
        cJSON_Delete(item);
        INFRA_LOG_ERROR << failText;
        return -1;
    }
    return 0;
}

int CJsonNode::addTrue(const char *name)
{
    if (!ensureObject(false)) return -1;
    return addItem(m_impl->item, name, cJSON_CreateTrue(), "JsonNode addTrue Failed");
}

int CJsonNode::addFalse(const char *name)
{
    if (!ensureObject(false)) return -1;
    return addItem(m_impl->item, name, cJSON_CreateFalse(), "JsonNode addFalse Failed");
}

int CJsonNode::addChild(const char *name, int value)
{
    if (!ensureObject(false)) return -1;
    return addItem(m_impl->item, name, cJSON_CreateNumber(value), "JsonNode addChild Int Failed");
}

int CJsonNode::addChild(const char *name, double value)
{
    if (!ensureObject(false)) return -1;
    return addItem(m_impl->item, name, cJSON_CreateNumber(value), "JsonNode addChild Double Failed");
}

int CJsonNode::addChild(const char *name, const char *value)
{
    if (!ensureObject(false)) return -1;
    // A null value still adds an entry, because cJSON_CreateString would fail on null.
    return addItem(m_impl->item, name, cJSON_CreateString(value ? value : ""), "JsonNode addChild String Failed");
}

int CJsonNode::addChild(const char *name, const CJsonNode &node)
{
    if (!ensureObject(false)) return -1;
    if (node.m_impl->item == m_impl->item) return -1;  // a tree cannot hold itself
    cJSON *item = static_cast<cJSON *>(node.takeForAttach());
    // An unset node has nothing to attach; this counts as success and leaves the parent without a
    // new entry.
    if (!item) return 0;
    addItem(m_impl->item, name, item, "JsonNode addChild Node Failed");
    return 0;
}

// Shared by the typed addArray overloads; make turns one value into a cJSON item.
template <typename V, typename F>
static int addArrayOf(CJsonNode &self, cJSON *parent, const char *name, const V *values, int count, F make)
{
    cJSON *arr = cJSON_CreateArray();
    if (!arr) return -1;
    // Null values or a count of 0 or less skip the loop, and an empty array is added.
    for (int i = 0; values && i < count; ++i) {
        cJSON *v = make(values[i]);
        if (v) cJSON_AddItemToArray(arr, v);
    }
    addItem(parent, name, arr, "JsonNode addArray Failed");
    return 0;
}

int CJsonNode::addArray(const char *name, const int *values, int count)
{
    if (!ensureObject(false)) return -1;
    return addArrayOf(*this, m_impl->item, name, values, count, [](int v) { return cJSON_CreateNumber(v); });
}

int CJsonNode::addArray(const char *name, const float *values, int count)
{
    if (!ensureObject(false)) return -1;
    // The float is widened to double, so 0.1f is stored as about 0.10000000149.
    return addArrayOf(*this, m_impl->item, name, values, count, [](float v) { return cJSON_CreateNumber(v); });
}

int CJsonNode::addArray(const char *name, const double *values, int count)
{
    if (!ensureObject(false)) return -1;
    return addArrayOf(*this, m_impl->item, name, values, count, [](double v) { return cJSON_CreateNumber(v); });
}

int CJsonNode::addArray(const char *name, const char *const *values, int count)
{
    if (!ensureObject(false)) return -1;
    // cJSON_CreateString copies the text, so the caller's strings may be released after the call.
    return addArrayOf(*this, m_impl->item, name, values, count,
                      [](const char *v) { return cJSON_CreateString(v ? v : ""); });
}

int CJsonNode::addArray(const CJsonNode &node)
{
    // An unset node becomes an array here, whereas the named add methods make it an object.
    if (!ensureObject(true)) return -1;
    if (node.m_impl->item == m_impl->item) return -1;
    cJSON *item = static_cast<cJSON *>(node.takeForAttach());
    if (!item) return 0;
    if (cJSON_IsArray(m_impl->item)) cJSON_AddItemToArray(m_impl->item, item);
    else addItem(m_impl->item, "", item, "JsonNode addArray Failed");
    return 0;
}

CJsonNode CJsonNode::child(const char *name) const
{
    if (!m_impl->item || !name) {
        INFRA_LOG_ERROR << "CJsonNode Child Failed, Invalid Param!";
        return CJsonNode();
    }
    // The lookup ignores case. A missing name gives an unset node, so lookups can be chained and
    // tested once with valid(). The result borrows from this tree and does not keep it alive.
    return CJsonNode(cJSON_GetObjectItem(m_impl->item, name));
}

// The one getter behind the typed value() overloads: the node must be set
// and of the kind `is` accepts; `take` reads the value out of it.
template <typename T, typename Is, typename Take>
static int readValue(const cJSON *item, const char *kind, T &out, Is is, Take take)
{
    if (!item) {
        INFRA_LOG_ERROR << "CJsonNode valueAs" << kind << " Failed, Invalid Param!";
        return -1;
    }
    if (!is(item)) {
        INFRA_LOG_ERROR << "CJsonNode valueAs" << kind << " INVALID TYPE:" << item->type;
        return -1;
    }
    // Reached after both checks have passed, so on failure the caller's variable keeps its value
    // and can carry a default.
    out = take(item);
    return 0;
}

int CJsonNode::value(int &v) const
{
    return readValue(m_impl->item, "Int", v, [](const cJSON *i) { return cJSON_IsNumber(i) != 0; },
                     [](const cJSON *i) { return i->valueint; });
}

int CJsonNode::value(double &v) const
{
    return readValue(m_impl->item, "Double", v, [](const cJSON *i) { return cJSON_IsNumber(i) != 0; },
                     [](const cJSON *i) { return i->valuedouble; });
}

int CJsonNode::value(std::string &v) const
{
    // The null test belongs to the type check because building a std::string from null is
    // undefined.
    return readValue(m_impl->item, "String", v,
                     [](const cJSON *i) { return cJSON_IsString(i) != 0 && i->valuestring != nullptr; },
                     [](const cJSON *i) { return std::string(i->valuestring); });
}

int CJsonNode::value(bool &v) const
{
    // Numbers are not accepted as booleans: a stored 1 returns -1 here.
    return readValue(m_impl->item, "Bool", v, [](const cJSON *i) { return cJSON_IsBool(i) != 0; },
                     [](const cJSON *i) { return cJSON_IsTrue(i) != 0; });
}

// An empty array gives 0, while -1 means the node is unset or not an array.
int CJsonNode::arraySize() const
{
    if (!m_impl->item) {
        INFRA_LOG_ERROR << "CJsonNode arraySize Failed, Invalid Param!";
        return -1;
    }
    if (!cJSON_IsArray(m_impl->item)) {
        INFRA_LOG_ERROR << "CJsonNode arraySize NOT ARRAY TYPE:" << m_impl->item->type;
        return -1;
    }
    return cJSON_GetArraySize(m_impl->item);
}

CJsonNode CJsonNode::arrayNode(int index) const
{
    if (!m_impl->item) {
        INFRA_LOG_ERROR << "CJsonNode arrayNode Failed, Invalid Param!";
        return CJsonNode();
    }
    if (!cJSON_IsArray(m_impl->item)) {
        INFRA_LOG_ERROR << "CJsonNode arraySize NOT ARRAY TYPE:" << m_impl->item->type;
        return CJsonNode();
    }
    if (index < 0) return CJsonNode();
    if (index >= cJSON_GetArraySize(m_impl->item)) {
        INFRA_LOG_ERROR << "CJsonNode arrayItem INVALID INDEX!";
        return CJsonNode();
    }
    // cJSON arrays are linked lists, so both the size check and this lookup walk the elements; a
    // loop over all indexes takes quadratic time.
    return CJsonNode(cJSON_GetArrayItem(m_impl->item, index));
}

int CJsonNode::deleteChild(const char *name)
{
    if (!m_impl->item) {
        INFRA_LOG_ERROR << "CJsonNode deleteChild Failed, Invalid Param!";
        return -1;
    }
    if (!name) {
        INFRA_LOG_ERROR << "CJsonNode deleteNode Invalid Params";
        return -1;
    }
    // Frees the whole subtree, so nodes obtained earlier from it must not be used afterwards. A
    // name that is not present still returns 0.
    cJSON_DeleteItemFromObject(m_impl->item, name);
    return 0;
}

// ---- CJsonWriter ----

struct CJsonWriterImpl {
    // Declared before node because members are initialised in declaration order and node is built
    // from root.
    cJSON *root;
    CJsonNode node;
    CJsonWriterImpl() : root(cJSON_CreateObject()), node(root) {}
    // node borrows root and will not free it, so the deletion happens here.
    ~CJsonWriterImpl() { cJSON_Delete(root); }
};

CJsonWriter::CJsonWriter() : m_impl(new CJsonWriterImpl) {}
CJsonWriter::~CJsonWriter() { delete m_impl; }

std::string CJsonWriter::string() const { return m_impl->node.string(); }
int CJsonWriter::addTrue(const char *name) { return m_impl->node.addTrue(name); }
int CJsonWriter::addFalse(const char *name) { return m_impl->node.addFalse(name); }
int CJsonWriter::addChild(const char *name, int value) { return m_impl->node.addChild(name, value); }
int CJsonWriter::addChild(const char *name, double value) { return m_impl->node.addChild(name, value); }
int CJsonWriter::addChild(const char *name, const char *value) { return m_impl->node.addChild(name, value); }
// A self-started tree now belongs to the writer, so the passed node must not be used after the
// writer is destroyed.
int CJsonWriter::addChild(const char *name, const CJsonNode &node) { return m_impl->node.addChild(name, node); }
int CJsonWriter::addArray(const char *name, const int *values, int count) { return m_impl->node.addArray(name, values, count); }
int CJsonWriter::addArray(const char *name, const float *values, int count) { return m_impl->node.addArray(name, values, count); }
int CJsonWriter::addArray(const char *name, const double *values, int count) { return m_impl->node.addArray(name, values, count); }
int CJsonWriter::addArray(const char *name, const char *const *values, int count) { return m_impl->node.addArray(name, values, count); }

}  // namespace Infra
}  // namespace Brakmont
