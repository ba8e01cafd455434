#pragma once
// A scripted stand-in for an extension module, for unit tests of code that
// calls modules through vrk::Extension::ExtensionManager. It is a real shared
// library loaded from a real installation folder, so the manager's own
// loading and symbol resolution are exercised too.
//
//   test::FakeInstallation install;                  // temp folder with extensions/
//   install.add("dbpg");                             // extensions/libdbpg.so, all four entries
//   install.add("broken", test::FakeModule::NoFree); // ...without zel_free
//   vrk::Extension::ExtensionManager manager(install.path());
//   manager.load("dbpg");
//   auto &fake = test::FakeModule::instance();
//   fake.reset();
//   fake.setSetupAnswer("dbpg", 0, {{"instance_id", 3}});
//   fake.setResults("utils.getSchemaVersion", QVariantList{QVariantList{62}});
//   fake.queueAnswer("audit.insertLog", {{"rc", -307}, {"error", "duplicate"}});
//   ... code under test ...
//   fake.calls("audit.insertLog")[0].arguments.toList()[0].userType();  // QMetaType::UChar
//
// A batch request (mid 1012) is taken apart: each of its commands is
// recorded as a call of its own, with the batch's sequence number, and gets
// its own scripted answer. As the real module does, a batch answers rc -3
// and keeps nothing when one of its commands answers -3; otherwise it keeps
// its sender's number, answers each command, and changes and records nothing
// when its number is not above the kept one. "utils.getBatchSequence" answers
// the kept number unless scripted. loseBatchAnswers(n) makes the next n
// batches that apply answer -3 all the same, as when the connection breaks
// during the commit.
//
// Every installed module shares the one script below; calls and set-ups are
// recorded with the module's name. Thread safety: all members may be called
// from any thread, also while modules are being called.

#include "common/extension/zel_abi.h"

#include <QMutex>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include <functional>

namespace test {

struct FakeCall
{
    QString module;          // the request's "module"
    int mid = 0;             // the request's "mid"
    QString command;         // input "command"
    QVariant arguments;      // input "arguments", exactly as sent (types kept)
    bool lowPriority = false;
    QVariantMap request;     // the whole request
    qint64 sequence = 0;     // the batch's sequence number; 0 outside a batch
};

struct FakeSetup
{
    QString module;
    QVariantMap config;
};

struct FakeBooking
{
    QString module;
    QVariantMap request;
    zel_callback callback = nullptr;
    void *context = nullptr;
};

class FakeModule
{
public:
    // Which entry points the installed library exports.
    enum Variant { Complete, NoSetup, NoInvoke, NoBook, NoFree };

    static FakeModule &instance();

    // Forgets the script and every record (installed files stay).
    void reset();

    // zel_setup of the module answers this map with "rc" (and "module")
    // added, and returns rc. Without a script: rc 0 and {"instance_id": 1}.
    void setSetupAnswer(const QString &module, int rc, const QVariantMap &answer);
    // Answers for zel_invoke, chosen by command name: queued answers first,
    // one per call, then the repeating answer, then {"rc": 0}. A request
    // without a "command" (a module other than dbpg) is scripted under
    // "mid:<mid>", e.g. setAnswer("mid:2012", {{"rc", 0}, {"output", ...}}).
    void setAnswer(const QString &command, const QVariantMap &answer);
    void queueAnswer(const QString &command, const QVariantMap &answer);
    // Shorthands: {"rc": 0, "output": {"results": results}} and
    // {"rc": rc, "error": error} (no "error" key when error is null).
    void setResults(const QString &command, const QVariant &results);
    void setFailure(const QString &command, int rc, const QString &error = QString());
    // Runs on the calling thread inside every zel_invoke, after the call is
    // recorded and before its answer is chosen, with no lock held: a test can
    // act while a command is under way. Cleared by reset().
    void setInvokeHook(std::function<void(const FakeCall &)> hook);
    // The next count batches that apply answer -3 (their commit in doubt).
    void loseBatchAnswers(int count);
    // zel_book's answer; {"rc": 0} by default.
    void setBookAnswer(const QVariantMap &answer);
    // Every entry leaves the answer pointer null while set.
    void setNullAnswers(bool on);

    QVector<FakeSetup> setups() const;
    QVector<FakeCall> calls() const;
    QVector<FakeCall> calls(const QString &command) const;
    QVector<FakeBooking> bookings() const;
    // Answers handed out and answers given back to zel_free.
    int answersMade() const;
    int answersFreed() const;

    // Calls every booked callback whose event ("input"/"event") matches the
    // event's "event", or every callback for "on_lost_connection" and
    // "on_connection_restored"; returns how many were called. Runs on the
    // calling thread.
    int deliver(const QVariantMap &event);

    // Path of the built library of a variant.
    static QString libraryPath(Variant variant);

    // Called by the fake libraries' entry points.
    zel_rc onSetup(const char *self, const QVariantMap *config, QVariantMap **answer);
    zel_rc onInvoke(const char *self, const QVariantMap *request, QVariantMap **answer);
    zel_rc onBook(const char *self, const QVariantMap *request, zel_callback callback, void *context,
                  QVariantMap **answer);
    void onFree(QVariantMap **answer);

private:
    FakeModule() = default;
    QVariantMap *hand(QVariantMap answer);
    QVariantMap scriptedAnswer(const QString &command);
    QVariantMap runBatch(FakeCall batch, std::function<void(const FakeCall &)> hook);

    mutable QMutex m_mutex;
    QMap<QString, QPair<int, QVariantMap>> m_setupAnswers;
    QMap<QString, QVariantMap> m_answers;
    QMap<QString, QVector<QVariantMap>> m_queued;
    QVariantMap m_bookAnswer{{QStringLiteral("rc"), 0}};
    bool m_nullAnswers = false;
    std::function<void(const FakeCall &)> m_invokeHook;
    QVector<FakeSetup> m_setups;
    QVector<FakeCall> m_calls;
    QVector<FakeBooking> m_bookings;
    QMap<QPair<int, QString>, qint64> m_batchSequences;
    int m_lostBatchAnswers = 0;
    int m_made = 0;
    int m_freed = 0;
};

// A throwaway installation folder whose extensions/ holds fake modules.
class FakeInstallation
{
public:
    FakeInstallation();
    QString path() const { return m_dir.path(); }
    // Copies the variant's library to extensions/lib<name>.so (a copy, so
    // each name is its own loaded library).
    void add(const QString &name, FakeModule::Variant variant = FakeModule::Complete);

private:
    QTemporaryDir m_dir;
};

} // namespace test
