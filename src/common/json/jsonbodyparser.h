#pragma once
// Parses a request body into the QVariant tree that
// QJsonDocument::fromJson(body).toVariant() gives (same types, same values,
// same errors), without a QJsonDocument in between, and refuses a body whose
// tree would take more than kMaxGrowth times the body's size.
//
//   const JsonBodyParser::Result parsed = JsonBodyParser::parse(body);
//   if (parsed.outcome != JsonBodyParser::Parsed)
//       return fail(parsed.error);
//   use(parsed.value);
//
// A body is read twice: a first pass checks the syntax and adds up the heap
// the tree will take, allocating nothing for the document; only a body that
// is JSON and within the bound is read a second time to build the tree. A
// small body is never refused for its size: up to kAlwaysAcceptedBytes the
// tree stays small whatever its shape, so it is read once, building as it
// goes (twice only when an object's keys need Qt's own order).
//
// Repeated object keys share one string, the way a list of records repeats
// the same few names; the tree is otherwise what Qt builds.
//
// Thread safety: no state; any thread.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QtGlobal>

namespace vrk {

class JsonBodyParser
{
public:
    static constexpr qint64 kMaxGrowth = 8;
    static constexpr qint64 kAlwaysAcceptedBytes = 64 * 1024;

    enum Outcome { Parsed, NotJson, TooComplex };

    struct Result
    {
        Outcome outcome = NotJson;
        QVariant value; // Parsed only
        QString error;  // QJsonParseError::errorString() for NotJson
    };

    static Result parse(const QByteArray &body);

    // The heap, in malloc chunk bytes, the parsed tree of `body` takes (and,
    // for the rare object whose keys only Qt's own order can settle, what
    // settling them takes for a while); for a body that is not JSON, what
    // parsing its valid beginning would take.
    static qint64 treeBytes(const QByteArray &body);
};

} // namespace vrk
