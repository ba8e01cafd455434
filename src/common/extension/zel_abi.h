#pragma once
// The four entry points an extension module exports, unmangled, so that the
// manager can resolve them by name. Requests, answers and events are Qt
// variant maps; a module allocates each answer map itself and takes it back
// through its own zel_free, so neither side frees memory of the other's heap.
//
//   QVariantMap *answer = nullptr;
//   zel_invoke(&request, &answer);   // module sets answer
//   ... read *answer ...
//   zel_free(&answer);
//
// Thread safety: zel_invoke and zel_book may be called from many threads at
// once; callbacks arrive on threads of the module's choosing.

#include <QVariantMap>

#include <cstdint>

extern "C" {

using zel_rc = std::int16_t;

// Called by a module for each event: the event map and the booking's context.
using zel_callback = void (*)(QVariantMap *event, void *context);

using zel_setup_fn = zel_rc (*)(const QVariantMap *config, QVariantMap **answer);
using zel_invoke_fn = zel_rc (*)(const QVariantMap *request, QVariantMap **answer);
using zel_book_fn = zel_rc (*)(const QVariantMap *request, zel_callback callback, void *context,
                               QVariantMap **answer);
using zel_free_fn = void (*)(QVariantMap **answer);

} // extern "C"

// A module includes this header and defines these; a signature that drifts
// from the types above then fails to compile. The manager never calls them
// directly: it resolves them in each loaded library.
#define ZEL_EXPORT __attribute__((visibility("default")))
extern "C" {
ZEL_EXPORT zel_rc zel_setup(const QVariantMap *config, QVariantMap **answer);
ZEL_EXPORT zel_rc zel_invoke(const QVariantMap *request, QVariantMap **answer);
ZEL_EXPORT zel_rc zel_book(const QVariantMap *request, zel_callback callback, void *context,
                           QVariantMap **answer);
ZEL_EXPORT void zel_free(QVariantMap **answer);
}
