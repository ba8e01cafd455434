// The "auth" extension module: single sign-on through OpenID Connect and
// SAML for the directories the core registers with it.
//
//   mid OIDC / SAML    input                              output
//   2014 / 1015 check  {"idp", "sp"}                      none
//   2012 / 1013 set-up {"idp", "sp"}                      {"id"}
//   2013 / 1014 release {"id"}                            none
//   2020 / 1020 begin  {"id"}                             {"url", "state"}
//   2021 / 1021 complete {"state", "code"} /              {"claims"}
//                      {"RelayState", "SAMLResponse"}
//
// Return codes: 0 with "output"; -1 refused, with a short fixed "error";
// -2 a bad request or an unknown mid. No answer ever carries a token, code,
// assertion or secret.
//
// Thread safety: zel_invoke may run on many threads at once; the store's
// lock is never held while a protocol works or goes to the network.

#include "protocol.h"
#include "signinstore.h"

#include "common/extension/zel_abi.h"

#include <QVariantMap>

namespace auth {
namespace {

// Every refusal the module sends carries one of these two codes. This one marks a well-formed
// request that was turned down, and the "error" text says why.
constexpr zel_rc kRefused = -1;
// Used for a request that has the wrong shape: an unknown or missing mid, an input key that is
// absent or of the wrong type, or an empty text. The same code comes back from zel_book.
constexpr zel_rc kBadRequest = -2;
// Random state and nonce of a sign-in, in bytes.
constexpr int kStateBytes = 32;

// hand() stamps this name into every answer map, so the caller can tell which module answered.
const QString kModule = QStringLiteral("auth");

enum class Operation { Check, Setup, Release, Begin, Complete };

// One row of the dispatch table: a mid, the protocol it belongs to and the operation it runs.
struct Route
{
    int mid;
    Kind kind;
    Operation operation;
};

// zel_invoke searches this table in order and runs the first row whose mid matches. Each mid
// appears once, so the order does not change the result.
constexpr Route kRoutes[] = {
    {2014, Kind::Oidc, Operation::Check},   {2012, Kind::Oidc, Operation::Setup},
    {2013, Kind::Oidc, Operation::Release}, {2020, Kind::Oidc, Operation::Begin},
    {2021, Kind::Oidc, Operation::Complete}, {1015, Kind::Saml, Operation::Check},
    {1013, Kind::Saml, Operation::Setup},   {1014, Kind::Saml, Operation::Release},
    {1020, Kind::Saml, Operation::Begin},   {1021, Kind::Saml, Operation::Complete},
};

// A function-local static, so it is built on first use and C++ starts it only once, even when
// several threads call this at the same time. Every route of both kinds shares this one store.
SignInStore &store()
{
    static SignInStore instance;
    return instance;
}

// Any kind other than Oidc gets the SAML protocol. Kind is assumed to hold only these two values.
const Protocol &protocolOf(Kind kind)
{
    return kind == Kind::Oidc ? oidcProtocol() : samlProtocol();
}

// The map that marks success. zel_invoke later reads "rc" back out of it for its own return value,
// so the code returned and the code in the answer always agree.
QVariantMap answer(zel_rc rc, const QVariantMap &output = {})
{
    return {{QStringLiteral("rc"), int(rc)}, {QStringLiteral("output"), output}};
}

QVariantMap refusal(zel_rc rc, const QString &error)
{
    return {{QStringLiteral("rc"), int(rc)}, {QStringLiteral("error"), error}};
}

// Accepts only a QString that is not empty. A number, a map or "" counts as a bad request, not as
// an unknown id.
bool isText(const QVariantMap &input, const QString &key)
{
    const QVariant value = input.value(key);
    return value.userType() == QMetaType::QString && !value.toString().isEmpty();
}

bool isMap(const QVariantMap &input, const QString &key)
{
    return input.value(key).userType() == QMetaType::QVariantMap;
}

// Checks the input for the route's operation and passes the work to the protocol of the route's
// kind. It returns a finished answer or refusal map and never throws a status code upward.
QVariantMap run(const Route &route, const QVariantMap &input)
{
    const Protocol &protocol = protocolOf(route.kind);
    QString error;
    switch (route.operation) {
    case Operation::Check:
    // Check and Setup share the same validation through prepare(). Check then stops before
    // anything is stored, so it never allocates an id.
    case Operation::Setup: {
        if (!isMap(input, QStringLiteral("idp")) || !isMap(input, QStringLiteral("sp")))
            return refusal(kBadRequest, QStringLiteral("Bad request"));
        auto configuration = protocol.prepare(input.value(QStringLiteral("idp")).toMap(),
                                              input.value(QStringLiteral("sp")).toMap(), error);
        if (!configuration)
            return refusal(kRefused, error);
        if (route.operation == Operation::Check)
            return answer(0);
        // The store gets its own shared reference to the configuration. From here on the id is the
        // only handle the caller holds to it.
        const QString id = store().add(route.kind, std::move(configuration));
        // add() signals that it could not produce a random id by returning an empty id.
        if (id.isEmpty())
            return refusal(kRefused, QStringLiteral("No random source"));
        return answer(0, {{QStringLiteral("id"), id}});
    }
    case Operation::Release:
        if (!isText(input, QStringLiteral("id")))
            return refusal(kBadRequest, QStringLiteral("Bad request"));
        if (!store().release(input.value(QStringLiteral("id")).toString(), route.kind))
            return refusal(kRefused, QStringLiteral("Unknown configuration"));
        return answer(0);
    case Operation::Begin: {
        if (!isText(input, QStringLiteral("id")))
            return refusal(kBadRequest, QStringLiteral("Bad request"));
        const QString id = input.value(QStringLiteral("id")).toString();
        const auto configuration = store().find(id, route.kind);
        if (!configuration)
            return refusal(kRefused, QStringLiteral("Unknown configuration"));
        // The state is drawn before the protocol runs. The protocol puts it into the sign-in URL,
        // and the store later uses it as the key to look the sign-in up.
        const QString state = SignInStore::randomText(kStateBytes);
        if (state.isEmpty())
            return refusal(kRefused, QStringLiteral("No random source"));
        // The protocol fills in whatever else the sign-in must remember, such as the OIDC nonce.
        // Only the configuration id is set here.
        PendingSignIn pending;
        pending.configurationId = id;
        const QString url = protocol.begin(*configuration, state, pending, error);
        if (url.isEmpty())
            return refusal(kRefused, error);
        // The pending sign-in is stored only after the URL has been built. A begin that fails
        // earlier leaves nothing behind in the store.
        if (!store().addPending(state, pending, error))
            return refusal(kRefused, error);
        return answer(0, {{QStringLiteral("url"), url}, {QStringLiteral("state"), state}});
    }
    case Operation::Complete: {
        // The two protocols send the same pair of values under different names. OIDC sends "state"
        // and "code"; SAML sends "RelayState" and "SAMLResponse".
        const QString stateKey = route.kind == Kind::Oidc ? QStringLiteral("state") : QStringLiteral("RelayState");
        const QString proofKey = route.kind == Kind::Oidc ? QStringLiteral("code") : QStringLiteral("SAMLResponse");
        if (!isText(input, stateKey) || !isText(input, proofKey))
            return refusal(kBadRequest, QStringLiteral("Bad request"));
        PendingSignIn pending;
        std::shared_ptr<const Configuration> configuration;
        // takePending finds the sign-in by its state and checks that it has the route's kind. It
        // also hands back the configuration, so the caller does not need the configuration id for
        // this step.
        if (!store().takePending(input.value(stateKey).toString(), route.kind, pending, configuration))
            return refusal(kRefused, QStringLiteral("Unknown or expired sign-in"));
        QVariantMap claims;
        // The whole input map is passed on, so the protocol reads the proof itself, under
        // proofKey.
        if (!protocol.complete(*configuration, pending, input, claims, error))
            return refusal(kRefused, error);
        return answer(0, {{QStringLiteral("claims"), claims}});
    }
    }
    // Reached only if the operation has a value that none of the cases above handles.
    return refusal(kBadRequest, QStringLiteral("Bad request"));
}

// The answer is allocated on the heap. The caller owns it and must give it back through zel_free.
QVariantMap *hand(QVariantMap map)
{
    map.insert(QStringLiteral("module"), kModule);
    return new QVariantMap(std::move(map));
}

} // namespace
} // namespace auth

