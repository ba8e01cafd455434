#pragma once
// The process's one start of libxml2 and libxmlsec (with its OpenSSL
// engine), and the small node helpers the SAML code shares.
//
//   if (!auth::XmlSecurity::ready()) return refuse("No XML security");
//   QString name = auth::XmlSecurity::wholeText(nameIdNode);
//
// The libraries are started once and never shut down: the process that
// loaded the module may use them too. No global parser setting is changed.
//
// Thread safety: ready() may be called from any thread; the helpers only
// read the nodes they are given.

#include <QString>

#include <libxml/tree.h>

namespace auth {

class XmlSecurity
{
public:
    static constexpr const char *kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
    static constexpr const char *kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";
    static constexpr const char *kSignatureNs = "http://www.w3.org/2000/09/xmldsig#";

    // Starts the libraries on the first call; false when they cannot run.
    static bool ready();

    // True for an element of that namespace and local name.
    static bool is(const xmlNode *node, const char *ns, const char *name);
    // The first element child of that namespace and name, or null.
    static xmlNode *child(const xmlNode *parent, const char *ns, const char *name);
    // An attribute without namespace; empty when absent.
    static QString attribute(const xmlNode *node, const char *name);
    // All text below the node, joined: a comment or CDATA section cannot cut
    // a value in two.
    static QString wholeText(const xmlNode *node);
};

} // namespace auth
