# Tests of the storages, the quarantine and its senders, webhooks and the lookup guard.
