// The GIS view's source: one database reached through ODBC (an Oracle ODBC driver in production),
// one query at a time, every field read as text. Not safe for concurrent use: its callers hold
// g_gisOracleLock.
#pragma once

#include <string>
#include <vector>

// The connection string for `driver` from the operator's `attributes` template ("KEY=VALUE;..."),
// in which %HOST%, %PORT%, %SID%, %USER% and %PASSWORD% stand for the values given. Every value
// is sent in braces, a '}' in it doubled, so that no value (a password with ';') can add or change
// an attribute. Empty when the template is malformed (an attribute without '=').
std::string BuildGisConnectionString(const std::string& driver, const std::string& attributes,
                                     const std::string& host, const std::string& port, const std::string& sid,
                                     const std::string& user, const std::string& password);

class CDevOracle {
public:
    CDevOracle();
    virtual ~CDevOracle();
    CDevOracle(const CDevOracle&) = delete;
    CDevOracle& operator=(const CDevOracle&) = delete;

    // Opens a new connection with `connectionString` within the environment's login time limit
    // (30 s in the service); an earlier one is closed first. True when connected.
    bool Connect(const std::string& connectionString);
    // Runs `sql` and takes its whole result: its row count (0 for none), or -1 on a failure.
    int OpenQuery(const std::string& sql);
    // Appends the rows of the last query to `rows`, each the UTF-8 texts of `fieldNames` (found
    // case-insensitively) in their order, NULL as the empty text; the query is then closed. False
    // when there is no open query or a name is not among its columns (nothing appended).
    bool ReadRows(std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& fieldNames);
    // Closes the query and the connection. False when no connect ever succeeded.
    bool Close();

private:
    void CloseConnection();

    void* environment_ = nullptr;
    void* connection_ = nullptr;
    bool open_ = false;
    bool connected_ = false;  // set by the first successful connect, never cleared
    bool queryOpen_ = false;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> result_;
};

class CDevOperOrcl : public CDevOracle {};
