// The password, API-key and reset-token statics of the user feature: they
// work on a user's data map only and touch no database.
#include "common/rest/users/userfeature.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QVariantList>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vrk::rest {

namespace {

// Keys of a user's data map; each old_passwords entry reuses the password, salt and iteration
// keys.
const QString kPassword = QStringLiteral("password");
const QString kSalt = QStringLiteral("salt");
const QString kIterations = QStringLiteral("password_iterations");
const QString kOldPasswords = QStringLiteral("old_passwords");
const QString kResetToken = QStringLiteral("reset_password_token");

// SHA-256 output size in bytes; hashPassword turns it into 64 hex characters.
constexpr int kHashBytes = 32;

// CRYPTO_memcmp takes the same time wherever the bytes differ; a length mismatch returns early,
// which reveals only the length.
bool sameText(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// One old_passwords entry, always tagged with the current default count, because it is built
// beside a hash just made with that count.
QVariantMap historyEntry(const QString &salt, const QString &hash)
{
    return {{kSalt, salt}, {kPassword, hash}, {kIterations, UserFeature::kPasswordIterations}};
}

// Writes a new salt from ConfigFeature::generateId into salt and hashes with the default iteration
// count.
QString freshHash(const QString &password, QString &salt)
{
    salt = ConfigFeature::generateId();
    return UserFeature::hashPassword(password, salt);
}

// The first missing class in the order users are told about them.
QString complexityReason(const QString &password)
{
    // Classes are tried in order, so only the first missing one is reported: "abc123" has
    // lowercase letters and digits but no uppercase, so the uppercase reason is returned.
    struct Class
    {
        QRegularExpression pattern;
        const char *reason;
    };
    static const Class classes[] = {
        {QRegularExpression(QStringLiteral("[a-z]")),
         "Must have at least 1 lowercase letter of European languages (a through z)"},
        {QRegularExpression(QStringLiteral("[A-Z]")),
         "Must have at least 1 uppercase letter of European languages (A through Z)"},
        {QRegularExpression(QStringLiteral("[0-9]")), "Must have at least 1 base 10 digits (0 through 9)"},
        {QRegularExpression(QStringLiteral("[^A-Za-z0-9]")),
         "Must have at least 1 non-alphanumeric characters (special characters): "
         "(~!@#$%^&*_-+=`|(){}[]:;\"'<>,.?/)"},
    };
    for (const Class &c : classes)
        if (!c.pattern.match(password).hasMatch())
            return QString::fromLatin1(c.reason);
    // Empty means the password has every class.
    return QString();
}

} // namespace

// Password and salt are hashed as UTF-8; the result is lowercase hex, or empty when iterations is
// below 1 or OpenSSL fails.
QString UserFeature::hashPassword(const QString &password, const QString &salt, int iterations)
{
    const QByteArray secret = password.toUtf8();
    const QByteArray saltBytes = salt.toUtf8();
    unsigned char derived[kHashBytes];
    const auto *saltData = reinterpret_cast<const unsigned char *>(saltBytes.constData());
    // The count check short-circuits, so PKCS5_PBKDF2_HMAC never runs with a count below 1.
    if (iterations < 1
        || PKCS5_PBKDF2_HMAC(secret.constData(), secret.size(), saltData, saltBytes.size(), iterations, EVP_sha256(),
                             kHashBytes, derived)
               != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(derived), kHashBytes).toHex());
}

bool UserFeature::passwordMatches(const QVariantMap &entry, const QString &password)
{
    // An entry without a count is treated as hashed at the current default; a count that does not
    // parse as an integer never matches.
    int iterations = kPasswordIterations;
    if (entry.contains(kIterations)) {
        bool ok = false;
        iterations = entry.value(kIterations).toInt(&ok);
        if (!ok)
            return false;
    }
    const QByteArray stored = entry.value(kPassword).toString().toLatin1();
    const QByteArray offered = hashPassword(password, entry.value(kSalt).toString(), iterations).toLatin1();
    // A failed hash is empty and must never match an entry that lost its hash.
    return offered.size() == kHashBytes * 2 && sameText(stored, offered);
}

