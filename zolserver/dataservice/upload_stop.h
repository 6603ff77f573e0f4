// A stop of the service while history uploads are stored: the uploads in flight may end within a
// bounded time, no new one begins, the rest are failed and answered "#110", what they stored goes
// (or stays under its mark for the next start), and the devices the service had online are marked
// offline.
#pragma once

// From a stop on, the first step of an upload fails ("#110") and stores nothing.
void StopUploads();
bool UploadsStopped();

// The end of a stop, on the main thread once it serves no more steps: fails the uploads still in
// flight ("#110"), runs the kept removals and removes what the marks of this run cover, and marks
// every device offline. Database work is skipped while the server is away or the run's lock is lost.
void FinishUploadsAtStop();
