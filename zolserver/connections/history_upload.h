// The uploads of the KT310 listener: one definite-length block after a push request. The block
// is assembled, saved as a file when a Web client asked for the device's next upload, and
// handed to the upload of the kind the push request announced. A CSV history file is parsed
// into the connection's record and stored by the main thread step by step
// (connections/upload_steps.h): the device gets exactly one answer, "#111" only when every row
// was stored, and a failed upload leaves no row behind.
#pragma once

#include <string>

#include "connections/net_endpoint.h"

// The largest payload an upload block may announce: one CSV history file is far below it, and
// a block above it is refused before anything is allocated for it.
constexpr int kMaxUploadPayloadBytes = 64 * 1024 * 1024;

// The block that begins with the `received` bytes at `first`; the result is that of
// HandleKT310Data (false closes the connection). `after` receives the bytes that came behind the
// block's CR LF in the same receives: what the device sent next, to be handled as it would have
// been on its own.
bool HandleKt310Upload(CNetWork_KP& endpoint, const char* first, int received, std::string& after);

// An upload's own answer: "#111" or "#110", a failed send logged with `tag` and the answer's
// number (none when it is negative).
void AnswerUpload(CNetWork_KP& endpoint, const char* tag, bool success, int number);
