// A stored MySQL result set with one owner: it is freed when its object goes, and it moves but is
// never copied. An empty object stands for a select that gave no result set (it failed).
#pragma once

#include <mysql.h>

#include <cstdint>
#include <utility>

class ResultSet {
public:
    ResultSet() = default;
    explicit ResultSet(MYSQL_RES* result) : result_(result) {}
    ResultSet(ResultSet&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
    ResultSet& operator=(ResultSet&& other) noexcept {
        if (this != &other) {
            Release();
            result_ = std::exchange(other.result_, nullptr);
        }
        return *this;
    }
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;
    ~ResultSet() { Release(); }

    // False for a select that gave no result set.
    explicit operator bool() const { return result_ != nullptr; }

    // The next row, null after the last one and for an empty object. Its texts live as long as
    // the result set.
    MYSQL_ROW Next() { return result_ != nullptr ? mysql_fetch_row(result_) : nullptr; }
    // The byte lengths of the columns of the row that Next gave last; null without one.
    const unsigned long* Lengths() const {
        return result_ != nullptr ? mysql_fetch_lengths(result_) : nullptr;
    }
    // The column descriptions, ColumnCount() of them; null for an empty object.
    const MYSQL_FIELD* Fields() const { return result_ != nullptr ? mysql_fetch_fields(result_) : nullptr; }
    unsigned int ColumnCount() const { return result_ != nullptr ? mysql_num_fields(result_) : 0; }
    std::uint64_t RowCount() const { return result_ != nullptr ? mysql_num_rows(result_) : 0; }

    // Frees the result set now; the object is empty afterwards.
    void Release() {
        if (result_ != nullptr) mysql_free_result(result_);
        result_ = nullptr;
    }

private:
    MYSQL_RES* result_ = nullptr;
};
