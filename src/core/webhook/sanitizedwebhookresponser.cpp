#include "core/webhook/sanitizedwebhookresponser.h"

namespace vrk::core {

SanitizedWebhookResponser::SanitizedWebhookResponser() = default;

// Stopped here already: the thread may still resend through this class's
// slot until it has ended.
SanitizedWebhookResponser::~SanitizedWebhookResponser()
{
    if (isRunning())
        stop();
}

void SanitizedWebhookResponser::newRequest_slot(webhook_info_ptr info)
{
    send(info);
}

} // namespace vrk::core
