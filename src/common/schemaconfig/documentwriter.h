#pragma once
// The compact JSON text of a stored-form configuration document, byte for
// byte what QJsonDocument writes for the whole map, made without converting
// every item again on every save: the text of each item is kept beside the
// item it was made from, and reused while the document holds that very item
// (the same shared map data, which no one can change while it is kept here).
// A save at 2,000 items thus converts the one item it changed.
//
//   DocumentWriter writer;                      // one per store, owner thread
//   const QString text = writer.write(store.configurationToMap(copy, SchemaConfig::MapForm::Stored));
//
// Thread safety: none; the store uses it on its owner thread only. What it
// keeps is bounded by the last document written: an item no longer in it is
// let go at the next write.

#include <QHash>
#include <QString>
#include <QVariantMap>

namespace vrk::schemaconfig::detail {

class DocumentWriter
{
public:
    // The document's compact JSON text, decoded from UTF-8 as the store
    // publishes it. A map that is not shaped as a stored-form document is
    // written whole by QJsonDocument.
    QString write(const QVariantMap &document);

private:
    struct Kept
    {
        QVariantMap item;
        QString text;
    };
    // Configuration key -> item id -> the item's last text.
    QHash<QString, QHash<quint64, Kept>> m_items;
    int m_lastSize = 0;
};

} // namespace vrk::schemaconfig::detail
