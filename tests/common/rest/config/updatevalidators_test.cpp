// The update settings: keys in check order, the pickup folder on disk (a
// file of that name already there is left alone, an unwritable folder is
// refused, as an account without root's rights when the tests run as root)
// and the update address, whose refusals leave as vrk::RestException.
#include "common/rest/config/updatevalidators.h"

#include "common/base/exception.h"
#include "common/log/qstring_printer.h"
#include "common/rest/config/validator_rows.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vrk::rest::UpdateUrlValidator;
using vrk::rest::UpdateValidator;

// What each log line of the update checks says.
const QMap<quint64, QString> kLogMessages = {
    {1071, "Updates pickup path set to empty, no update pickup will occur"},
    {1072, "Updates pickup path must be absolute path"},
    {1073, "Pickup path does not exist, creating it"},
    {1074, "Failed to create set pickup path"},
    {1075, "Submitted update pickup path is not a directory"},
    {1076, "Checking pickup path is writable"},
    {1077, "Could not write to set update pickup path"},
    {1078, "Update pickup path tested successfully"},
    {3584, "Missing update source info"},
    {3585, "Invalid update source info"},
    {3586, "Invalid update mode info"},
};

// Gathers the id of every captured entry in capture order, so a single EXPECT_EQ against a vector
// checks both which lines were logged and how many.
std::vector<quint64> loggedIds(const test::LogCapture &capture)
{
    std::vector<quint64> ids;
    for (const test::LogEntry &entry : capture.entries())
        ids.push_back(entry.id);
    return ids;
}

// A file that cannot be opened yields the text "(unreadable)", which shows up in the failure
// output instead of an empty array.
QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// True only when the file opens and every byte is written; opening a QFile WriteOnly truncates
// whatever was there before.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Each test that touches the disk gets a fresh QTemporaryDir, which is removed with its contents
// when the fixture is destroyed.
class UpdateValidatorTest : public ::testing::Test
{
protected:
    // A fatal assertion in SetUp keeps the test body from running, so no case works on paths under
    // a directory that was never made.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

// Each row pairs a posted document with the key the validator answers, where empty means accepted.
// The rows fix the check order as autoupdateperiod, source, pickupfolder, deleteafterimport,
// disabledupdate, and the first failing key is the one answered.
TEST_F(UpdateValidatorTest, KeysInCheckOrder)
{
    // Worked cases: a period of 0, -5 or the text "12" passes on to "source". "Internet" fails
    // because the source is matched case for case. "update_autoadd" fails because it is relative.
    // The text "yes" passes deleteafterimport but [] does not, and an unknown key "other" is
    // ignored.
    const std::vector<test::AnswerRow> rows = {
        // The default documents, the database mode deciding "deleteafterimport".
        {R"({"autoupdateperiod":240,"deleteafterimport":true,"disabledupdate":[],)"
         R"("pickupfolder":"<dir>/update_autoadd","source":"internet"})",
         ""},
        {R"({"autoupdateperiod":240,"deleteafterimport":false,"disabledupdate":[],)"
         R"("pickupfolder":"<dir>/update_autoadd","source":"internet"})",
         ""},
        {R"({})", "autoupdateperiod"},
        {R"({"autoupdateperiod": "abc"})", "autoupdateperiod"},
        {R"({"autoupdateperiod": []})", "autoupdateperiod"},
        {R"({"autoupdateperiod": null})", "autoupdateperiod"},
        // Qt would wrap it to 1.
        {R"({"autoupdateperiod": 4294967297})", "autoupdateperiod"},
        {R"({"autoupdateperiod": 0})", "source"},
        {R"({"autoupdateperiod": -5, "source": "Internet"})", "source"},
        {R"({"autoupdateperiod": "12", "source": "ftp"})", "source"},
        {R"({"autoupdateperiod": 1, "source": "folder"})", "pickupfolder"},
        {R"({"autoupdateperiod": 1, "source": "manual", "pickupfolder": "update_autoadd"})", "pickupfolder"},
        {R"({"autoupdateperiod": 1, "source": "internet", "pickupfolder": ""})", "deleteafterimport"},
        {R"({"autoupdateperiod": 1, "source": "internet", "pickupfolder": "", "deleteafterimport": []})",
         "deleteafterimport"},
        {R"({"autoupdateperiod": 1, "source": "internet", "pickupfolder": "", "deleteafterimport": "yes"})",
         "disabledupdate"},
        {R"({"autoupdateperiod": 1, "source": "internet", "pickupfolder": "", "deleteafterimport": 0,
             "disabledupdate": [], "other": {}})",
         ""},
        // Bad source and bad periods: the source is answered.
        {R"({"autoupdateperiod": 1, "source": "x", "pickupfolder": "", "deleteafterimport": true,
             "disabledupdate": "x"})",
         "source"},
    };
    // The edit replaces "<dir>" with the fixture's directory in both the texts and the answers;
    // answers hold no placeholder, so they come back unchanged.
    test::expectAnswers(UpdateValidator(), rows,
                        [&](const QString &text) { return QString(text).replace("<dir>", m_dir.path()); });
    // The folder did not exist before the default rows ran, so accepting them created it on disk.
    EXPECT_TRUE(QFileInfo(path("update_autoadd")).isDir());
}

