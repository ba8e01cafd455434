/*
 * Fills a PackageDescriptor from the YAML tree that DescriptorParser read, checking each value as
 * it goes. parse() first hashes the raw content unless the signature is skipped. It then reads the
 * archive, content type, update method, db_api, package version, engine and file list, plus three
 * optional keys. It checks archive and file names, sizes, hashes and the engine id. Any rule
 * broken throws vrk::Exception, and yaml-cpp errors such as a missing required key are rewrapped
 * into one.
 */
#include "common/update/packagedescriptor.h"

#include "common/base/exception.h"
#include "common/log/logger.h"
#include "common/update/packagerecord.h"
#include "common/update/packagestate.h"

#include <QCryptographicHash>
#include <QHash>
#include <QStringList>

#include <yaml-cpp/yaml.h>

#include <string>

namespace vrk::update {

namespace {

const char kCategory[] = "common.update";
// A file whose hash is this word is exempt from the SHA-256 form check in file packages.
const QString kLinkHash = QStringLiteral("link");

[[noreturn]] void throwInvalid(const QString &what, const QString &value)
{
    throw Exception(QStringLiteral("PackageDescriptor: Invalid %1 '%2'").arg(what, value));
}

// Throws a YAML exception for a missing or non-scalar node, so every key read through it is
// required; parse turns that into its invalid-descriptor exception.
QString text(const YAML::Node &node)
{
    return QString::fromStdString(node.as<std::string>());
}

// yaml-cpp reads an empty value as the word "null"; the descriptors the
// system generates itself leave archive values empty.
QString archiveText(const YAML::Node &node)
{
    return node.IsNull() ? QString() : text(node);
}

// An unknown name throws: "content_type: foo" gives "Invalid content_type 'foo'".
int codeOf(const QHash<QString, int> &table, const QString &what, const QString &name)
{
    const auto it = table.constFind(name);
    if (it == table.constEnd())
        throwInvalid(what, name);
    return it.value();
}

// The archive name is joined to the package folder.
bool isPlainFileName(const QString &name)
{
    // Rejects the empty name, "." and "..", and any name with a separator or NUL, so the name
    // cannot leave the folder.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// File packages store each file under its hash as file name.
bool isSha256Hex(const QString &hash)
{
    // 64 hex digits make 32 bytes; upper-case digits are accepted here too.
    if (hash.size() != 64)
        return false;
    for (const QChar c : hash) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

// An empty part passes the loop but fails toUInt, so it is not decimal; so does "99999999999",
// which overflows 32 bits.
bool isDecimal(const QString &part)
{
    for (const QChar c : part) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    }
    bool ok = false;
    part.toUInt(&ok, 10);
    return ok;
}

} // namespace

// databaseDirectory starts as "database" and is replaced only when the descriptor holds
// database_dir.
PackageDescriptor::PackageDescriptor(const QString &path, bool skip)
    : DescriptorParser(path, skip)
    , databaseDirectory(QStringLiteral("database"))
    , m_path(path)
{
}

PackageDescriptor::~PackageDescriptor() = default;

void PackageDescriptor::parse()
{
    // The bytes that were verified, not the file again, which may have
    // changed since.
    if (!skipSignature)
        descriptorHash = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

    const YAML::Node &document = root();
    try {
        const YAML::Node archiveNode = document["archive"];
        archive.hash = archiveText(archiveNode["hash"]);
        archive.name = archiveText(archiveNode["name"]);
        // Size is required even when the archive name is empty.
        archive.size = archiveNode["size"].as<qint64>();
        archive.url = archiveText(archiveNode["url"]);
        // An empty name is allowed and means the package has no archive.
        if (!archive.name.isEmpty() && !isPlainFileName(archive.name))
            throwInvalid(QStringLiteral("archive name"), archive.name);
        if (archive.size < 0)
            throwInvalid(QStringLiteral("archive size"), QString::number(archive.size));

        contentType = codeOf(ContentType::names(), QStringLiteral("content_type"), text(document["content_type"]));
        updateMethod = codeOf(UpdateMethod::names(), QStringLiteral("update_method"), text(document["update_method"]));
        dbApi = document["db_api"].as<int>();
        packageVersion = text(document["package_version"]);

        const YAML::Node engineNode = document["engine"];
        engine.name = text(engineNode["name"]);
        engine.id = text(engineNode["id"]);
        engine.type = text(engineNode["type"]);

        if (const YAML::Node node = document["database_dir"]; node.IsDefined()) {
            databaseDirectory = text(node);
            VRK_LOG(Log::LevelDebug, 967, kCategory, "Database dir has been set to",
                    logField("databaseDirectory", databaseDirectory), logField("engine.id", engine.id));
        }
        if (const YAML::Node node = document["ignore-eicar-test"]; node.IsDefined()) {
            // Only the exact text "yes" turns the flag on; any other value turns it off.
            ignoreEicarTest = text(node) == QLatin1String("yes");
            if (ignoreEicarTest)
                VRK_LOG(Log::LevelDebug, 975, kCategory, "Ignoring eicar test on this package",
                        logField("engine.id", engine.id));
        }
        if (const YAML::Node node = document["yvcom-only-engine"]; node.IsDefined()) {
            yvcomOnlyEngine = text(node) == QLatin1String("yes");
            if (yvcomOnlyEngine)
                VRK_LOG(Log::LevelDebug, 1667, kCategory, "Package is marked as VA.VAD only",
                        logField("engine.id", engine.id));
        }

        // Empty parts are skipped, so "a__3_linux" splits into three parts.
        const QStringList idParts = engine.id.split(QLatin1Char('_'), Qt::SkipEmptyParts);
        if (!isValidEngineId(engine.id)) {
            // These two checks only pick a more precise message; every invalid id still throws.
            if (idParts.size() == 3 && !isDecimal(idParts.at(1)))
                throw Exception(QStringLiteral("PackageDescriptor: Engine interface API version is not a number '%1'")
                                    .arg(idParts.at(1)));
            if (idParts.size() == 3 && !EnginePlatform::names().contains(idParts.at(2)))
                throwInvalid(QStringLiteral("engine platform"), idParts.at(2));
            throw Exception(QStringLiteral("PackageDescriptor: Invalid engine_id '%1'").arg(engine.id));
        }
        // "scanner_3_linux" gives apiVersion 3 and the EnginePlatform code of "linux".
        engine.apiVersion = idParts.at(1).toUInt();
        engine.platform = EnginePlatform::names().value(idParts.at(2));

        const YAML::Node filesNode = document["files"];
        // Iterating a missing key would read as no files.
        filesNode.Type();
        for (const YAML::Node &entry : filesNode) {
            FileInfo file;
            file.hash = text(entry["hash"]);
            file.name = text(entry["name"]);
            file.size = entry["size"].as<qint64>();
            // Only file packages read a url for each file; other methods leave it empty.
            if (updateMethod == UpdateMethod::File)
                file.url = text(entry["url"]);
            // flags is optional: a missing or non-scalar value leaves it empty instead of failing
            // the descriptor.
            try {
                file.flags = text(entry["flags"]);
            } catch (const YAML::Exception &) {
                file.flags.clear();
            }
            if (file.size < 0)
                throwInvalid(QStringLiteral("file size"), QString::number(file.size));
            // Files are stored under their hash in file packages, so only the "link" hash may
            // break the hex form.
            if (updateMethod == UpdateMethod::File && file.hash != kLinkHash && !isSha256Hex(file.hash))
                throwInvalid(QStringLiteral("file hash"), file.hash);
            files.append(file);
        }
    } catch (const YAML::Exception &e) {
        // Exceptions from throwInvalid are not YAML exceptions and pass through unchanged.
        throw Exception(QStringLiteral("PackageDescriptor is invalid. reason='%1'").arg(QString::fromStdString(e.what())));
    }
}

} // namespace vrk::update
