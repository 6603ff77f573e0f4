// The wire forms of the download answers: the rows that the requests build from the columns they
// read (texts as MySQL gives them, UTF-8) and the payloads that the main thread sends from a
// connection's records. All integers little-endian, texts UTF-8 NUL-padded, every other byte 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connections/download_records.h"

constexpr std::size_t kTemplateChannelRowSize = 92;
constexpr std::size_t kChannelPlanRowSize = 148;
constexpr std::size_t kChannelTableHeadSize = 236;
constexpr std::size_t kWorkOrderHeadSize = 984;
constexpr std::size_t kWorkOrderProjectRowSize = 836;
constexpr std::size_t kProjectHeadSize = 1540;
constexpr std::size_t kLimitLineRowSize = 160;
constexpr std::size_t kTestItemRowSize = 408;
constexpr std::size_t kRx9HeadSize = 636;
constexpr std::size_t kRx9ItemRowSize = 4012;
constexpr std::size_t kRx9SiteSettingsSize = 1893;
constexpr std::size_t kRx9PowerMeterSettingsSize = 1062;
constexpr std::uint32_t kTemplateTableKind = 300;
constexpr std::uint32_t kUserTableKind = 200;

// A column's text read as a decimal integer (0 without digits) or a decimal floating-point number.
std::int64_t ColumnInteger(std::string_view text);
double ColumnReal(std::string_view text);

// The creation date YYYYMMDD and time HHMMSS of a "YYYY-MM-DD HH:MM:SS" text (UTF-8) as numbers
// (08:07:06 gives 80706); both 0 for a text of another form.
void CreationDateAndTime(const std::string& text, std::uint32_t& date, std::uint32_t& time);

// `v` holds value1 onwards (v[0] is value1).
// A template channel row from value1 to value13.
void AppendTemplateChannelRow(const std::vector<std::string>& v, RecordBytes& rows);
// A user channel row (also the channel rows of a KT310 project) from value1 to value31; bytes 36
// to 39 hold `at36` (value4 of a user table, the test mask of a project's channel).
void AppendChannelPlanRow(const std::vector<std::string>& v, std::uint32_t at36, RecordBytes& rows);
// A limit line of a project from value1 to value20.
void AppendLimitLineRow(const std::vector<std::string>& v, RecordBytes& rows);
// A test item row; `spectrum` holds up to nine settings of value2 to value12 (code 1 only).
void AppendTestItemRow(std::uint32_t code, const std::vector<std::vector<std::string>>& spectrum,
                       RecordBytes& rows);
// A project row of a work order.
void AppendWorkOrderProjectRow(std::uint32_t projectId, std::string_view name, std::int64_t testTimes,
                               RecordBytes& rows);

// The settings of one RX9 item: an antenna-feeder item from the 18 columns ch to calEnable, its
// limit (nEnable, nType, nValue; empty when it has none) and up to 20 measurements (bEnable,
// nType, dBeginStimulus, dEndStimulus, nBeginAmplitude, nEndAmplitude each).
std::string Rx9SiteSettings(const std::vector<std::string>& site, const std::vector<std::string>& limit,
                            const std::vector<std::vector<std::string>>& measures);
// A power-meter item from mode, freqCenter, ampMax, ampMin, refOffset, ampUnit, maxHoldEnable,
// averageEnable, averageTimes.
std::string Rx9PowerMeterSettings(const std::vector<std::string>& pm);
// An RX9 item row: id, status, type and the settings area (empty: all zero).
void AppendRx9ItemRow(std::int64_t id, std::int64_t status, std::int64_t type, std::string_view settings,
                      RecordBytes& rows);

// The payloads; each stores the checksum it computed in the record.
std::string ChannelTablePayload(ChannelTableReply& reply);
std::string WorkOrderPayload(const WorkOrderDataRecord& record);
std::string Kt310ProjectPayload(Kt310ProjectRecord& record);
std::string Rx9ProjectPayload(const Rx9ProjectRecord& record);
