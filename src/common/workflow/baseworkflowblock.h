#pragma once
// Base of every workflow block: runs the block's work for the block loop,
// turns its exceptions into a failed result, resolves its options and
// sends replies to the web front end over the run's channel.
//
//   class Hello : public vrk::workflow::BaseWorkflowBlock {
//   public:
//       explicit Hello(WorkflowContext *c) : BaseWorkflowBlock(c) {
//           declaredOptions.insert("name", {"who to greet", 0, OptionLiteral | OptionReference, TypeText});
//       }
//       bool execute() override {
//           return fillRestResponse(200, "\"hello " + option("name").toString().toUtf8() + "\"", true, {});
//       }
//   };
//
// An option's value is a literal or, with OptionReference, a text "&name"
// naming a context value. Map values have their own "&" entries resolved
// one level deep (keys stay as written).
//
// Thread safety: a block lives on its run's thread only.

#include "common/workflow/workflowcontext.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace vrk::protocol {
class BackendMsg;
} // namespace vrk::protocol

namespace vrk::workflow {

enum OptionFlag : int {
    OptionLiteral = 1,
    OptionReference = 2,
    OptionSecret = 4,
};

// Type mask bits, tried in ascending order.
enum OptionType : int {
    TypeText = 1,     // toString() is not empty
    TypeNumber = 2,   // a numeric type, or toInt() succeeds
    TypeList = 4,     // List or StringList
    TypeMap = 8,      // QVariantMap
    TypeBool = 16,
    TypeValid = 32,   // any valid value
    TypeString = 64,  // converts to QString
};

struct OptionSpec
{
    QString text;
    int optional = 0;
    int flags = 0;
    int typeMask = 0;
};

class BaseWorkflowBlock
{
public:
    explicit BaseWorkflowBlock(WorkflowContext *context);
    virtual ~BaseWorkflowBlock();

    BaseWorkflowBlock(const BaseWorkflowBlock &) = delete;
    BaseWorkflowBlock &operator=(const BaseWorkflowBlock &) = delete;

    // False without running when the thread was asked to stop. Exceptions
    // of execute never leave: a vrk::RestException also sets "_errorCode",
    // "_errorMsg" and "_errorMsgString".
    bool run(const QVariantMap &options);

    // The resolved value of a declared option; throws vrk::Exception.
    QVariant option(const QString &name);

    // True when a value passes the type mask.
    static bool passesTypeMask(const QVariant &value, int typeMask);

    virtual bool execute();
    // Passes the message to the run's channel ("rest"); throws
    // WorkflowException "Cannot send message to Frontend" when there is no
    // channel or the send did not complete.
    virtual bool sendToFrontend(protocol::BackendMsg *message);
    // Headers go out in key order.
    virtual bool fillRestResponse(int code, const QByteArray &body, bool last, const QMap<QString, QString> &headers);

    WorkflowContext *context() const { return m_context; }

protected:
    WorkflowContext *m_context;

public:
    QVariantMap values;
    QMap<QString, OptionSpec> declaredOptions;
};

} // namespace vrk::workflow
