# Tests of the scan-request cache.
