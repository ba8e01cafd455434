#pragma once
// Fills a PostgresInfo from a deciphered connection-information object,
// after checking it with PostgresInfoValidator. "db_connection" is never
// read: the service takes it from the settings.
//
//   vrk::core::PostgresInfoReader reader(vrk::jsonToVariantMap(text));
//   QString error;
//   if (!reader.load(error)) report(error);  // "config file is invalid, host is empty"
//   vrk::core::PostgresInfo info = reader.info();
//
// Thread safety: none of its own.

#include "core/postgres/postgresinfo.h"

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace vrk {
namespace core {

class PostgresInfoReader
{
public:
    PostgresInfoReader();
    explicit PostgresInfoReader(const QVariantMap &source);

    // True with the record filled; false with the error text set and the
    // record left at its defaults.
    bool load(QString &error);

    PostgresInfo info() const { return m_info; }

    // Field key -> key it is looked up under in the source (each its own).
    const QMap<QString, QString> &keyMap() const { return m_keyMap; }

private:
    void readFields();
    QVariant value(const char *key) const;

    QVariantMap m_source;
    PostgresInfo m_info;
    QMap<QString, QString> m_keyMap;
};

} // namespace core
} // namespace vrk