// Checks length, then complexity, then history, and stops at the first failure with error set and
// user untouched.
bool UserFeature::checkPasswordPolicy(const QVariantMap &policy, User &user, QString &error)
{
    const QString password = user.data.value(kPassword).toString();
    // A missing setting reads as 0, which turns the history check off.
    const uint range = policy.value(QStringLiteral("password_history_range")).toUInt();

    const QString minimumKey = QStringLiteral("minimum_password_length");
    const uint minimum = policy.value(minimumKey).toUInt();
    // A missing minimum, or 0, means no length limit; size counts UTF-16 code units.
    if (policy.contains(minimumKey) && minimum != 0 && uint(password.size()) < minimum) {
        error = QStringLiteral("Password must have at least %1 characters.").arg(minimum);
        return false;
    }

    const QString complexityKey = QStringLiteral("password_complexity");
    if (policy.contains(complexityKey) && policy.value(complexityKey).toBool()) {
        const QString reason = complexityReason(password);
        if (!reason.isEmpty()) {
            error = QStringLiteral("The given password does not meet password policy: %1").arg(reason);
            return false;
        }
    }

    // Only the newest range entries are compared: with range 3 and five entries, the first three
    // are checked.
    QVariantList history = user.data.value(kOldPasswords).toList();
    if (range != 0 && !history.isEmpty()) {
        while (uint(history.size()) > range)
            history.removeLast();
        for (const QVariant &entry : qAsConst(history)) {
            if (!passwordMatches(entry.toMap(), password))
                continue;
            error = range == 1 ? QStringLiteral("Your new password must be different from your last password")
                               : QStringLiteral("Your new password must be different from your last %1 passwords")
                                     .arg(range);
            return false;
        }
    }
    // Room for the hash the preparation puts in front.
    while (!history.isEmpty() && uint(history.size()) >= range)
        history.removeLast();
    // Written even when the user had no history, so the following preparation finds old_passwords
    // and records the new hash.
    user.data.insert(kOldPasswords, history);
    return true;
}

// A new user starts with a history holding only the new hash; a map without a password is left as
// it is.
void UserFeature::prepareNewPassword(QVariantMap &data)
{
    if (!data.contains(kPassword))
        return;
    QString salt;
    const QString hash = freshHash(data.value(kPassword).toString(), salt);
    data.insert(kSalt, salt);
    data.insert(kPassword, hash);
    data.insert(kIterations, kPasswordIterations);
    if (data.contains(kOldPasswords))
        data.insert(kOldPasswords, QVariantList{historyEntry(salt, hash)});
}

void UserFeature::prepareChangedPassword(QVariantMap &data)
{
    // A salt already present means the password is a stored hash, so it is not hashed a second
    // time.
    if (!data.contains(kPassword) || data.contains(kSalt))
        return;
    QString salt;
    const QString hash = freshHash(data.value(kPassword).toString(), salt);
    if (data.contains(kOldPasswords)) {
        QVariantList history = data.value(kOldPasswords).toList();
        // The newest entry goes first, matching checkPasswordPolicy, which trims from the back.
        history.prepend(historyEntry(salt, hash));
        data.insert(kOldPasswords, history);
    }
    data.insert(kSalt, salt);
    data.insert(kPassword, hash);
    data.insert(kIterations, kPasswordIterations);
}

// Each character is drawn uniformly from 16 symbols, 4 bits each; a length of 0 or less gives an
// empty key.
QString UserFeature::generateApiKey(int length)
{
    static const char alphabet[] = "0123456789ABCDEF";
    QString key;
    if (length <= 0)
        return key;
    key.reserve(length);
    QRandomGenerator *random = QRandomGenerator::system();
    for (int i = 0; i < length; ++i)
        key.append(QLatin1Char(alphabet[random->bounded(16)]));
    return key;
}

QString UserFeature::hashResetToken(const QString &token)
{
    return hashedResetToken(token);
}

bool UserFeature::resetTokenMatches(const User &user, const QString &token)
{
    const QByteArray stored = user.data.value(kResetToken).toString().toLatin1();
    // An empty stored token or an empty offered token never matches, so a user with no pending
    // reset cannot be matched.
    if (stored.isEmpty() || token.isEmpty())
        return false;
    return sameText(stored, hashResetToken(token).toLatin1());
}

} // namespace vrk::rest
