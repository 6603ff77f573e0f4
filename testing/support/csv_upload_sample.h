// A KT310 CSV history upload that lists every stored section, with rows that show the channel
// ids, empty values and missing columns, its parse into a connection's tables as the receive
// thread parses an upload, and a connection record that uploads it.
#pragma once

#include <string>

#include "connections/connection_tables.h"
#include "history/history.h"

namespace testing_support {

inline std::string CsvSample() {
    const char* lines[] = {
        "<Version>,V1.0.2.0",
        "Machine Type,KT3100",
        "Serial Num,KT3100000001",
        "Calibration Time,2024/01/02",
        "Company,华测",
        "Date,2024-03-05",
        "Time,09:05:00",
        "Project,12",
        "Sync,No",
        "Level Unit,dBμV",
        "TP compensation,On",
        "",
        "[Content]",
        "Channel Scan",
        "Channel Scan Result",
        "Analog Channel Test",
        "Digital Channel Test",
        "Tilt",
        "Spectrum Setting",
        "Spectrum",
        "Constellation",
        "CM Information",
        "CM Downstream",
        "CM Upstream",
        "CM Configure File",
        "Equalizer Taps",
        "",
        "[Channel Scan]",
        "No.,Ch,Level/Power (dBμV),Audio.Level (dBμV)",
        "1,Z1,70.5,60.1",
        "2,Z9,71.0,",
        "",
        "[Channel Scan Result]",
        "Item,Result,QLTY",
        "Level,Pass,合格",
        "",
        "[Analog Channel Test]",
        "No.,Ch,Level (dBμV),DP (°),DG (%),QLTY",
        "1,A1,65.0,2.5,3.1,合格",
        "",
        "[Digital Channel Test]",
        "No.,SAVE CONS,Ch,Power (dBμV),Lock Status,MER (dB)",
        "1,否,D1,55.5,锁定,38.2",
        "",
        "[Tilt]",
        "No.,Ch,Level/Power (dBμV),TILT (dB)",
        "1,T1,60.0,",
        "2,T2,62.0,1.5",
        "",
        "[Spectrum Setting]",
        "No.,Item,Value",
        "1,<Reference Level>,80",
        "2,<Scale>,10",
        "",
        "[Spectrum]",
        "No.,Freq (MHz),Level (dBμV),QLTY",
        "1,5.000,10.5,合格",
        "2,6.500,,合格",
        "",
        "[Constellation]",
        "Ch,Mode",
        "C1,256QAM",
        "No.,Point x,Point y",
        "1,0.5,-0.5",
        "2,,",
        "",
        "[CM Information]",
        "No.,STD CH,CM MAC,CM State",
        "1,S1,00:11:22:33:44:55,Online",
        "",
        "[CM Downstream]",
        "STD CH,ID",
        "S1,1",
        "No.,Freq (MHz),Level (dBμV),MER (dB)",
        "1,474.00,55.5,38",
        "",
        "[CM Upstream]",
        "STD CH,ID",
        "S1,1",
        "ID,Freq (MHz),BW (MHz)",
        "2,30.00,6.4",
        "",
        "[CM Configure File]",
        "STD CH,EIA CH,Freq (MHz),ID",
        "S1,1,474.00,1",
        "配置行",
        "",
        "[Equalizer Taps]",
        "STD CH,Freq (MHz)",
        "S1,474.00",
        "No.,Delay (μs),Attenuation (dB),Freq (MHz),Group Delay (ns)",
        "1,0.1,-30,474.5,12",
        "",
    };
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\r\n";
    return text;
}

// The header, the contents list and every listed section of `text`; false when one fails.
inline bool ParseCsvSample(const std::string& text, CsvHistoryTables& t) {
    CsvTextTable table;
    if (!table.Parse(text) || !ParseCsvHistoryHeader(t, table) ||
        !ParseCsvContentSection(t, table, t.csvRowCursors))
        return false;
    const int start = t.csvRowCursors;
    for (auto parse : {ParseCsvChannelScan, ParseCsvChannelScanResult, ParseCsvAnalogChannelTest,
                       ParseCsvDigitalChannelTest, ParseCsvTilt, ParseCsvSpectrumSetting, ParseCsvSpectrum,
                       ParseCsvConstellation, ParseCsvCmInformation, ParseCsvCmDownstream, ParseCsvCmUpstream,
                       ParseCsvCmConfigureFile, ParseCsvEqualizerTaps}) {
        if (!parse(t, table, start)) return false;
    }
    return true;
}

// Connection record `c` as the upload of the sample by device 905 (KT3100000001) for work order
// 11, project 21, with its user op1 checked.
inline bool LoadCsvSampleUpload(Kt310Connection& c) {
    StoreSessionText(c.sessions.serialNumber, "KT3100000001");
    c.sessions.deviceId = 905;
    c.workOrderIds = "11";
    c.projectIds = "21";
    c.checkedUserIds = "op1";
    if (!ParseCsvSample(CsvSample(), c.csvHistory)) return false;
    c.csvHistory.userIds = u"op1";
    return true;
}

}  // namespace testing_support
