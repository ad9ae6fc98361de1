// A view of one cJSON value with typed reads, array access and members to
// add (CJsonNode), and an owned JSON object printed as formatted text
// (CJsonWriter).
//
// Ownership: a node views an item and never frees an item it merely views.
// A tree that a node starts itself (the first add on an invalid node) is
// owned by that node and its copies and freed with the last of them,
// unless it has been attached to another tree (addChild / addArray of a
// node), which then owns it.  Attaching an item that already belongs to
// another tree attaches a copy of it, so no item ever has two owners.
#pragma once

#include <string>

namespace Brakmont {
namespace Infra {

struct CJsonNodeImpl;

class CJsonNode {
public:
    CJsonNode();
    explicit CJsonNode(void *item);
    CJsonNode(const CJsonNode &o);
    CJsonNode &operator=(const CJsonNode &o);
    ~CJsonNode();

    bool valid() const;
    std::string string() const;

    int addTrue(const char *name);
    int addFalse(const char *name);
    int addChild(const char *name, int value);
    int addChild(const char *name, double value);
    int addChild(const char *name, const char *value);
    int addChild(const char *name, const std::string &value) { return addChild(name, value.c_str()); }
    int addChild(const char *name, const CJsonNode &node);
    int addArray(const char *name, const int *values, int count);
    int addArray(const char *name, const float *values, int count);
    int addArray(const char *name, const double *values, int count);
    int addArray(const char *name, const char *const *values, int count);
    int addArray(const CJsonNode &node);

    CJsonNode child(const char *name) const;
    int value(int &v) const;
    int value(double &v) const;
    int value(std::string &v) const;
    int value(bool &v) const;
    int arraySize() const;
    CJsonNode arrayNode(int index) const;
    int deleteChild(const char *name);

    // The cJSON item viewed (null for an invalid node).
    void *item() const;

private:
    friend class CJsonWriter;
    bool ensureObject(bool array);
    // The item to attach to another tree: the item itself when this node
    // owns it as a free root (ownership passes on), else a copy.
    void *takeForAttach() const;
    CJsonNodeImpl *m_impl;
};

struct CJsonWriterImpl;

class CJsonWriter {
public:
    CJsonWriter();
    ~CJsonWriter();
    CJsonWriter(const CJsonWriter &) = delete;
    CJsonWriter &operator=(const CJsonWriter &) = delete;

    std::string string() const;
    int addTrue(const char *name);
    int addFalse(const char *name);
    int addChild(const char *name, int value);
    int addChild(const char *name, double value);
    int addChild(const char *name, const char *value);
    int addChild(const char *name, const std::string &value) { return addChild(name, value.c_str()); }
    int addChild(const char *name, const CJsonNode &node);
    int addArray(const char *name, const int *values, int count);
    int addArray(const char *name, const float *values, int count);
    int addArray(const char *name, const double *values, int count);
    int addArray(const char *name, const char *const *values, int count);

private:
    CJsonWriterImpl *m_impl;
};

}  // namespace Infra
}  // namespace Brakmont
