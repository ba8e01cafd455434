#include "xmlsecurity.h"

#include <libxml/parser.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmlsec.h>

#include <cstring>
#include <mutex>

namespace auth {
namespace {

// Every refused answer would otherwise print xmlsec's report, with text the
// sender chose, on the host's stderr; the refusal itself is the answer.
void quiet(const char *, int, const char *, const char *, const char *, int, const char *) {}

bool startLibraries()
{
    xmlInitParser();
    if (xmlSecCheckVersion() != 1)
        return false;
    // Another user in this process (the host program, or a second copy of
    // this code) may have started the libraries already; starting them again
    // would empty their registries under that user.
    if (xmlSecTransformIdsGet()->id == nullptr && xmlSecInit() < 0)
        return false;
    if (xmlSecTransformIdListFind(xmlSecTransformIdsGet(), xmlSecOpenSSLTransformRsaSha256GetKlass()) != 1
        && (xmlSecOpenSSLAppInit(nullptr) < 0 || xmlSecOpenSSLInit() < 0))
        return false;
    // Set last: xmlSecOpenSSLInit puts the engine's own printing callback in.
    xmlSecErrorsSetCallback(quiet);
    return true;
}

} // namespace

bool XmlSecurity::ready()
{
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = startLibraries(); });
    return started;
}

bool XmlSecurity::is(const xmlNode *node, const char *ns, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href
           && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0
           && std::strcmp(reinterpret_cast<const char *>(node->ns->href), ns) == 0;
}

xmlNode *XmlSecurity::child(const xmlNode *parent, const char *ns, const char *name)
{
    if (!parent)
        return nullptr;
    for (xmlNode *node = parent->children; node; node = node->next) {
        if (is(node, ns, name))
            return node;
    }
    return nullptr;
}

QString XmlSecurity::attribute(const xmlNode *node, const char *name)
{
    if (!node)
        return {};
    xmlChar *value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name));
    if (!value)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

QString XmlSecurity::wholeText(const xmlNode *node)
{
    if (!node)
        return {};
    xmlChar *content = xmlNodeGetContent(node);
    if (!content)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(content));
    xmlFree(content);
    return text;
}

} // namespace auth
