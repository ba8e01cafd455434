#pragma once
// Whole answers that are not the document a GET asked for, as an update
// source, a rule source or a provider might give them: half of it as 206
// Partial Content with its Content-Range, 204 No Content, and a 302 to the
// request's own address that carries the whole document as its body. And
// the one 200 that only the connection's close delimits, which is whole by
// HTTP's rules and so is the document.
//
//   for (const test::UnaskedAnswer &answer : test::unaskedAnswers()) {
//       SCOPED_TRACE(answer.name);
//       const QByteArray url = server.url("/meta").toEncoded();
//       server.route("/meta", [answer, url](const test::HttpRequest &, int) { return answer.script(kDocument, url); });
//       ... the fetch fails and names answer.status
//   }

#include "support/scripted_http_server.h"

#include <QByteArray>
#include <QVector>

#include <functional>

namespace test {

struct UnaskedAnswer
{
    const char *name;
    int status;
    // The answer to a request for document at url, the request's own
    // absolute address.
    std::function<HttpScript(const QByteArray &document, const QByteArray &url)> script;
};

inline const QVector<UnaskedAnswer> &unaskedAnswers()
{
    static const QVector<UnaskedAnswer> answers = {
        {"PartialContent", 206,
         [](const QByteArray &document, const QByteArray &) {
             const int half = document.size() / 2;
             const QByteArray range =
                 "bytes 0-" + QByteArray::number(half - 1) + '/' + QByteArray::number(document.size());
             return HttpScript().head(206, half, {{"Content-Range", range}}).write(document.left(half)).close();
         }},
        {"NoContent", 204, [](const QByteArray &, const QByteArray &) { return HttpScript().head(204, 0).close(); }},
        {"RedirectToItselfWithTheDocument", 302,
         [](const QByteArray &document, const QByteArray &url) {
             return HttpScript().head(302, document.size(), {{"Location", url}}).write(document).close();
         }},
    };
    return answers;
}

// A whole 200 whose end is the connection's close: no length, no chunks.
inline HttpScript untilClose(const QByteArray &document)
{
    return HttpScript().head(200, -1).write(document).close();
}

} // namespace test
