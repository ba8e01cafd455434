#pragma once
// A workflow rule: who may scan and fetch results, from where, with which
// workflow and zone. A rule item keeps its sub-options under dotted keys
// ("allow_local_files.local_paths"); the answer map uses short ones
// ("local_paths"), so an answer read back with fromMap loses them.
//
//   vrk::rest::Rule rule;
//   rule.fromMap(store.listItems("rule").value(0).toMap());
//   rule.zone.fromMap(store.getItem("zone", zoneId));     // not read by fromMap
//   QVariantMap answer = rule.toMap();
//
// Thread safety: a plain value.

#include "common/rest/config/baseentity.h"
#include "common/rest/config/workflow.h"
#include "common/rest/config/zone.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

namespace vrk::rest {

struct Rule : BaseEntity
{
    Rule();

    // Leaves out the certificate, webhook, preference-hash and
    // modification-time members.
    QVariantMap toMap() const override;
    // Leaves zone and workflow alone: the item only names them by id.
    bool fromMap(const QVariantMap &map) override;

    QString description;
    QVariantMap optionValues;
    QVariantMap prefHashes;
    QString name;
    QStringList userAgents;
    bool allowLocalFiles = false;
    bool localFilesWhiteList = false;
    QStringList localPaths;
    QStringList scanAllowed;     // role ids as decimal texts
    QVariantList resultAllowed;  // maps with a "role" key
    QString cert;                // a stored certificate's name, or "None"
    quint64 certValidity = 0;
    bool allowCert = false;
    bool includeWebhookSignature = false;
    quint64 webhookCertificateId = 0;
    Zone zone;
    Workflow workflow;
    qint64 lastModified = 0;
};

} // namespace vrk::rest