// Every row has an empty pickup folder, which checkPickupFolder accepts with only the 1071 line,
// so no temporary directory is needed.
TEST(UpdateValidator, PeriodsWithoutUpdates)
{
    // Every key before disabledupdate holds a passing value, and the text stops right after
    // "disabledupdate": so each row supplies only that value.
    const QString head = R"({"autoupdateperiod": 1, "source": "internet", "pickupfolder": "", )"
                         R"("deleteafterimport": true, "disabledupdate": )";
    // Accepted: an empty list, from equal to to, bounds given as text, negative ranges and extra
    // keys in an entry. Refused: from above to, a bad entry after a good one, a missing or
    // non-numeric bound, entries that are not maps, an end past 32 bits, and a value that is not a
    // list.
    const std::vector<test::AnswerRow> rows = {
        {R"([])", ""},
        {R"([{"from": 5, "to": 5}])", ""},
        {R"([{"from": 1, "to": 2}, {"from": "3", "to": "40"}])", ""},
        {R"([{"from": -10, "to": -1, "other": []}])", ""},
        {R"([{"from": 6, "to": 5}])", "disabledupdate"},
        {R"([{"from": 1, "to": 2}, {"from": 6, "to": 5}])", "disabledupdate"},
        {R"([{"from": 1}])", "disabledupdate"},
        {R"([{"to": 1}])", "disabledupdate"},
        {R"([{"from": "a", "to": 1}])", "disabledupdate"},
        {R"([5])", "disabledupdate"},
        {R"([[]])", "disabledupdate"},
        // Qt would wrap the end to 1.
        {R"([{"from": 1, "to": 4294967297}])", "disabledupdate"},
        {R"("x")", "disabledupdate"},
        {R"({})", "disabledupdate"},
        {R"(null)", "disabledupdate"},
    };
    test::expectAnswers(UpdateValidator(), rows, [&](const QString &text) {
        // The edit also runs over each answer. The two possible answers are matched first and
        // returned as they are, so only row texts are wrapped; for example "[]" becomes head +
        // "[]}".
        return text.isEmpty() || text == QLatin1String("disabledupdate") ? text : head + text + "}";
    });
}

