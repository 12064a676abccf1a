// Reading a trace back as the viewers would: each line the layer writes is
// parsed as JSON on its own, strictly, by nlohmann-json, and the array form
// with one event per line is checked. The events come back as plain values
// that a test reads by member name. The layer's tests and the program's share
// it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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

// Strict RFC 8259, as the library parses by default: no trailing commas,
// comments, bare words or raw control characters in strings.
class JsonParser {
public:
    static std::optional<Json> parse(std::string_view input)
    {
        const auto value = nlohmann::ordered_json::parse(input, nullptr, false);
        if (value.is_discarded())
            return std::nullopt;
        return convert(value);
    }

private:
    static Json convert(const nlohmann::ordered_json &from)
    {
        Json to;
        switch (from.type()) {
        case nlohmann::ordered_json::value_t::boolean:
            to.type = Json::Type::boolean;
            to.boolean = from.get<bool>();
            break;
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned:
        case nlohmann::ordered_json::value_t::number_float:
            to.type = Json::Type::number;
            to.number = from.get<double>();
            break;
        case nlohmann::ordered_json::value_t::string:
            to.type = Json::Type::string;
            to.text = from.get<std::string>();
            break;
        case nlohmann::ordered_json::value_t::array:
            to.type = Json::Type::array;
            for (const auto &item : from)
                to.items.push_back(convert(item));
            break;
        case nlohmann::ordered_json::value_t::object:
            to.type = Json::Type::object;
            for (const auto &[key, member] : from.items())
                to.members.push_back(JsonMember{key, convert(member)});
            break;
        default:
            break;
        }
        return to;
    }
};

// A value written back compactly, members in their order and whole numbers
// without a fraction: a short way for a test to state what it expects.
inline nlohmann::ordered_json toLibrary(const Json &value)
{
    switch (value.type) {
    case Json::Type::null:
        return nullptr;
    case Json::Type::boolean:
        return value.boolean;
    case Json::Type::number:
        if (value.number == static_cast<double>(static_cast<long long>(value.number)))
            return static_cast<long long>(value.number);
        return value.number;
    case Json::Type::string:
        return value.text;
    case Json::Type::array: {
        auto array = nlohmann::ordered_json::array();
        for (const Json &item : value.items)
            array.push_back(toLibrary(item));
        return array;
    }
    case Json::Type::object: {
        auto object = nlohmann::ordered_json::object();
        for (const JsonMember &member : value.members)
            object[member.key] = toLibrary(member.value);
        return object;
    }
    }
    return nullptr;
}

inline std::string render(const Json &value)
{
    return toLibrary(value).dump();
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
