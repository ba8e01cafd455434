#pragma once
// The one script engine that evaluates the transition expressions of every
// run. Evaluations are serialised by its mutex; the engine's garbage is
// collected after every 500 evaluations.
//
//   auto evaluator = std::make_shared<vrk::workflow::ExpressionEvaluator>();
//   bool ok = false;
//   bool matched = evaluator->evaluateExpression("errorMessage == 'DB'", {{"errorMessage", "DB"}}, &ok);
//
// An expression whose evaluation is an error (a syntax error, a thrown
// exception) is not a match; ok tells it apart from a false result.
//
// Thread safety: every call may come from any thread. The engine lives on a
// thread of its own ("WF-expressions"), where the script values that runs
// drop are released under the same lock.

#include <QJSEngine>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <memory>

namespace vrk::workflow {

class ExpressionEvaluator
{
public:
    ExpressionEvaluator();
    ~ExpressionEvaluator();

    ExpressionEvaluator(const ExpressionEvaluator &) = delete;
    ExpressionEvaluator &operator=(const ExpressionEvaluator &) = delete;

    // The ECMAScript truth value of the expression with each variable bound
    // to its value. ok, when given, is false when the evaluation was an
    // error (the result is then false).
    bool evaluateExpression(const QString &expression, const QMap<QString, QVariant> &variables,
                            bool *ok = nullptr);

    // Evaluations since the last garbage collection.
    int evaluationCount() const;

    static constexpr int kCollectEvery = 500;

private:
    struct Private;
    mutable QMutex m_mutex;
    std::unique_ptr<Private> d;
};

} // namespace vrk::workflow
