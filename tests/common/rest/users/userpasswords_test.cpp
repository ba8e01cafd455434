// Password hashes, the password policy with its history, the preparation of
// a new or changed password, API keys and reset tokens. Hashes at the full
// cost take a noticeable fraction of a second, so most entries here carry a
// small iteration count of their own.
#include "common/rest/users/user.h"
#include "common/rest/users/userdirectory.h"
#include "common/rest/users/userfeature.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QVariantList>

#include <vector>

namespace {

using vrk::rest::User;
using vrk::rest::UserFeature;

constexpr int kCheapIterations = 1000;

const QString kVectorSalt = "0123456789abcdef0123456789abcdef";
const QString kVectorHash = "27bb6d2a4d4bfa2deecb46588b9bb8b26a5483b30b50c668918e2c6af9baa1aa";

// Same three keys as a stored user entry, so the result serves both as a history entry and as a
// user's data.
QVariantMap cheapEntry(const QString &password, const QString &salt)
{
    return {{"salt", salt},
            {"password", UserFeature::hashPassword(password, salt, kCheapIterations)},
            {"password_iterations", kCheapIterations}};
}

// A user offering `password` with a history of p1 (newest) to p5.
User userWithFiveOldPasswords(const QString &password)
{
    // History runs p1 (newest) to p5, each with its own salt1 to salt5, so the salts that survive
    // trimming show which entries were kept.
    QVariantList history;
    for (int i = 1; i <= 5; ++i)
        history << cheapEntry(QString("p%1").arg(i), QString("salt%1").arg(i));
    User user;
    user.directoryType = vrk::rest::DirectoryLocal;
    // The password is still plain text here, as the policy check reads it before any preparation
    // hashes it.
    user.data = {{"password", password}, {"old_passwords", history}};
    return user;
}

// Salts come back in history order; data without old_passwords gives an empty list.
QStringList saltsOf(const QVariantMap &data)
{
    QStringList salts;
    for (const QVariant &entry : data.value("old_passwords").toList())
        salts << entry.toMap().value("salt").toString();
    return salts;
}

// Exact text checkPasswordPolicy reports for a missing special character; the complexity rows add
// the common prefix in front of it.
const QString kSpecialReason = "Must have at least 1 non-alphanumeric characters (special characters): "
                               "(~!@#$%^&*_-+=`|(){}[]:;\"'<>,.?/)";

} // namespace

TEST(PasswordHash, KnownVectorAndConstantTimeMatch)
{
    EXPECT_EQ(UserFeature::hashPassword("Secret1!", kVectorSalt), kVectorHash);

    // Without its own count an entry was made at the current cost.
    const QVariantMap stored{{"salt", kVectorSalt}, {"password", kVectorHash}};
    EXPECT_TRUE(UserFeature::passwordMatches(stored, "Secret1!"));
}

