#pragma once
// The webhook responder for the results of sanitized files: its own
// newRequest_slot, which its resends call too, sending the same way as
// vrk::core::WebhookResponser.
//
//   vrk::core::SanitizedWebhookResponser responder;
//   responder.start();
//   emit responder.newRequest_signal(info);

#include "core/webhook/webhookresponser.h"

namespace vrk::core {

class SanitizedWebhookResponser : public WebhookResponser
{
    Q_OBJECT

public:
    SanitizedWebhookResponser();
    ~SanitizedWebhookResponser() override;

public slots:
    void newRequest_slot(webhook_info_ptr info) override;
};

} // namespace vrk::core
