// The services of the history records that the other subsystems call: the CSV text table and
// its parsers, the per-connection record tables, and the RX9 and C-CMTS records.
#pragma once

#include "history/csv_block_sections.h"
#include "history/csv_history_header.h"
#include "history/csv_table_sections.h"
#include "history/csv_text_table.h"
#include "history/history_records.h"
#include "history/rx9_records.h"
