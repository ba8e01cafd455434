/*
 * Serves as a scripted module that the extension manager loads as a real shared library: the
 * exported C entry points at the end forward every call to the one FakeModule instance. That
 * instance records set-ups, calls and bookings, and picks each answer from the script, all under
 * one mutex. Test hooks and booked callbacks run with that mutex released. Answers are handed out
 * as heap maps and counted, and onFree deletes and counts them. Batch requests are split by
 * runBatch, which keeps the last applied sequence number per sender.
 */
#include "fake_module.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef VRK_FAKE_MODULE_DIR
#error "VRK_FAKE_MODULE_DIR must name the folder of the built fake module libraries"
#endif

namespace test {

namespace {

// "…/extensions/libdbpg.so" -> "dbpg"
QString moduleName(const char *self)
{
    // A name without the "lib" prefix or ".so" suffix is returned with only its folder removed.
    QString base = QFileInfo(QString::fromLocal8Bit(self)).fileName();
    if (base.startsWith(QLatin1String("lib")))
        base.remove(0, 3);
    if (base.endsWith(QLatin1String(".so")))
        base.chop(3);
    return base;
}

} // namespace

FakeModule &FakeModule::instance()
{
    // A function-local static, created on first use; C++ makes that first initialization
    // thread-safe.
    static FakeModule module;
    return module;
}

void FakeModule::reset()
{
    QMutexLocker lock(&m_mutex);
    m_setupAnswers.clear();
    m_answers.clear();
    m_queued.clear();
    // Restored to rc 0 rather than emptied, as the field's initializer sets it, so bookings still
    // answer success after a reset.
    m_bookAnswer = {{QStringLiteral("rc"), 0}};
    m_nullAnswers = false;
    m_invokeHook = nullptr;
    m_setups.clear();
    m_calls.clear();
    m_bookings.clear();
    m_batchSequences.clear();
    m_lostBatchAnswers = 0;
    m_made = 0;
    m_freed = 0;
}

void FakeModule::setInvokeHook(std::function<void(const FakeCall &)> hook)
{
    QMutexLocker lock(&m_mutex);
    m_invokeHook = std::move(hook);
}

void FakeModule::setSetupAnswer(const QString &module, int rc, const QVariantMap &answer)
{
    QMutexLocker lock(&m_mutex);
    m_setupAnswers.insert(module, qMakePair(rc, answer));
}

void FakeModule::setAnswer(const QString &command, const QVariantMap &answer)
{
    QMutexLocker lock(&m_mutex);
    m_answers.insert(command, answer);
}

void FakeModule::queueAnswer(const QString &command, const QVariantMap &answer)
{
    QMutexLocker lock(&m_mutex);
    m_queued[command].append(answer);
}

void FakeModule::setResults(const QString &command, const QVariant &results)
{
    // Goes through setAnswer, so it replaces an earlier repeating answer for the command but
    // leaves queued answers ahead of it.
    setAnswer(command, {{QStringLiteral("rc"), 0},
                        {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), results}}}});
}

void FakeModule::setFailure(const QString &command, int rc, const QString &error)
{
    QVariantMap answer{{QStringLiteral("rc"), rc}};
    // Only a null string leaves the key out; an empty but non-null error still adds "error".
    if (!error.isNull())
        answer.insert(QStringLiteral("error"), error);
    setAnswer(command, answer);
}

void FakeModule::loseBatchAnswers(int count)
{
    QMutexLocker lock(&m_mutex);
    m_lostBatchAnswers = count;
}

void FakeModule::setBookAnswer(const QVariantMap &answer)
{
    QMutexLocker lock(&m_mutex);
    m_bookAnswer = answer;
}

void FakeModule::setNullAnswers(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_nullAnswers = on;
}

QVector<FakeSetup> FakeModule::setups() const
{
    QMutexLocker lock(&m_mutex);
    return m_setups;
}

QVector<FakeCall> FakeModule::calls() const
{
    QMutexLocker lock(&m_mutex);
    return m_calls;
}

QVector<FakeCall> FakeModule::calls(const QString &command) const
{
    QMutexLocker lock(&m_mutex);
    QVector<FakeCall> out;
    for (const FakeCall &c : m_calls)
        if (c.command == command)
            out.append(c);
    return out;
}

QVector<FakeBooking> FakeModule::bookings() const
{
    QMutexLocker lock(&m_mutex);
    return m_bookings;
}

int FakeModule::answersMade() const
{
    QMutexLocker lock(&m_mutex);
    return m_made;
}

int FakeModule::answersFreed() const
{
    QMutexLocker lock(&m_mutex);
    return m_freed;
}

int FakeModule::deliver(const QVariantMap &event)
{
    const QString name = event.value(QStringLiteral("event")).toString();
    const bool toAll = name == QLatin1String("on_lost_connection") || name == QLatin1String("on_connection_restored");
    int called = 0;
    // Iterates a copy taken under the lock and calls callbacks without it, so a callback may book
    // or call the fake. Each callback gets its own copy of the event, so one callback's changes
    // never reach the next.
    for (const FakeBooking &b : bookings()) {
        const QString booked = b.request.value(QStringLiteral("input")).toMap().value(QStringLiteral("event")).toString();
        if (!toAll && booked != name)
            continue;
        QVariantMap copy = event;
        b.callback(&copy, b.context);
        ++called;
    }
    return called;
}

