/*
 * Decides whether a settings or field name denotes a secret. isSensitiveKey takes the last dotted
 * part and tries, in order, the whole-name list, substring fragments, then whole words from
 * words(), ending with a last word of "key".
 */
#include "common/base/sensitivekeys.h"

namespace vrk {

namespace {

const char *const kFragments[] = {"password", "passwd", "secret", "token", "credential", "apikey", "api_key", "licen"};
// Too short to look for inside other words ("bypass", "passive").
const char *const kWords[] = {"pass", "pwd"};

// Splits at each character that is not a letter or digit and where a lower-case letter meets an
// upper-case one: "smtpPass_x" gives smtp, pass, x. Runs of capitals stay joined, so "APIKey" is
// the single word apikey.
QStringList words(const QString &name)
{
    QStringList out;
    QString word;
    QChar previous;
    for (const QChar c : name) {
        if (!c.isLetterOrNumber()) {
            if (!word.isEmpty())
                out << word.toLower();
            word.clear();
        } else {
            if (c.isUpper() && previous.isLower() && !word.isEmpty()) {
                out << word.toLower();
                word.clear();
            }
            word += c;
        }
        previous = c;
    }
    if (!word.isEmpty())
        out << word.toLower();
    return out;
}

} // namespace

const QStringList &sensitiveKeyNames()
{
    static const QStringList names{QStringLiteral("password"),      QStringLiteral("client_id"),
                                   QStringLiteral("client_secret"), QStringLiteral("redirect_url"),
                                   QStringLiteral("private_key"),   QStringLiteral("idp_redirect_url"),
                                   QStringLiteral("sp_post_url")};
    return names;
}

bool isSensitiveKey(const QString &name)
{
    // section(-1) takes the text after the last dot; a name without dots is taken whole.
    const QString last = name.section(QLatin1Char('.'), -1);
    const QString lower = last.toLower();
    if (sensitiveKeyNames().contains(lower))
        return true;
    for (const char *fragment : kFragments) {
        if (lower.contains(QLatin1String(fragment)))
            return true;
    }
    // Words come from last, not lower, because the change of letter case is what splits
    // "smtpPass".
    const QStringList parts = words(last);
    for (const char *word : kWords) {
        if (parts.contains(QLatin1String(word)))
            return true;
    }
    // "privateKey" and "ssh.host_key" end in the word key, while "monkey" and "keyboard" are
    // single words and do not match.
    return !parts.isEmpty() && parts.last() == QLatin1String("key");
}

} // namespace vrk
