/*
 * Produces the compact JSON text QJsonDocument would write for a stored-form document, but builds
 * the "config" object by hand so that each item's text can be reused. write() walks each
 * configuration entry. Item-type entries are written item by item, and each id is looked up in
 * m_items from the previous call. Other entries and the keys outside "config" are written by
 * QJsonDocument. The items met are gathered into a fresh table that replaces m_items, so an item
 * gone from the document is dropped. Any shape it does not handle makes it return
 * compact(document) at once.
 */
#include "common/schemaconfig/documentwriter.h"
#include "common/schemaconfig/schemaconfig_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <utility>

namespace vrk::schemaconfig::detail {

namespace {

// Pieces of the text are decoded one by one: each is whole UTF-8, so
// together they decode as the whole text would.
QString compact(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// A key as QJsonDocument escapes it, quotes included.
QString keyText(const QString &key)
{
    const QByteArray text = QJsonDocument(QJsonArray{QJsonValue(key)}).toJson(QJsonDocument::Compact);
    // text is the one-element array, e.g. ["a"]; dropping its first and last character leaves "a"
    // with its quotes and escapes exactly as QJsonDocument writes a key.
    return QString::fromUtf8(text.constData() + 1, text.size() - 2);
}

bool isItemTypeEntry(const QVariantMap &entry)
{
    // Only an entry whose items value is a list, and whose other keys are at most the order key,
    // is written item by item; any extra key sends the entry to compact() whole.
    if (!isList(entry.value(kItems)))
        return false;
    for (auto it = entry.constBegin(); it != entry.constEnd(); ++it) {
        if (it.key() != kItems && it.key() != kOrder)
            return false;
    }
    return true;
}

} // namespace

QString DocumentWriter::write(const QVariantMap &document)
{
    const QVariant configValue = document.value(kConfig);
    if (configValue.userType() != QMetaType::QVariantMap)
        return compact(document);
    const QVariantMap config = configValue.toMap();
    // QJsonDocument writes keys in QVariantMap order; the outer keys are
    // spliced in front of the rest, written by QJsonDocument itself.
    QVariantMap rest = document;
    rest.remove(kConfig);
    for (auto it = rest.constBegin(); it != rest.constEnd(); ++it) {
        // QJsonDocument writes keys in sorted order, so putting config first is right only when no
        // other top-level key sorts before it; otherwise the whole document is written in one go.
        if (it.key() < kConfig)
            return compact(document);
    }

    QHash<QString, QHash<quint64, Kept>> kept;
    QString out;
    out.reserve(m_lastSize + 4096);
    out.append(QLatin1Char('{'));
    out.append(keyText(kConfig));
    out.append(QLatin1String(":{"));
    bool firstEntry = true;
    for (auto entryIt = config.constBegin(); entryIt != config.constEnd(); ++entryIt) {
        if (!firstEntry)
            out.append(QLatin1Char(','));
        firstEntry = false;
        out.append(keyText(entryIt.key()));
        out.append(QLatin1Char(':'));
        const QVariantMap entry = entryIt.value().toMap();
        if (entryIt.value().userType() != QMetaType::QVariantMap || !isItemTypeEntry(entry)) {
            // A non-map entry abandons the half-built text and falls back to the whole document,
            // while a map that is not an item-type entry is written whole in place.
            if (entryIt.value().userType() != QMetaType::QVariantMap)
                return compact(document);
            out.append(compact(entry));
            continue;
        }
        QHash<quint64, Kept> &previous = m_items[entryIt.key()];
        QHash<quint64, Kept> &next = kept[entryIt.key()];
        out.append(QLatin1Char('{'));
        out.append(keyText(kItems));
        out.append(QLatin1String(":["));
        const QVariantList items = entry.value(kItems).toList();
        next.reserve(items.size());
        bool firstItem = true;
        for (const QVariant &element : items) {
            if (element.userType() != QMetaType::QVariantMap)
                return compact(document);
            if (!firstItem)
                out.append(QLatin1Char(','));
            firstItem = false;
            const QVariantMap item = element.toMap();
            const quint64 id = itemId(item);
            auto found = previous.find(id);
            // Text is reused only when the cached map and the current one share their data; the
            // entry is moved out of previous, so a second item with the same id is converted
            // again.
            if (found != previous.end() && found->item.isSharedWith(item)) {
                out.append(found->text);
                next.insert(id, std::move(found.value()));
                previous.erase(found);
                continue;
            }
            const QString text = compact(item);
            out.append(text);
            next.insert(id, Kept{item, text});
        }
        out.append(QLatin1Char(']'));
        const auto order = entry.constFind(kOrder);
        if (order != entry.constEnd()) {
            out.append(QLatin1Char(','));
            out.append(keyText(kOrder));
            out.append(QLatin1Char(':'));
            const QString text = compact(QVariantMap{{kOrder, order.value()}});
            // {"order":[...]} without its braces and key.
            const int start = keyText(kOrder).size() + 2;
            // The offset skips the opening brace, the quoted key and the colon, and the length
            // leaves off the closing brace, so only the value's own text is appended.
            out.append(text.constData() + start, text.size() - start - 1);
        }
        out.append(QLatin1Char('}'));
    }
    out.append(QLatin1Char('}'));
    if (!rest.isEmpty()) {
        const QString tail = compact(rest);
        out.append(QLatin1Char(','));
        // The tail's opening brace is dropped after the comma, and its closing brace closes the
        // whole document.
        out.append(tail.constData() + 1, tail.size() - 1);
    } else {
        out.append(QLatin1Char('}'));
    }
    // The cache is replaced only after a full write.
    m_items = std::move(kept);
    m_lastSize = out.size();
    return out;
}

} // namespace vrk::schemaconfig::detail
