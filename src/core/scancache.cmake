# The scan-request cache, its database statements and write-behind thread.