// Each case fixes the return value and the exact sequence of log ids. Every line must be a debug
// line in "common.update" with the table's message, and every id except 1071 carries a single
// "path" field equal to the submitted path.
TEST_F(UpdateValidatorTest, PickupFolder)
{
    ASSERT_TRUE(writeFile(path("file"), "x"));
    ASSERT_TRUE(QDir().mkpath(path("folder")));
    // The link's target is never created, so the path reads as absent, yet creating a folder there
    // fails; the case expects 1073 and then 1074.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("dangling")));
    // A "testfile" already there, and a link of that name, stay as they are.
    ASSERT_TRUE(QDir().mkpath(path("kept")));
    ASSERT_TRUE(writeFile(path("kept/testfile"), "keep"));
    ASSERT_TRUE(QDir().mkpath(path("linked")));
    ASSERT_TRUE(writeFile(path("target"), "target"));
    // The end of the test checks that this link is still a link and that "target" still reads
    // "target", so a write through the link would fail the test.
    ASSERT_TRUE(QFile::link(path("target"), path("linked/testfile")));

    struct Case
    {
        QString path;
        bool accepted;
        std::vector<quint64> ids;
    };
    // Traced: "" returns true at once with 1071. A relative name stops at 1072. "file/sub" cannot
    // be created under a regular file (1073, 1074). "file" exists but is not a folder (1075).
    // Existing folders go through the write test (1076, 1078).
    const Case cases[] = {
        {"", true, {1071}},
        {"update_autoadd", false, {1072}},
        {path("new/deeper"), true, {1073}},
        {path("file/sub"), false, {1073, 1074}},
        {path("dangling"), false, {1073, 1074}},
        {path("file"), false, {1075}},
        {path("folder"), true, {1076, 1078}},
        {path("kept"), true, {1076, 1078}},
        {path("linked"), true, {1076, 1078}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        test::LogCapture capture;
        EXPECT_EQ(UpdateValidator::checkPickupFolder(c.path), c.accepted);
        EXPECT_EQ(loggedIds(capture), c.ids);
        for (const test::LogEntry &entry : capture.entries()) {
            EXPECT_EQ(entry.level, Log::LevelDebug);
            EXPECT_EQ(entry.category, "common.update");
            // For an id missing from the table, value() gives an empty QString, so such an id
            // fails against any non-empty message.
            EXPECT_EQ(entry.message, kLogMessages.value(entry.id));
            if (entry.id == 1071) {
                EXPECT_TRUE(entry.fields.isEmpty());
            } else {
                EXPECT_EQ(entry.fields.size(), 1);
                EXPECT_EQ(entry.field("path"), c.path);
            }
        }
    }
    // Both the created folder and the write-tested one must be left empty, so no probe file may
    // remain after a successful check.
    EXPECT_TRUE(QFileInfo(path("new/deeper")).isDir());
    EXPECT_TRUE(QDir(path("new/deeper")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QDir(path("folder")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_EQ(QDir(path("kept")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"testfile"});
    EXPECT_EQ(fileContent(path("kept/testfile")), "keep");
    EXPECT_TRUE(QFileInfo(path("linked/testfile")).isSymLink());
    EXPECT_EQ(fileContent(path("target")), "target");
}

// Root writes anywhere, so as root the checks run in a child that has
// given its rights up (the test process runs no other thread, so the child
// may use Qt).
bool passesAsUnprivileged(const std::function<bool()> &check)
{
    if (::geteuid() != 0)
        return check();
    const pid_t child = ::fork();
    // A failed fork counts as a failed check, so the case is never run with root rights.
    if (child < 0)
        return false;
    if (child == 0) {
        // Supplementary groups are dropped first, and the group id is set before the user id
        // because a process that has already left root can no longer change its group id. A
        // failure to drop rights exits with 3.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    // True only when this child is reaped, ended normally rather than by a signal, and exited with
    // 0; exit codes 1 and 3 both give false.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(UpdateValidatorTest, UnwritablePickupFolder)
{
    // The unprivileged account must reach the folders.
    ASSERT_TRUE(QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                        | QFile::ReadOther | QFile::ExeOther));
    struct Case
    {
        const char *name;
        mode_t mode;
        QString path;
        std::vector<quint64> ids;
    };
    // Mode 0555 lets the folder be entered but not written (1076, 1077). Mode 0666 has write bits
    // but no search bit, so nothing can be created inside (1076, 1077). For the third case the
    // checked path is a missing child of a 0555 folder, so creating it fails (1073, 1074).
    const Case cases[] = {
        {"read-only", 0555, path("read-only"), {1076, 1077}},
        {"not searchable", 0666, path("not searchable"), {1076, 1077}},
        {"read-only parent", 0555, path("read-only parent/missing"), {1073, 1074}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = path(c.name);
        ASSERT_TRUE(QDir().mkpath(folder));
        // The mode is set with chmod after mkpath because the mode mkpath creates with depends on
        // the umask.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.mode), 0);
        // The lambda reports through its return value rather than through EXPECT macros, because a
        // gtest failure inside the forked child would never reach this process; only the exit
        // status does.
        EXPECT_TRUE(passesAsUnprivileged([&] {
            test::LogCapture capture;
            if (UpdateValidator::checkPickupFolder(c.path) || loggedIds(capture) != c.ids)
                return false;
            for (const test::LogEntry &entry : capture.entries()) {
                if (entry.message != kLogMessages.value(entry.id))
                    return false;
            }
            return true;
        }));
        // No probe file may remain in the refused folder. The chmod that follows restores the
        // owner's full rights before the temporary directory is removed.
        EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
}

// When it accepts, the validator returns an empty QString. When it refuses, it throws
// vrk::RestException with code 400 and logs exactly one debug line, without fields, in
// "common.update".
TEST(UpdateUrlValidator, AddressAndMode)
{
    // Missing and malformed addresses share this message; only the log id, 3584 or 3585, tells
    // them apart.
    const char *const source = "Missing / invalid format update source info";
    const char *const mode = "Invalid update mode info";
    struct Case
    {
        const char *json;
        const char *message; // null when accepted
        quint64 logId;
    };
    // The scheme must be letters only; accepted schemes here run from three ("ftp") to nine
    // ("abcdefghi") letters, so "ht", a ten-letter scheme and "h1tp" are refused. The address
    // needs "//" and a host, and any space or newline refuses it. If updatemode is present it must
    // be exactly "online" or "offline".
    const Case cases[] = {
        {R"({"updateurl": "https://updates.example.net/feed"})", nullptr, 0},
        {R"({"updateurl": "ftp://x"})", nullptr, 0},
        {R"({"updateurl": "abcdefghi://x"})", nullptr, 0},
        {R"({"updateurl": "http://x", "updatemode": "online", "other": []})", nullptr, 0},
        {R"({"updateurl": "http://x", "updatemode": "offline"})", nullptr, 0},
        {R"({})", source, 3584},
        {R"({"updatemode": "online"})", source, 3584},
        // The default document, refused until an address is set.
        {R"({"updateurl":""})", source, 3585},
        {R"({"updateurl": "ht://x"})", source, 3585},
        {R"({"updateurl": "abcdefghij://x"})", source, 3585},
        {R"({"updateurl": "h1tp://x"})", source, 3585},
        {R"({"updateurl": "http://"})", source, 3585},
        {R"({"updateurl": "http:/x"})", source, 3585},
        {R"({"updateurl": "http://x y"})", source, 3585},
        {R"({"updateurl": "http://x\n"})", source, 3585},
        {R"({"updateurl": " http://x"})", source, 3585},
        {R"({"updateurl": 5})", source, 3585},
        {R"({"updateurl": "ht://x", "updatemode": "x"})", source, 3585},
        {R"({"updateurl": "http://x", "updatemode": "Online"})", mode, 3586},
        {R"({"updateurl": "http://x", "updatemode": ""})", mode, 3586},
        {R"({"updateurl": "http://x", "updatemode": null})", mode, 3586},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // The text goes through the shared parser, so 5 reaches the validator as a number, not as
        // text.
        const QVariantMap document = test::postedDocument(c.json);
        test::LogCapture capture;
        if (!c.message) {
            EXPECT_EQ(UpdateUrlValidator().validate(document), QString());
            EXPECT_TRUE(capture.entries().isEmpty());
            continue;
        }
        try {
            UpdateUrlValidator().validate(document);
            ADD_FAILURE() << "accepted";
        } catch (const vrk::RestException &e) {
            EXPECT_EQ(e.code(), 400);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(loggedIds(capture), std::vector<quint64>{c.logId});
        const auto entry = capture.find(c.logId);
        // ASSERT leaves the whole test and skips later cases, because entry is dereferenced next.
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->level, Log::LevelDebug);
        EXPECT_EQ(entry->category, "common.update");
        EXPECT_EQ(entry->message, kLogMessages.value(c.logId));
        EXPECT_TRUE(entry->fields.isEmpty());
    }
}

} // namespace
