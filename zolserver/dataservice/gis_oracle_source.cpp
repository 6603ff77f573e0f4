/*
 * Reads query results from an ODBC source as UTF-8 text. The caller builds a connection string,
 * passes it to Connect, runs OpenQuery and collects chosen columns with ReadRows. OpenQuery copies
 * the complete result into memory and frees its statement, so ReadRows needs no further contact
 * with the source. The environment handle lives as long as the object, while the connection handle
 * is replaced at each Connect. Nothing here takes a lock.
 */
#include "dataservice/gis_oracle_source.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>

#include "platform/codepage.h"
#include "platform/environment.h"

namespace {

// In a connection string a braced value may contain ";" or "=", and only a closing brace has to be
// doubled: "a}b" becomes "{a}}b}".
std::string Braced(const std::string& value) {
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    return out + "}";
}

// Compares without regard to case, since a source may report column names in another case than the
// caller uses. The casts matter because tolower is undefined for negative char values.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// A column of the current row as UTF-8 (read as UTF-16, so that the driver's own code page does
// not matter); NULL as the empty text. False when the driver cannot give it.
bool ColumnText(SQLHSTMT statement, SQLUSMALLINT column, std::string& out) {
    out.clear();
    std::u16string text;
    SQLWCHAR chunk[1024];
    for (;;) {
        SQLLEN length = 0;
        // Each call continues where the last one stopped, and length is what was left before it. A
        // text of 2000 characters gives 1023 units, then 977; one unit of the chunk always goes to
        // the terminator. Success with info means more may follow, so only plain success ends the
        // loop.
        const SQLRETURN r = SQLGetData(statement, column, SQL_C_WCHAR, chunk, sizeof chunk, &length);
        if (r == SQL_NO_DATA) break;
        if (!Ok(r)) return false;
        if (length == SQL_NULL_DATA) return true;
        const std::size_t room = sizeof chunk / sizeof chunk[0] - 1;
        const std::size_t got = (length == SQL_NO_TOTAL || static_cast<std::size_t>(length) / 2 > room)
                                    ? room
                                    : static_cast<std::size_t>(length) / 2;
        text.append(reinterpret_cast<const char16_t*>(chunk), got);
        if (r == SQL_SUCCESS) break;
    }
    return platform::Utf16ToUtf8(text, out);
}

}  // namespace

// Fills the placeholders in the attributes and braces each value: "Port=%PORT%" with port 1521
// becomes ";Port={1521}". Empty pairs are skipped. A pair without "=" or without a key gives the
// empty string, which Connect refuses. The split at ";" comes before the filling, so a password
// may contain one, but the attribute text itself may not.
std::string BuildGisConnectionString(const std::string& driver, const std::string& attributes,
                                     const std::string& host, const std::string& port, const std::string& sid,
                                     const std::string& user, const std::string& password) {
    std::string out = "Driver=" + Braced(driver);
    std::size_t start = 0;
    while (start <= attributes.size()) {
        std::size_t end = attributes.find(';', start);
        if (end == std::string::npos) end = attributes.size();
        const std::string pair = attributes.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0) return std::string();
        std::string value = pair.substr(equals + 1);
        // One pass per placeholder over the operator's text only: a value never names another.
        std::string filled;
        for (std::size_t i = 0; i < value.size();) {
            static const char* const kKeys[] = {"%HOST%", "%PORT%", "%SID%", "%USER%", "%PASSWORD%"};
            const std::string* values[] = {&host, &port, &sid, &user, &password};
            bool replaced = false;
            for (int k = 0; k < 5 && !replaced; ++k) {
                const std::string key = kKeys[k];
                if (value.compare(i, key.size(), key) == 0) {
                    filled += *values[k];
                    i += key.size();
                    replaced = true;
                }
            }
            if (!replaced) filled += value[i++];
        }
        out.append(";").append(pair, 0, equals).append("=").append(Braced(filled));
    }
    return out;
}

CDevOracle::CDevOracle() = default;

