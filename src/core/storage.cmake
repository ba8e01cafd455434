# File storages, the quarantine with its senders, webhook replies and the
# cloud lookup guard.