extern "C" {

// The setup request is ignored. Setup always succeeds with rc 0.
zel_rc zel_setup(const QVariantMap *, QVariantMap **answer)
{
    if (answer)
        *answer = auth::hand({{QStringLiteral("rc"), 0}});
    return 0;
}

// A null request, a missing mid, or a mid not in kRoutes all end in the "Bad request" refusal set
// up first. A missing mid reads as 0, which matches no route.
zel_rc zel_invoke(const QVariantMap *request, QVariantMap **answer)
{
    QVariantMap out = auth::refusal(auth::kBadRequest, QStringLiteral("Bad request"));
    if (request) {
        const QVariant mid = request->value(QStringLiteral("mid"));
        for (const auth::Route &route : auth::kRoutes) {
            if (mid.toInt() == route.mid) {
                out = auth::run(route, request->value(QStringLiteral("input")).toMap());
                break;
            }
        }
    }
    // Taken from the map before it is moved into hand(), so the value returned matches the "rc"
    // the caller receives.
    const zel_rc rc = zel_rc(out.value(QStringLiteral("rc")).toInt());
    if (answer)
        *answer = auth::hand(std::move(out));
    return rc;
}

// The module has no events. Every booking is refused, and the callback and its context are never
// used.
zel_rc zel_book(const QVariantMap *, zel_callback, void *, QVariantMap **answer)
{
    if (answer)
        *answer = auth::hand(auth::refusal(auth::kBadRequest, QStringLiteral("No events")));
    return auth::kBadRequest;
}

// Setting the pointer to null afterwards means a second call on the same slot deletes nothing.
void zel_free(QVariantMap **answer)
{
    if (answer) {
        delete *answer;
        *answer = nullptr;
    }
}

} // extern "C"