QString FakeModule::libraryPath(Variant variant)
{
    // Indexed by the Variant value, so this order must match the enum's (Complete is 0, so it maps
    // to "complete").
    static const char *const names[] = {"complete", "nosetup", "noinvoke", "nobook", "nofree"};
    // The folder macro is joined to the literal at compile time.
    return QStringLiteral(VRK_FAKE_MODULE_DIR "/libfakezel_%1.so").arg(QLatin1String(names[variant]));
}

// Called with the mutex held.
QVariantMap *FakeModule::hand(QVariantMap answer)
{
    // A null answer is not counted, so answersMade counts only maps actually allocated.
    if (m_nullAnswers)
        return nullptr;
    ++m_made;
    return new QVariantMap(std::move(answer));
}

zel_rc FakeModule::onSetup(const char *self, const QVariantMap *config, QVariantMap **answer)
{
    const QString module = moduleName(self);
    QMutexLocker lock(&m_mutex);
    m_setups.append({module, config ? *config : QVariantMap()});
    // Without a script the module answers rc 0 with instance_id 1.
    const auto scripted = m_setupAnswers.value(module, qMakePair(0, QVariantMap{{QStringLiteral("instance_id"), 1}}));
    QVariantMap out = scripted.second;
    // Inserted after the script, so these overwrite any "rc" or "module" key the scripted map
    // holds.
    out.insert(QStringLiteral("rc"), scripted.first);
    out.insert(QStringLiteral("module"), module);
    *answer = hand(out);
    return zel_rc(scripted.first);
}

// Called with the mutex held.
QVariantMap FakeModule::scriptedAnswer(const QString &command)
{
    // A queued answer is consumed by takeFirst; the repeating answer is never consumed.
    auto queued = m_queued.find(command);
    if (queued != m_queued.end() && !queued->isEmpty())
        return queued->takeFirst();
    if (m_answers.contains(command))
        return m_answers.value(command);
    return {{QStringLiteral("rc"), 0}};
}

QVariantMap FakeModule::runBatch(FakeCall batch, std::function<void(const FakeCall &)> hook)
{
    const QVariantMap input = batch.request.value(QStringLiteral("input")).toMap();
    const QPair<int, QString> sender(input.value(QStringLiteral("instance_id")).toInt(),
                                     input.value(QStringLiteral("sender")).toString());
    batch.sequence = input.value(QStringLiteral("sequence")).toLongLong();
    {
        QMutexLocker lock(&m_mutex);
        // Sequences are kept per (instance_id, sender). With 5 kept, sequence 5 is stale: no
        // command is recorded or answered. A missing sequence reads as 0, which is never above the
        // default of 0.
        if (batch.sequence <= m_batchSequences.value(sender, 0)) {
            return {{QStringLiteral("rc"), 0},
                    {QStringLiteral("output"), QVariantMap{{QStringLiteral("applied"), false},
                                                           {QStringLiteral("results"), QVariantList()}}}};
        }
    }
    QVariantList results;
    for (const QVariant &raw : input.value(QStringLiteral("commands")).toList()) {
        const QVariantMap command = raw.toMap();
        // Each command's record keeps the batch's module, mid 1012, request, priority and
        // sequence.
        FakeCall call = batch;
        call.command = command.value(QStringLiteral("command")).toString();
        call.arguments = command.value(QStringLiteral("arguments"));
        {
            // The lock is dropped before the hook so the hook can call the fake's members.
            QMutexLocker lock(&m_mutex);
            m_calls.append(call);
        }
        if (hook)
            hook(call);
        QMutexLocker lock(&m_mutex);
        QVariantMap answer = scriptedAnswer(call.command);
        // A command answering -3 ends the batch with that answer. Its sequence is not kept and
        // later commands are not recorded, but commands already recorded stay in calls().
        if (answer.value(QStringLiteral("rc")).toInt() == -3)
            return answer;
        // A scripted answer without "rc" reports 0 for its command.
        QVariantMap result{{QStringLiteral("rc"), answer.value(QStringLiteral("rc"), 0)}};
        if (answer.contains(QStringLiteral("error")))
            result.insert(QStringLiteral("error"), answer.value(QStringLiteral("error")));
        const QVariantMap output = answer.value(QStringLiteral("output")).toMap();
        if (output.contains(QStringLiteral("results")))
            result.insert(QStringLiteral("results"), output.value(QStringLiteral("results")));
        results.append(result);
    }
    QMutexLocker lock(&m_mutex);
    // The sequence is kept before a loss is simulated, so a lost batch still counts as applied.
    // Resending the same number then answers applied false.
    m_batchSequences.insert(sender, batch.sequence);
    if (m_lostBatchAnswers > 0) {
        --m_lostBatchAnswers;
        return {{QStringLiteral("rc"), -3}, {QStringLiteral("error"), QStringLiteral("connection lost during commit")}};
    }
    return {{QStringLiteral("rc"), 0},
            {QStringLiteral("output"),
             QVariantMap{{QStringLiteral("applied"), true}, {QStringLiteral("results"), results}}}};
}

