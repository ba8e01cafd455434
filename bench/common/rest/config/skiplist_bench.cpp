// The skip-list check of a document of 100,000 hashes (about 9 MB of JSON;
// MD5, SHA-1 and SHA-256 digests, three in five under "skip" with two
// engines each, the rest under "blacklist" and "whitelist"), against
// QJsonDocument::fromJson + toVariantMap of the same text: every posted
// document is parsed first, and the check should cost at most half of that
// (goal: at most 0.5x). Both are timed as a pair.
#include "common/rest/config/skiplistvalidator.h"
#include "platform/system/cryptoatexit.h"
#include "support/paired_timing.h"
#include "support/smoke.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace {

const int kHashes = vrk::bench::rounds(100000, 10000);

QString digest(int index)
{
    static const QCryptographicHash::Algorithm algorithms[] = {QCryptographicHash::Sha256, QCryptographicHash::Sha1,
                                                               QCryptographicHash::Md5};
    const QByteArray seed = QByteArray::number(index);
    return QString::fromLatin1(QCryptographicHash::hash(seed, algorithms[index % 3]).toHex());
}

struct Fixture
{
    QByteArray text;
    QVariantMap document;
    QString lastSkipHash;
};

Fixture &fixture()
{
    static Fixture f = [] {
        Fixture made;
        QVariantMap skip;
        QVariantMap blacklist;
        QVariantMap whitelist;
        for (int i = 0; i < kHashes; ++i) {
            const QString hash = digest(i);
            const QString comment = QStringLiteral("File %1").arg(i);
            switch (i % 5) {
            case 3:
                blacklist.insert(hash, QVariantMap{{"comment", comment}});
                break;
            case 4:
                whitelist.insert(hash, QVariantMap{{"comment", comment}});
                break;
            default:
                skip.insert(hash, QVariantMap{{"comment", comment}, {"engines", QVariantList{"engine-a", "engine-b"}}});
                made.lastSkipHash = hash;
                break;
            }
        }
        const QVariantMap document{{"skip", skip}, {"blacklist", blacklist}, {"whitelist", whitelist}};
        made.text = QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
        made.document = QJsonDocument::fromJson(made.text).object().toVariantMap();
        return made;
    }();
    return f;
}

// The figure means something only if every hash is really looked at: a
// repeat of a "skip" hash under "whitelist", the last section, is found.
bool findsARepeatedHash(const Fixture &f, const vrk::rest::SkiplistValidator &validator)
{
    QVariantMap document = f.document;
    QVariantMap whitelist = document.value("whitelist").toMap();
    whitelist.insert(f.lastSkipHash, QVariantMap{{"comment", "again"}});
    document.insert("whitelist", whitelist);
    return validator.validate(document) == QLatin1String("whitelist");
}

vrk::bench::Pairs pairs;

void check_skiplist(benchmark::State &state)
{
    Fixture &f = fixture();
    const vrk::rest::SkiplistValidator validator(nullptr);
    if (!findsARepeatedHash(f, validator))
        state.SkipWithError("a repeated hash passed the check");
    pairs.compare(
        state, "validate / fromJson+toVariantMap", 0.5,
        [&] {
            const QString answer = validator.validate(f.document);
            if (!answer.isEmpty())
                state.SkipWithError("the generated document was refused");
            benchmark::DoNotOptimize(answer.size());
        },
        [&] {
            const QVariantMap parsed = QJsonDocument::fromJson(f.text).object().toVariantMap();
            benchmark::DoNotOptimize(parsed.size());
        });
}

BENCHMARK(check_skiplist)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(vrk::bench::rounds(12, 2));

} // namespace

int main(int argc, char **argv)
{
    vrk::platform::keepCryptoStateAtExit();
    return vrk::bench::pairedMain(argc, argv, pairs, [] {
        return QString::asprintf("skip list: %.2f MB, %d hashes", double(fixture().text.size()) / 1e6, kHashes)
            .toStdString();
    });
}
