// The one CSV history upload that a Web client asked to have saved as a file (20006): the serial
// number of the instrument whose next CSV upload it is, and whether it is to be saved. One pair
// for the whole service: the last announcement wins and the first matching upload consumes it.
// Both values are written and read under one lock, so the reader never sees the serial of one
// announcement with the switch of another.
#pragma once

#include <string>

// The serial number (GBK) and the switch of an announcement ("1" saves; anything else does not).
void SetAnnouncedCsvUpload(const std::string& serial, bool save);

// For the CSV upload handler of the instrument `serial`: when the announcement names it, the
// announcement is consumed (serial emptied, switch cleared) and the result is its switch; for
// any other instrument false, and the announcement stays.
bool TakeAnnouncedCsvUpload(const std::string& serial);

// What the start-up sets: no announcement.
void ClearAnnouncedCsvUpload();
