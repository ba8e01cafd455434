#include "common/workflow/expressionevaluator.h"

#include <QHash>
#include <QJSValue>
#include <QJSValueList>
#include <QMutexLocker>
#include <QStringList>

namespace vrk::workflow {

namespace {

// Distinct transition expressions are few; the bound only guards against a
// caller that builds them from data.
constexpr int kMaxCompiled = 1024;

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

    QJSEngine engine;
    QHash<QString, Compiled> compiled;
    int count = 0;

    QJSValue compile(const QString &expression, const QStringList &names)
    {
        // Parsed but never run: the text must also be a single expression
        // inside brackets, or it could close the wrapper and run statements
        // of its own.
        const QJSValue check = engine.evaluate(
            QStringLiteral("(function(){ return [%1\n]; })").arg(expression));
        if (check.isError() || !check.isCallable())
            return {};
        const QJSValue function = engine.evaluate(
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
        QJSValue global = engine.globalObject();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            global.setProperty(it.key(), engine.toScriptValue(it.value()));
        const QJSValue result = engine.evaluate(expression, QString(), 1);
        collectWhenDue();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            global.deleteProperty(it.key());
        return result;
    }

    void collectWhenDue()
    {
        if (++count >= kCollectEvery) {
            engine.collectGarbage();
            count = 0;
        }
    }
};

ExpressionEvaluator::ExpressionEvaluator()
    : d(std::make_unique<Private>())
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
            arguments.append(d->engine.toScriptValue(value));
        result = entry.function.call(arguments);
        d->collectWhenDue();
    } else {
        result = d->evaluateThroughGlobals(expression, variables);
    }
    const bool failed = result.isError();
    if (ok)
        *ok = !failed;
    return !failed && result.toBool();
}

int ExpressionEvaluator::evaluationCount() const
{
    QMutexLocker lock(&m_mutex);
    return d->count;
}

} // namespace vrk::workflow
