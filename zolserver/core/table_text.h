// A text for the per-connection records of the big connection tables. Empty, it holds no memory
// and only zero bytes (a std::string points into itself), so a constant-initialised table of
// records costs nothing until an entry is given a text; emptying it gives the memory back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

template <class Char>
class TableText {
public:
    using String = std::basic_string<Char>;

    constexpr TableText() = default;
    TableText(const TableText&) = delete;
    TableText& operator=(const TableText&) = delete;

    const String& str() const {
        static const String kEmpty;
        return text_ ? *text_ : kEmpty;
    }
    operator const String&() const { return str(); }

    TableText& operator=(std::basic_string_view<Char> text) {
        if (text.empty()) {
            text_.reset();
        } else if (text_) {
            text_->assign(text);
        } else {
            text_ = std::make_unique<String>(text);
        }
        return *this;
    }
    TableText& operator=(const String& text) { return *this = std::basic_string_view<Char>(text); }
    TableText& operator=(const Char* text) { return *this = std::basic_string_view<Char>(text); }

    bool empty() const { return !text_ || text_->empty(); }
    void clear() { text_.reset(); }

    friend bool operator==(const TableText& a, const TableText& b) { return a.str() == b.str(); }
    friend bool operator==(const TableText& a, std::basic_string_view<Char> b) { return a.str() == b; }

private:
    std::unique_ptr<String> text_;
};
