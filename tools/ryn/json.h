// A JSON value for `ryn --json`: null, booleans, integers, strings, arrays
// and objects whose members keep the order they were set in (so the output
// reads like the text form). Only writing is needed; dump() always gives
// valid JSON, whatever bytes the strings hold: bytes that are not UTF-8
// (a trace may carry a terminal's raw text) become U+FFFD.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ryncli {

class Json {
public:
    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool b) : kind_(Kind::Bool), bool_(b) {}
    Json(int v) : kind_(Kind::Int), int_(v) {}
    Json(long v) : kind_(Kind::Int), int_(v) {}
    Json(long long v) : kind_(Kind::Int), int_(v) {}
    Json(unsigned v) : kind_(Kind::Int), int_(v) {}
    Json(unsigned long v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
    Json(unsigned long long v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
    Json(const char *s) : kind_(s ? Kind::String : Kind::Null), string_(s ? s : "") {}
    Json(std::string s) : kind_(Kind::String), string_(std::move(s)) {}
    Json(std::string_view s) : kind_(Kind::String), string_(s) {}

    static Json object();
    static Json array();

    // Object: sets a member (replacing one of the same name, in its place).
    Json &set(const std::string &key, Json value);
    // Array: appends an element.
    Json &push(Json value);

    bool isNull() const { return kind_ == Kind::Null; }
    bool isObject() const { return kind_ == Kind::Object; }
    // Object member, or null when absent (or not an object).
    const Json *find(const std::string &key) const;

    // Compact JSON text, no line end.
    std::string dump() const;

private:
    enum class Kind { Null, Bool, Int, String, Array, Object };
    void dumpTo(std::string &out) const;

    Kind kind_ = Kind::Null;
    bool bool_ = false;
    int64_t int_ = 0;
    std::string string_;
    std::vector<Json> items_;                          // array elements
    std::vector<std::pair<std::string, Json>> members_;  // object members
};

// `text` as a JSON string literal, quotes included.
std::string jsonQuote(std::string_view text);

}  // namespace ryncli
