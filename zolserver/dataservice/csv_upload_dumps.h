// The account that a failed step of a KT310 CSV upload writes to the log: the values, as the
// upload's record tables hold them, that step `code` was to store.
#pragma once

void DumpCsvUploadStep(int n, int code, const char* tag);
