/*
 * Holds the name-to-code tables behind the names() functions declared with the enums. Each table
 * is a function-local static, built on the first call (the language runs that initialisation once,
 * even when first calls race) and returned by reference, so lookups copy nothing.
 */
#include "common/update/packagestate.h"

namespace vrk::update {

const QHash<QString, int> &PackageState::names()
{
    // Keys are the exact spellings, so "Downloaded" or " downloaded" misses; a miss returns the
    // value() default, which must be kept apart from the real code 0 of "downloading".
    static const QHash<QString, int> table{
        {QStringLiteral("downloading"), Downloading},
        {QStringLiteral("downloaded"), Downloaded},
        {QStringLiteral("staging"), Staging},
        {QStringLiteral("production"), Production},
        {QStringLiteral("removed"), Removed},
        {QStringLiteral("temporarily_failed"), TemporarilyFailed},
        {QStringLiteral("permanently_failed"), PermanentlyFailed},
        {QStringLiteral("content_invalid"), ContentInvalid},
        {QStringLiteral("download_failed"), DownloadFailed},
        {QStringLiteral("disabled"), Disabled},
        {QStringLiteral("exporting"), Exporting},
        {QStringLiteral("ready"), Ready},
    };
    return table;
}

const QHash<QString, int> &ContentType::names()
{
    static const QHash<QString, int> table{
        {QStringLiteral("engine"), Engine},
        {QStringLiteral("database"), Database},
    };
    return table;
}

const QHash<QString, int> &UpdateMethod::names()
{
    static const QHash<QString, int> table{
        {QStringLiteral("archive"), Archive},
        {QStringLiteral("file"), File},
    };
    return table;
}

const QHash<QString, int> &EnginePlatform::names()
{
    static const QHash<QString, int> table{
        {QStringLiteral("any"), Any},
        {QStringLiteral("linux"), Linux},
        {QStringLiteral("windows"), Windows},
        {QStringLiteral("wine"), Wine},
        {QStringLiteral("mac"), Mac},
    };
    return table;
}

} // namespace vrk::update
