// Reading a trace back as the viewers would: a strict JSON parser, so that a
// line the layer writes is proved to be JSON on its own, and the array form
// with one event per line. The layer's tests and the program's share it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

struct JsonMember;

struct Json {
    enum class Type { null, boolean, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<JsonMember> members;

    // The member named key of an object, or null if there is none.
    const Json *find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }
    // The text of member key, or "" if it is missing or not a string.
    std::string textOf(std::string_view key) const;
};

// A plain struct rather than std::pair, whose traits would ask about Json
// while Json is still incomplete.
struct JsonMember {
    std::string key;
    Json value;
};

inline const Json *Json::find(std::string_view key) const
{
    for (const JsonMember &member : members)
        if (member.key == key)
            return &member.value;
    return nullptr;
}

inline std::string Json::textOf(std::string_view key) const
{
    const Json *value = find(key);
    return value != nullptr && value->type == Type::string ? value->text : std::string();
}

// RFC 8259, nothing more lenient: no trailing commas, no bare words, no
// leading zeros, no raw control characters in strings.
class JsonParser {
public:
    static std::optional<Json> parse(std::string_view input)
    {
        JsonParser parser(input);
        Json value;
        if (!parser.value(value, 0))
            return std::nullopt;
        parser.skipSpace();
        if (parser.at_ != input.size())
            return std::nullopt;
        return value;
    }

private:
    explicit JsonParser(std::string_view input) : in_(input) {}

    void skipSpace()
    {
        while (at_ < in_.size() &&
               (in_[at_] == ' ' || in_[at_] == '\t' || in_[at_] == '\n' || in_[at_] == '\r'))
            ++at_;
    }
    bool take(char c)
    {
        skipSpace();
        if (at_ < in_.size() && in_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w)
    {
        if (in_.substr(at_, w.size()) != w)
            return false;
        at_ += w.size();
        return true;
    }
    bool digits()
    {
        const std::size_t from = at_;
        while (at_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[at_])))
            ++at_;
        return at_ > from;
    }

    bool value(Json &out, int depth)
    {
        if (depth > 32)
            return false;
        skipSpace();
        if (at_ >= in_.size())
            return false;
        const char c = in_[at_];
        if (c == '{')
            return object(out, depth);
        if (c == '[')
            return array(out, depth);
        if (c == '"') {
            out.type = Json::Type::string;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.type = Json::Type::boolean;
            out.boolean = c == 't';
            return word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.type = Json::Type::null;
            return word("null");
        }
        return number(out);
    }

    bool number(Json &out)
    {
        const std::size_t from = at_;
        if (at_ < in_.size() && in_[at_] == '-')
            ++at_;
        if (at_ < in_.size() && in_[at_] == '0')
            ++at_;
        else if (!digits())
            return false;
        if (at_ < in_.size() && in_[at_] == '.') {
            ++at_;
            if (!digits())
                return false;
        }
        if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
            ++at_;
            if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-'))
                ++at_;
            if (!digits())
                return false;
        }
        out.type = Json::Type::number;
        out.number = std::strtod(std::string(in_.substr(from, at_ - from)).c_str(), nullptr);
        return true;
    }

    bool string(std::string &out)
    {
        ++at_;  // the opening quote
        while (at_ < in_.size()) {
            const char c = in_[at_++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= in_.size())
                return false;
            const char escaped = in_[at_++];
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out += escaped;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                // Kept as written: the layer's traces have no need of it.
                if (at_ + 4 > in_.size())
                    return false;
                for (int i = 0; i < 4; ++i)
                    if (!std::isxdigit(static_cast<unsigned char>(in_[at_ + i])))
                        return false;
                out += "\\u";
                out += in_.substr(at_, 4);
                at_ += 4;
                break;
            default:
                return false;
            }
        }
        return false;
    }

    bool array(Json &out, int depth)
    {
        out.type = Json::Type::array;
        ++at_;
        if (take(']'))
            return true;
        do {
            Json item;
            if (!value(item, depth + 1))
                return false;
            out.items.push_back(std::move(item));
        } while (take(','));
        return take(']');
    }

    bool object(Json &out, int depth)
    {
        out.type = Json::Type::object;
        ++at_;
        if (take('}'))
            return true;
        do {
            skipSpace();
            std::string key;
            if (at_ >= in_.size() || in_[at_] != '"' || !string(key) || !take(':'))
                return false;
            Json member;
            if (!value(member, depth + 1))
                return false;
            out.members.push_back(JsonMember{std::move(key), std::move(member)});
        } while (take(','));
        return take('}');
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// A value written back compactly, members in their order: a short way for a
// test to state what it expects.
inline std::string render(const Json &value)
{
    switch (value.type) {
    case Json::Type::null:
        return "null";
    case Json::Type::boolean:
        return value.boolean ? "true" : "false";
    case Json::Type::number: {
        char text[32];
        if (value.number == static_cast<double>(static_cast<long long>(value.number)))
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.number));
        else
            std::snprintf(text, sizeof text, "%.17g", value.number);
        return text;
    }
    case Json::Type::string:
        return '"' + value.text + '"';
    case Json::Type::array: {
        std::string text = "[";
        for (const Json &item : value.items)
            text += (text.size() > 1 ? "," : "") + render(item);
        return text + "]";
    }
    case Json::Type::object: {
        std::string text = "{";
        for (const auto &[key, member] : value.members)
            text += (text.size() > 1 ? ",\"" : "\"") + key + "\":" + render(member);
        return text + "}";
    }
    }
    return "";
}

inline std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// The events of a trace in the layer's form: "[" alone on the first line,
// then one JSON object per line, each followed by a comma. Whatever breaks
// that form fails the calling test.
inline std::vector<Json> readTrace(const std::string &path)
{
    const std::vector<std::string> lines = readLines(path);
    std::vector<Json> events;
    if (lines.empty() || lines.front() != "[") {
        ADD_FAILURE() << path << " does not open with \"[\" on a line of its own";
        return events;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        std::optional<Json> event;
        if (!line.empty() && line.back() == ',')
            event = JsonParser::parse(std::string_view(line).substr(0, line.size() - 1));
        if (!event || event->type != Json::Type::object) {
            ADD_FAILURE() << path << ":" << i + 1
                          << " is not one JSON object and a comma: " << line;
            continue;
        }
        events.push_back(std::move(*event));
    }
    return events;
}

}  // namespace test