TEST(PasswordHash, MatchNeedsTheSamePasswordSaltOrderAndCount)
{
    const QVariantMap entry = cheapEntry("Secret1!", "salt-a");
    // 64 lowercase hex characters, the 32-byte digest written out.
    EXPECT_EQ(entry.value("password").toString().size(), 64);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(entry.value("password").toString()).hasMatch());

    struct Row
    {
        const char *what;
        QVariantMap entry;
        QString offered;
        bool matches;
    };
    // Copies the valid entry and overrides one key, so each row breaks exactly one input.
    auto changed = [&entry](const QString &key, const QVariant &value) {
        QVariantMap copy = entry;
        copy.insert(key, value);
        return copy;
    };
    const QString hash = entry.value("password").toString();
    // The comparison is an exact string match: case matters, a cut hash fails, and the count is
    // read as a number (1000.0 matches, "many" and 0 do not); the "no hash" row makes sure a
    // missing stored hash never equals the empty hash a zero count yields.
    const std::vector<Row> rows = {
        {"same", entry, "Secret1!", true},
        {"other password", entry, "Secret1?", false},
        {"empty password", entry, "", false},
        {"other salt", changed("salt", "salt-b"), "Secret1!", false},
        {"salt and password swapped", cheapEntry("salt-a", "Secret1!"), "Secret1!", false},
        {"other count", changed("password_iterations", 999), "Secret1!", false},
        {"count as JSON number", changed("password_iterations", 1000.0), "Secret1!", true},
        {"count unreadable", changed("password_iterations", "many"), "Secret1!", false},
        {"count zero", changed("password_iterations", 0), "Secret1!", false},
        {"hash cut short", changed("password", hash.left(63)), "Secret1!", false},
        {"hash in capitals", changed("password", hash.toUpper()), "Secret1!", false},
        {"no hash", QVariantMap{{"salt", "salt-a"}, {"password_iterations", 0}}, "", false},
        {"no hash, salt or count", QVariantMap{{"email", "a@localhost"}}, "", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(UserFeature::passwordMatches(row.entry, row.offered), row.matches) << row.what;
    // A zero count yields an empty string rather than a hash.
    EXPECT_EQ(UserFeature::hashPassword("x", "y", 0), "");
}

TEST(PasswordPolicy, LengthThenComplexityInOrder)
{
    struct Row
    {
        const char *policy;
        QString password;
        QString error;   // empty: accepted
    };
    const QString prefix = "The given password does not meet password policy: ";
    const QString lower = prefix + "Must have at least 1 lowercase letter of European languages (a through z)";
    const QString upper = prefix + "Must have at least 1 uppercase letter of European languages (A through Z)";
    const QString digit = prefix + "Must have at least 1 base 10 digits (0 through 9)";
    // A length given as the string "12" is still read; "ABCDEF!!" lacks both a lowercase letter
    // and a digit and reports the lowercase one, while a space and the letter é each satisfy the
    // special-character rule, since "Abc def1" and "Abcdéf1x" have no other such character.
    const std::vector<Row> rows = {
        {R"({"minimum_password_length": 8})", "Abcde1!", "Password must have at least 8 characters."},
        {R"({"minimum_password_length": 8})", "Abcdef1!", ""},
        {R"({"minimum_password_length": "12"})", "short", "Password must have at least 12 characters."},
        {R"({"minimum_password_length": 0})", "", ""},
        {R"({})", "", ""},
        // Length is told before complexity.
        {R"({"minimum_password_length": 4, "password_complexity": true})", "abc",
         "Password must have at least 4 characters."},
        {R"({"password_complexity": true})", "Abcdef1!", ""},
        {R"({"password_complexity": true})", "abcdef1!", upper},
        {R"({"password_complexity": true})", "ABCDEF!!", lower},
        {R"({"password_complexity": true})", "Abcdefg!", digit},
        {R"({"password_complexity": true})", "Abcdefg1", prefix + kSpecialReason},
        {R"({"password_complexity": true})", "Abc def1", ""},
        {R"({"password_complexity": true})", QString::fromUtf8("Abcdéf1x"), ""},
        {R"({"password_complexity": false})", "aaaa", ""},
    };
    for (const Row &row : rows) {
        User user;
        user.data = {{"password", row.password}};
        QString error;
        const bool accepted = UserFeature::checkPasswordPolicy(jsonMap(row.policy), user, error);
        EXPECT_EQ(accepted, row.error.isEmpty()) << row.policy << " " << row.password.toStdString();
        EXPECT_EQ(error, row.error) << row.policy << " " << row.password.toStdString();
        if (!accepted) {
            // The old_passwords key is added only when a password is accepted.
            EXPECT_FALSE(user.data.contains("old_passwords"));
        }
    }
}

TEST(PasswordPolicy, HistoryIsCutToTheRangeBeforeTheComparison)
{
    struct Row
    {
        const char *policy;
        QString password;
        QString error;
        QStringList keptSalts;   // when accepted
    };
    // With range 3, p3 is among the three newest and is refused, while p4 is accepted and leaves
    // salt1 and salt2: range minus one entries, room for the new one; range 1 keeps none, and
    // range 9 keeps all five because only five exist.
    const std::vector<Row> rows = {
        {R"({"password_history_range": 3})", "p3", "Your new password must be different from your last 3 passwords",
         {}},
        {R"({"password_history_range": 3})", "p4", "", {"salt1", "salt2"}},
        {R"({"password_history_range": 1})", "p1", "Your new password must be different from your last password", {}},
        {R"({"password_history_range": 1})", "p2", "", {}},
        {R"({"password_history_range": 0})", "p1", "", {}},
        {R"({})", "p1", "", {}},
        {R"({"password_history_range": 9})", "p6", "", {"salt1", "salt2", "salt3", "salt4", "salt5"}},
        // A complexity fault is told before the history.
        {R"({"password_history_range": 3, "password_complexity": true})", "p1",
         "The given password does not meet password policy: Must have at least 1 uppercase letter of European "
         "languages (A through Z)",
         {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.policy) + " " + row.password.toStdString());
        User user = userWithFiveOldPasswords(row.password);
        // Serialised before the call so a refused password can be shown to leave the data byte for
        // byte unchanged.
        const std::string before = jsonText(user.data);
        QString error;
        const bool accepted = UserFeature::checkPasswordPolicy(jsonMap(row.policy), user, error);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(accepted, row.error.isEmpty());
        if (accepted) {
            EXPECT_TRUE(user.data.contains("old_passwords"));
            EXPECT_EQ(saltsOf(user.data), row.keptSalts);
        } else {
            EXPECT_EQ(jsonText(user.data), before);
        }
    }

    // A user without history gets the key all the same.
    User fresh;
    fresh.data = {{"password", "x"}};
    QString error;
    EXPECT_TRUE(UserFeature::checkPasswordPolicy(jsonMap(R"({"password_history_range": 2})"), fresh, error));
    // The result is exactly the password plus an empty history list.
    EXPECT_EQ(jsonText(fresh.data), jsonText(jsonMap(R"({"password": "x", "old_passwords": []})")));
}

TEST(PasswordPreparation, NewUserStartsItsHistoryWithTheNewHash)
{
    QVariantMap untouched{{"email", "a@b"}};
    // Data without a password key is left untouched.
    UserFeature::prepareNewPassword(untouched);
    EXPECT_EQ(jsonText(untouched), jsonText(QVariantMap{{"email", "a@b"}}));

    QVariantMap data{{"password", "Secret1!"}, {"old_passwords", QVariantList{cheapEntry("old", "s")}}};
    UserFeature::prepareNewPassword(data);
    const QString salt = data.value("salt").toString();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(salt).hasMatch()) << salt.toStdString();
    EXPECT_EQ(data.value("password_iterations").toInt(), UserFeature::kPasswordIterations);
    EXPECT_EQ(data.value("password").toString(), UserFeature::hashPassword("Secret1!", salt));
    // The history is replaced by a single entry for the new hash at full cost; the "old" entry
    // passed in does not survive.
    EXPECT_EQ(jsonText(QVariantMap{{"h", data.value("old_passwords")}}),
              jsonText(QVariantMap{{"h", QVariantList{QVariantMap{{"salt", salt},
                                                                  {"password", data.value("password")},
                                                                  {"password_iterations", 600000}}}}}));
}

