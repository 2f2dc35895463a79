#include "engine/format/plist.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace velmora::plist {

namespace {

using Document = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

bool blank(const xmlNode* node) {
    return node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE ||
           (node->type == XML_TEXT_NODE && xmlIsBlankNode(node) != 0);
}

// The element children of node in order; nothing when node holds anything else than elements,
// blank text, comments and processing instructions.
std::optional<std::vector<const xmlNode*>> elements(const xmlNode* node) {
    std::vector<const xmlNode*> out;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            out.push_back(child);
        else if (!blank(child))
            return std::nullopt;
    }
    return out;
}

// The text of a <key> or <string>: only text and CDATA count, so an entity reference or a nested
// element makes it no text at all.
std::optional<std::string> text(const xmlNode* node) {
    std::string out;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)
            return std::nullopt;
        if (child->content != nullptr)
            out += reinterpret_cast<const char*>(child->content);
    }
    return out;
}

void quiet(void*, const char*, ...) {}

} // namespace

Strings strings(std::string_view xml, std::initializer_list<std::string_view> wanted) {
    const auto refused = [](std::string why) { return Strings{{}, std::move(why)}; };
    if (xml.size() > static_cast<std::size_t>(INT_MAX))
        return refused("Info.plist is too large");
    // NONET and no NOENT or DTDLOAD: no external subset is fetched and no entity is expanded.
    // Errors are not printed; the caller reports one line.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // Some errors (encoding ones) are printed by the generic handler whatever the options say.
    xmlSetGenericErrorFunc(nullptr, &quiet);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    const Document document(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "Info.plist", nullptr, options),
        &xmlFreeDoc);
    if (!document)
        return refused("Info.plist is not well-formed XML");
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (root == nullptr || !named(root, "plist"))
        return refused("Info.plist has no <plist> root");
    const auto top = elements(root);
    if (!top || top->size() != 1 || !named(top->front(), "dict"))
        return refused("Info.plist does not hold one <dict>");
    const auto entries = elements(top->front());
    if (!entries || entries->size() % 2 != 0)
        return refused("Info.plist's <dict> is not a list of keys and values");

    Strings read;
    std::set<std::string> keys;
    for (std::size_t i = 0; i < entries->size(); i += 2) {
        const xmlNode* key = (*entries)[i];
        const xmlNode* value = (*entries)[i + 1];
        const std::optional<std::string> name = named(key, "key") ? text(key) : std::nullopt;
        if (!name)
            return refused("Info.plist's <dict> is not a list of keys and values");
        if (!keys.insert(*name).second)
            return refused("Info.plist repeats the key " + *name);
        if (std::find(wanted.begin(), wanted.end(), *name) == wanted.end())
            continue;
        if (!named(value, "string"))
            return refused("Info.plist's " + *name + " is not a <string>");
        std::optional<std::string> string = text(value);
        if (!string)
            return refused("Info.plist's " + *name + " is not plain text");
        read.values.emplace(*name, std::move(*string));
    }
    return read;
}

} // namespace velmora::plist
