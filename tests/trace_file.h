// Reading a trace back as the viewers would: a strict JSON parser, so that a
// line the layer writes is proved to be JSON on its own, and the array form
// with one event per line. The layer's tests and the program's share it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// Reading a trace of a run as the viewers show it. Times are the trace's
// own, in microseconds of one monotonic clock; the tests compare them with
// each other only.
inline const Json &argsOf(const Json &event)
{
    static const Json none;
    const Json *args = event.find("args");
    return args != nullptr ? *args : none;
}

inline double numberOf(const Json &object, const char *key)
{
    const Json *value = object.find(key);
    if (value == nullptr || value->type != Json::Type::number) {
        ADD_FAILURE() << "no number " << key << " in " << render(object);
        return -1;
    }
    return value->number;
}

inline int tidOf(const Json &event)
{
    return static_cast<int>(numberOf(event, "tid"));
}

inline double msBetween(double fromUs, double toUs)
{
    return (toUs - fromUs) / 1000;
}

// A "B" event and the "E" that closed it, if one did.
struct Slice {
    std::string name;
    int tid = 0;
    double beginUs = 0;
    std::optional<double> endUs;
    Json args;  // the "B" event's
};

// Pairs the begins and ends of each thread's track as the viewers do: in
// time order, an "E" closes the innermost open slice of its name on its own
// track. The slices come in the order they began.
inline std::vector<Slice> pairSlices(const std::vector<Json> &events)
{
    std::vector<const Json *> timed;
    for (const Json &event : events) {
        if (event.has("ts"))
            timed.push_back(&event);
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Json *a, const Json *b) {
        return numberOf(*a, "ts") < numberOf(*b, "ts");
    });
    std::vector<Slice> slices;
    std::map<int, std::vector<std::size_t>> open;  // per track, indices into slices
    for (const Json *event : timed) {
        const std::string phase = event->textOf("ph");
        const std::string name = event->textOf("name");
        const int tid = tidOf(*event);
        std::vector<std::size_t> &stack = open[tid];
        if (phase == "B") {
            stack.push_back(slices.size());
            slices.push_back(
                Slice{name, tid, numberOf(*event, "ts"), std::nullopt, argsOf(*event)});
        } else if (phase == "E") {
            const auto innermost =
                std::find_if(stack.rbegin(), stack.rend(),
                             [&](std::size_t index) { return slices[index].name == name; });
            if (innermost == stack.rend()) {
                ADD_FAILURE() << "an end of " << name << " on thread " << tid
                              << " that never began";
                continue;
            }
            slices[*innermost].endUs = numberOf(*event, "ts");
            stack.erase(std::next(innermost).base());
        }
    }
    return slices;
}

// A trace read back whole; whatever breaks its form fails the test.
class Timeline {
public:
    explicit Timeline(const std::string &path)
        : events_(readTrace(path)), slices_(pairSlices(events_))
    {
    }

    // Each track and the name that its "thread_name" metadata gives it.
    std::map<int, std::string> trackNames() const
    {
        std::map<int, std::string> names;
        for (const Json &event : events_) {
            if (event.textOf("ph") == "M" && event.textOf("name") == "thread_name")
                names[tidOf(event)] = argsOf(event).textOf("name");
        }
        return names;
    }
    int trackNamed(const std::string &name) const
    {
        for (const auto &[tid, trackName] : trackNames()) {
            if (trackName == name)
                return tid;
        }
        ADD_FAILURE() << "no track named " << name;
        return -1;
    }
    const std::vector<Slice> &slices() const { return slices_; }
    std::vector<Slice> slices(int tid, const std::string &name) const
    {
        std::vector<Slice> found;
        for (const Slice &slice : slices_) {
            if (slice.tid == tid && slice.name == name)
                found.push_back(slice);
        }
        return found;
    }
    // Instant events, in the order they were written.
    std::vector<Json> instants(int tid, const std::string &name) const
    {
        std::vector<Json> found;
        for (const Json &event : events_) {
            if (event.textOf("ph") == "i" && event.textOf("name") == name && tidOf(event) == tid)
                found.push_back(event);
        }
        return found;
    }

private:
    std::vector<Json> events_;
    std::vector<Slice> slices_;
};

}  // namespace test