TEST(PasswordPreparation, ChangedPasswordGoesInFrontOfTheKeptHistory)
{
    // A stored hash is never hashed again.
    QVariantMap stored{{"password", "ab"}, {"salt", "cd"}, {"old_passwords", QVariantList()}};
    UserFeature::prepareChangedPassword(stored);
    EXPECT_EQ(jsonText(stored), jsonText(jsonMap(R"({"password": "ab", "salt": "cd", "old_passwords": []})")));

    // Modification, policy with range 2, then the preparation: the history
    // ends with the current hash first and the replaced one after it.
    User user;
    user.directoryType = vrk::rest::DirectoryLocal;
    user.data = cheapEntry("Old1!", "old-salt");
    ASSERT_EQ(user.applyLocalChanges({{"password", "New1!"}}), "");
    QString error;
    // Range 2 trims the history to one entry, the replaced password's, before the preparation puts
    // the new hash in front.
    ASSERT_TRUE(UserFeature::checkPasswordPolicy(jsonMap(R"({"password_history_range": 2})"), user, error))
        << error.toStdString();
    UserFeature::prepareChangedPassword(user.data);

    const QString salt = user.data.value("salt").toString();
    EXPECT_NE(salt, "old-salt");
    EXPECT_TRUE(UserFeature::passwordMatches(user.data, "New1!"));
    // Newest first: the fresh salt, then the one it replaced.
    EXPECT_EQ(saltsOf(user.data), (QStringList{salt, "old-salt"}));
    const QVariantList history = user.data.value("old_passwords").toList();
    EXPECT_EQ(history.at(0).toMap().value("password"), user.data.value("password"));
    EXPECT_TRUE(UserFeature::passwordMatches(history.at(1).toMap(), "Old1!"));
}

TEST(ApiKey, FormatAndFreshness)
{
    // 36 uppercase hex characters.
    const QRegularExpression format("^[0-9A-F]{36}$");
    QSet<QChar> seen;
    QString previous;
    // A hundred draws, each differing from the one before.
    for (int i = 0; i < 100; ++i) {
        const QString key = UserFeature::generateApiKey(36);
        ASSERT_TRUE(format.match(key).hasMatch()) << key.toStdString();
        EXPECT_NE(key, previous);
        previous = key;
        for (const QChar c : key)
            seen.insert(c);
    }
    // All sixteen characters turn up: the draw covers the whole alphabet.
    EXPECT_EQ(seen.size(), 16);
    // An odd length is honoured exactly; zero and negative lengths give an empty key.
    EXPECT_EQ(UserFeature::generateApiKey(7).size(), 7);
    EXPECT_EQ(UserFeature::generateApiKey(0), "");
    EXPECT_EQ(UserFeature::generateApiKey(-1), "");
}

TEST(ResetToken, StoredAsSha256AndMatchedExactly)
{
    // Pins the exact digest, so a change in the hashing or its hex encoding shows here.
    EXPECT_EQ(UserFeature::hashResetToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    User user;
    user.data.insert("reset_password_token", UserFeature::hashResetToken("tok-1"));
    // Only the original token matches: case matters, an empty token fails, and offering the stored
    // hash itself fails, because what is offered is hashed before the comparison.
    const std::vector<std::pair<QString, bool>> rows = {
        {"tok-1", true}, {"tok-2", false}, {"TOK-1", false}, {"", false},
        {UserFeature::hashResetToken("tok-1"), false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(UserFeature::resetTokenMatches(user, row.first), row.second) << row.first.toStdString();

    User none;
    // A user with no stored token never matches, not even an empty one.
    EXPECT_FALSE(UserFeature::resetTokenMatches(none, ""));
    EXPECT_FALSE(UserFeature::resetTokenMatches(none, "tok-1"));
}