// The connection must go before the environment it was allocated from; ODBC refuses the opposite
// order.
CDevOracle::~CDevOracle() {
    CloseConnection();
    if (environment_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
}

// Also serves a connect that failed halfway: the handle then exists but open_ is false, so it is
// freed without a disconnect. Results not yet read are dropped.
void CDevOracle::CloseConnection() {
    queryOpen_ = false;
    result_.clear();
    columns_.clear();
    if (connection_ == nullptr) return;
    if (open_) SQLDisconnect(connection_);
    SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    connection_ = nullptr;
    open_ = false;
}

bool CDevOracle::Connect(const std::string& connectionString) {
    CloseConnection();
    if (connectionString.empty()) return false;
    if (environment_ == nullptr) {
        SQLHENV env = SQL_NULL_HENV;
        if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return false;
        // The version must be declared before a connection handle can be allocated from the
        // environment.
        if (!Ok(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
            SQLFreeHandle(SQL_HANDLE_ENV, env);
            return false;
        }
        environment_ = env;
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, environment_, &dbc))) return false;
    connection_ = dbc;
    // At least 1, because 0 would mean waiting without limit. The login limit has to be set before
    // the connect to have an effect.
    const SQLULEN limit =
        static_cast<SQLULEN>(std::max(1, platform::CurrentEnvironment()->gisSource.loginLimitSeconds));
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(limit), 0);
    SQLSetConnectAttr(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(limit), 0);
    std::string text = connectionString;
    SQLSMALLINT outLength = 0;
    const SQLRETURN r =
        SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                         static_cast<SQLSMALLINT>(text.size()), nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT);
    if (!Ok(r)) {
        CloseConnection();
        return false;
    }
    open_ = true;
    connected_ = true;
    return true;
}

// Returns the number of rows, 0 for an empty result, or -1 on failure. A statement that yields no
// columns counts as a failure too. An earlier result is discarded first, even if the new query
// then fails.
int CDevOracle::OpenQuery(const std::string& sql) {
    queryOpen_ = false;
    result_.clear();
    columns_.clear();
    if (!open_) return -1;
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, connection_, &statement))) return -1;
    std::string text = sql;
    bool ok = Ok(SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(text.data()),
                               static_cast<SQLINTEGER>(text.size())));
    SQLSMALLINT count = 0;
    ok = ok && Ok(SQLNumResultCols(statement, &count)) && count > 0;
    for (SQLSMALLINT c = 1; ok && c <= count; ++c) {
        SQLCHAR name[256] = {};
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        ok = Ok(SQLDescribeCol(statement, static_cast<SQLUSMALLINT>(c), name, sizeof name, &nameLength, &type,
                               &size, &digits, &nullable));
        columns_.emplace_back(reinterpret_cast<const char*>(name));
    }
    // The whole result is taken now: its row count is exact before any row is handed out.
    while (ok) {
        const SQLRETURN r = SQLFetch(statement);
        if (r == SQL_NO_DATA) break;
        if (!Ok(r)) {
            ok = false;
            break;
        }
        std::vector<std::string> row(static_cast<std::size_t>(count));
        for (SQLSMALLINT c = 1; ok && c <= count; ++c)
            ok = ColumnText(statement, static_cast<SQLUSMALLINT>(c), row[c - 1]);
        result_.push_back(std::move(row));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    // One unreadable row or cell discards everything, so a caller never takes part of a result for
    // the whole.
    if (!ok) {
        result_.clear();
        columns_.clear();
        return -1;
    }
    queryOpen_ = true;
    return static_cast<int>(result_.size());
}

// Appends the rows to what the caller already has, with the cells in the order of fieldNames. An
// unknown name fails before any row is added and leaves the result available for another try; a
// success uses it up.
bool CDevOracle::ReadRows(std::vector<std::vector<std::string>>& rows,
                          const std::vector<std::string>& fieldNames) {
    if (!queryOpen_) return false;
    std::vector<std::size_t> picked;
    for (const std::string& name : fieldNames) {
        std::size_t c = 0;
        while (c < columns_.size() && !SameName(columns_[c], name)) ++c;
        if (c == columns_.size()) return false;
        picked.push_back(c);
    }
    for (const std::vector<std::string>& row : result_) {
        std::vector<std::string> out;
        for (std::size_t c : picked) out.push_back(row[c]);
        rows.push_back(std::move(out));
    }
    queryOpen_ = false;
    result_.clear();
    return true;
}

// connected_ is set by the first successful Connect and not cleared on closing, so false means
// that no connect has succeeded yet, and a repeated Close still returns true.
bool CDevOracle::Close() {
    if (!connected_) return false;
    CloseConnection();
    return true;
}
