// Where two TinyXML trees differ ("" when they are the same node for node:
// kinds, names and texts, CDATA or not, attributes in their order), and
// where the namespaces their elements are found in differ, for the tests
// and the fuzz target that hold a reply document against TinyXML's own
// parse of the same text.
#pragma once

#include <tinyxml.h>

#include <string>

#include "soap/hxml.h"

inline std::string xml_tree_difference(const TiXmlNode *a, const TiXmlNode *b, const std::string &path = "")
{
    if (!a || !b) return a == b ? "" : path + ": one side missing";
    const std::string here = path + "/" + a->ValueStr();
    if (a->Type() != b->Type()) return here + ": node kinds differ";
    // A document's value is its file name, which no reader looks at.
    if (a->Type() != TiXmlNode::TINYXML_DOCUMENT && a->ValueStr() != b->ValueStr()) return here + ": '" + a->ValueStr() + "' against '" + b->ValueStr() + "'";
    if (const TiXmlText *ta = a->ToText()) {
        if (ta->CDATA() != b->ToText()->CDATA()) return here + ": CDATA differs";
    }
    if (const TiXmlElement *ea = a->ToElement()) {
        const TiXmlAttribute *x = ea->FirstAttribute(), *y = b->ToElement()->FirstAttribute();
        for (; x && y; x = x->Next(), y = y->Next()) {
            if (x->NameTStr() != y->NameTStr() || x->ValueStr() != y->ValueStr())
                return here + ": attribute " + x->Name() + "=\"" + x->Value() + "\" against " + y->Name() + "=\"" +
                       y->Value() + "\"";
        }
        if (x || y) return here + ": attribute counts differ";
    }
    if (const TiXmlDeclaration *da = a->ToDeclaration()) {
        const TiXmlDeclaration *db = b->ToDeclaration();
        if (std::string(da->Version()) != db->Version() || std::string(da->Encoding()) != db->Encoding() ||
            std::string(da->Standalone()) != db->Standalone())
            return here + ": declarations differ";
    }
    const TiXmlNode *x = a->FirstChild(), *y = b->FirstChild();
    for (; x && y; x = x->NextSibling(), y = y->NextSibling()) {
        std::string d = xml_tree_difference(x, y, here);
        if (!d.empty()) return d;
    }
    if (x || y) return here + ": child counts differ";
    return "";
}

// The first element (in document order) whose namespace, as
// hxml_namespace_of finds it, differs between two trees of the same shape
// ("" when none does).
inline std::string xml_namespace_difference(const TiXmlNode *a, const TiXmlNode *b)
{
    for (; a && b; a = a->NextSibling(), b = b->NextSibling()) {
        if (a->ToElement() && b->ToElement()) {
            auto *ea = const_cast<TiXmlElement *>(a->ToElement());
            auto *eb = const_cast<TiXmlElement *>(b->ToElement());
            const std::string na = hxml_namespace_of(ea), nb = hxml_namespace_of(eb);
            if (na != nb) return a->ValueStr() + ": '" + na + "' against '" + nb + "'";
        }
        std::string d = xml_namespace_difference(a->FirstChild(), b->FirstChild());
        if (!d.empty()) return d;
    }
    return a || b ? "shapes differ" : "";
}
