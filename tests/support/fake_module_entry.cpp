// The entry points of one fake module library. Built once per variant; each
// forwards to test::FakeModule in the test program, naming itself by its own
// file so that copies installed under different names stay apart.
#include "common/extension/zel_abi.h"

#include <dlfcn.h>

extern "C" {
zel_rc vrk_fake_setup(const char *self, const QVariantMap *config, QVariantMap **answer);
zel_rc vrk_fake_invoke(const char *self, const QVariantMap *request, QVariantMap **answer);
zel_rc vrk_fake_book(const char *self, const QVariantMap *request, zel_callback callback, void *context,
                     QVariantMap **answer);
void vrk_fake_free(QVariantMap **answer);
}

namespace {
const char *self()
{
    Dl_info info{};
    dladdr(reinterpret_cast<void *>(&self), &info);
    return info.dli_fname;
}
} // namespace

#ifndef FAKE_NO_SETUP
zel_rc zel_setup(const QVariantMap *config, QVariantMap **answer)
{
    return vrk_fake_setup(self(), config, answer);
}
#endif

#ifndef FAKE_NO_INVOKE
zel_rc zel_invoke(const QVariantMap *request, QVariantMap **answer)
{
    return vrk_fake_invoke(self(), request, answer);
}
#endif

#ifndef FAKE_NO_BOOK
zel_rc zel_book(const QVariantMap *request, zel_callback callback, void *context, QVariantMap **answer)
{
    return vrk_fake_book(self(), request, callback, context, answer);
}
#endif

#ifndef FAKE_NO_FREE
void zel_free(QVariantMap **answer)
{
    vrk_fake_free(answer);
}
#endif