zel_rc FakeModule::onInvoke(const char *self, const QVariantMap *request, QVariantMap **answer)
{
    FakeCall call;
    call.module = moduleName(self);
    if (request) {
        call.request = *request;
        call.mid = request->value(QStringLiteral("mid")).toInt();
        const QVariantMap input = request->value(QStringLiteral("input")).toMap();
        call.command = input.value(QStringLiteral("command")).toString();
        call.arguments = input.value(QStringLiteral("arguments"));
        call.lowPriority = input.value(QStringLiteral("low_priority")).toBool();
    }
    std::function<void(const FakeCall &)> hook;
    {
        QMutexLocker lock(&m_mutex);
        hook = m_invokeHook;
    }
    // A batch itself is never recorded as a call; only its commands are.
    if (call.mid == 1012) {
        const QVariantMap out = runBatch(call, hook);
        QMutexLocker lock(&m_mutex);
        *answer = hand(out);
        return zel_rc(out.value(QStringLiteral("rc")).toInt());
    }
    {
        QMutexLocker lock(&m_mutex);
        m_calls.append(call);
    }
    if (hook)
        hook(call);
    QMutexLocker lock(&m_mutex);
    // Requests without a command are scripted under "mid:<mid>", e.g. "mid:2012".
    const QString key = call.command.isEmpty() ? QStringLiteral("mid:%1").arg(call.mid) : call.command;
    // Checked before scriptedAnswer, which would consume a queued entry and hide that the command
    // was scripted.
    const bool scripted = m_answers.contains(key) || !m_queued.value(key).isEmpty();
    QVariantMap out = scriptedAnswer(key);
    // The arguments are read as [instance_id, sender]. With 7 kept the results are [[7]]; with
    // nothing kept there are no rows.
    if (call.command == QLatin1String("utils.getBatchSequence") && !scripted) {
        const QVariantList arguments = call.arguments.toList();
        const QPair<int, QString> sender(arguments.value(0).toInt(), arguments.value(1).toString());
        QVariantList rows;
        if (m_batchSequences.contains(sender))
            rows.append(QVariant(QVariantList{m_batchSequences.value(sender)}));
        out = {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), QVariantMap{{QStringLiteral("results"), rows}}}};
    }
    *answer = hand(out);
    return zel_rc(out.value(QStringLiteral("rc")).toInt());
}

zel_rc FakeModule::onBook(const char *self, const QVariantMap *request, zel_callback callback, void *context,
                          QVariantMap **answer)
{
    QMutexLocker lock(&m_mutex);
    // The booking is recorded whatever rc the scripted book answer carries.
    m_bookings.append({moduleName(self), request ? *request : QVariantMap(), callback, context});
    *answer = hand(m_bookAnswer);
    return zel_rc(m_bookAnswer.value(QStringLiteral("rc")).toInt());
}

void FakeModule::onFree(QVariantMap **answer)
{
    // Null pointers are ignored and not counted, so answersFreed counts only real deletes.
    if (!answer || !*answer)
        return;
    delete *answer;
    *answer = nullptr;
    QMutexLocker lock(&m_mutex);
    ++m_freed;
}

FakeInstallation::FakeInstallation()
{
    // The temporary folder is removed with the object, together with every installed copy.
    QDir(m_dir.path()).mkpath(QStringLiteral("extensions"));
}

void FakeInstallation::add(const QString &name, FakeModule::Variant variant)
{
    const QString target = QDir(m_dir.path()).filePath(QStringLiteral("extensions/lib%1.so").arg(name));
    // QFile::copy will not overwrite an existing file, so an earlier copy under the same name is
    // removed first.
    QFile::remove(target);
    // qFatal aborts the test run, because nothing can be loaded without the file.
    if (!QFile::copy(FakeModule::libraryPath(variant), target))
        qFatal("Cannot install fake module %s", qPrintable(target));
}

} // namespace test

extern "C" {
// C linkage keeps the names unmangled, and default visibility exports them even when hidden
// visibility is the default. The manager resolves these four entries by name.
__attribute__((visibility("default"))) zel_rc vrk_fake_setup(const char *self, const QVariantMap *config,
                                                              QVariantMap **answer)
{
    return test::FakeModule::instance().onSetup(self, config, answer);
}
__attribute__((visibility("default"))) zel_rc vrk_fake_invoke(const char *self, const QVariantMap *request,
                                                               QVariantMap **answer)
{
    return test::FakeModule::instance().onInvoke(self, request, answer);
}
__attribute__((visibility("default"))) zel_rc vrk_fake_book(const char *self, const QVariantMap *request,
                                                             zel_callback callback, void *context,
                                                             QVariantMap **answer)
{
    return test::FakeModule::instance().onBook(self, request, callback, context, answer);
}
__attribute__((visibility("default"))) void vrk_fake_free(QVariantMap **answer)
{
    test::FakeModule::instance().onFree(answer);
}
}
