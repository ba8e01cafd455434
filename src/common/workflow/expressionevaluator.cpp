#include "common/workflow/expressionevaluator.h"

#include "common/base/ownercall.h"

#include <QEvent>
#include <QHash>
#include <QJSValue>
#include <QJSValueList>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

#include <vector>

namespace vrk::workflow {

namespace {

// Distinct transition expressions are few; the bound only guards against a
// caller that builds them from data.
constexpr int kMaxCompiled = 1024;
// Script values that outlive an evaluation are released in batches of this
// many on the engine's own thread.
constexpr std::size_t kReleaseBatch = 256;

// A script value dropped on a thread other than its engine's is released
// later through the engine's event queue. Those releases touch the engine,
// so they take the evaluator's lock like every evaluation does.
class LockedEngine : public QJSEngine
{
public:
    explicit LockedEngine(QMutex *mutex) : m_mutex(mutex) {}

    bool event(QEvent *e) override
    {
        // Only queued calls: a thread change is sent while the lock is held.
        if (e->type() != QEvent::MetaCall)
            return QJSEngine::event(e);
        QMutexLocker lock(m_mutex);
        return QJSEngine::event(e);
    }

private:
    QMutex *m_mutex;
};

// Plain values need no engine, so they never have to be released on its thread.
QJSValue plainValue(QJSEngine &engine, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QString:
        return QJSValue(value.toString());
    case QMetaType::Bool:
        return QJSValue(value.toBool());
    case QMetaType::Int:
        return QJSValue(value.toInt());
    case QMetaType::UInt:
        return QJSValue(value.toUInt());
    case QMetaType::Double:
        return QJSValue(value.toDouble());
    case QMetaType::UnknownType:
        return QJSValue(QJSValue::UndefinedValue);
    default:
        return engine.toScriptValue(value);
    }
}

} // namespace

struct ExpressionEvaluator::Private
{
    // One compiled expression for one set of variable names. An invalid
    // function means the text is not a single expression: it takes the
    // slow way through globals, where it fails as it would have anyway.
    struct Compiled
    {
        QStringList names;
        QJSValue function;
    };

    explicit Private(QMutex *mutex)
        : engine(new LockedEngine(mutex))
    {
        // The engine lives on a thread of its own whose event loop always
        // runs, so the releases queued for it happen while runs go on.
        home.setObjectName(QStringLiteral("WF-expressions"));
        engine->moveToThread(&home);
        home.start();
        released.reserve(kReleaseBatch);
    }

    ~Private()
    {
        // Bring the engine back so that the last values die at once, then
        // stop its thread.
        QThread *const here = QThread::currentThread();
        const bool moved = engineCall.run([this, here] {
            released.clear();
            engine->moveToThread(here);
        });
        // A home that stopped touches the engine no more.
        if (!moved)
            released.clear();
        home.quit();
        home.wait();
        compiled.clear();
        engine.reset();
    }

    QJSValue compile(const QString &expression, const QStringList &names)
    {
        // Parsed but never run: the text must also be a single expression
        // inside brackets, or it could close the wrapper and run statements
        // of its own.
        const QJSValue check = engine->evaluate(QStringLiteral("(function(){ return [%1\n]; })").arg(expression));
        if (check.isError() || !check.isCallable())
            return {};
        const QJSValue function = engine->evaluate(
            QStringLiteral("(function(%1){ return (%2\n); })").arg(names.join(QLatin1Char(',')), expression));
        if (function.isError() || !function.isCallable())
            return {};
        return function;
    }

    Compiled &lookup(const QString &expression, const QMap<QString, QVariant> &variables)
    {
        auto it = compiled.find(expression);
        if (it != compiled.end() && it->names.size() == variables.size()) {
            bool same = true;
            auto name = it->names.cbegin();
            for (auto v = variables.cbegin(); v != variables.cend() && same; ++v, ++name)
                same = *name == v.key();
            if (same)
                return *it;
        }
        if (compiled.size() >= kMaxCompiled)
            compiled.clear();
        Compiled entry;
        entry.names = variables.keys();
        entry.function = compile(expression, entry.names);
        return *compiled.insert(expression, std::move(entry));
    }

    QJSValue evaluateThroughGlobals(const QString &expression, const QMap<QString, QVariant> &variables)
    {
        QJSValue global = engine->globalObject();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            global.setProperty(it.key(), plainValue(*engine, it.value()));
        QJSValue result = engine->evaluate(expression, QString(), 1);
        collectWhenDue();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            global.deleteProperty(it.key());
        return result;
    }

    void collectWhenDue()
    {
        if (++count >= kCollectEvery) {
            engine->collectGarbage();
            count = 0;
        }
    }

    // Keeps a value until a batch is handed to the engine's thread, instead
    // of queueing one release per value.
    void release(QJSValue &&value)
    {
        released.push_back(std::move(value));
        if (released.size() < kReleaseBatch)
            return;
        auto batch = std::make_shared<std::vector<QJSValue>>();
        batch->swap(released);
        // Growing would copy, and every dropped copy queues its own release.
        released.reserve(kReleaseBatch);
        QMetaObject::invokeMethod(engine.get(), [batch] { batch->clear(); }, Qt::QueuedConnection);
    }

    std::unique_ptr<LockedEngine> engine;
    OwnerCall engineCall{engine.get()};
    QThread home;
    QHash<QString, Compiled> compiled;
    std::vector<QJSValue> released;
    int count = 0;
};

ExpressionEvaluator::ExpressionEvaluator()
    : d(std::make_unique<Private>(&m_mutex))
{
}

ExpressionEvaluator::~ExpressionEvaluator() = default;

bool ExpressionEvaluator::evaluateExpression(const QString &expression, const QMap<QString, QVariant> &variables,
                                             bool *ok)
{
    QMutexLocker lock(&m_mutex);
    Private::Compiled &entry = d->lookup(expression, variables);
    QJSValue result;
    if (entry.function.isCallable()) {
        QJSValueList arguments;
        arguments.reserve(variables.size());
        for (const QVariant &value : variables)
            arguments.append(plainValue(*d->engine, value));
        result = entry.function.call(arguments);
        d->collectWhenDue();
        for (QJSValue &argument : arguments)
            d->release(std::move(argument));
    } else {
        result = d->evaluateThroughGlobals(expression, variables);
    }
    const bool failed = result.isError();
    const bool value = !failed && result.toBool();
    d->release(std::move(result));
    if (ok)
        *ok = !failed;
    return value;
}

int ExpressionEvaluator::evaluationCount() const
{
    QMutexLocker lock(&m_mutex);
    return d->count;
}

} // namespace vrk::workflow
