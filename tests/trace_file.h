// Reading a trace back as the viewers would: each line the layer writes is
// parsed as JSON on its own, strictly, by nlohmann-json, and the array form
// with one event per line is checked. The events come back as the library's
// own values, read by member name. The layer's tests and the program's share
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

// Members keep the order they were written in, so that a test can state what
// it expects of an event's arguments as one compact text.
using Json = nlohmann::ordered_json;

// Strict RFC 8259, as the library parses by default: no trailing commas,
// comments, bare words or raw control characters in strings.
inline std::optional<Json> parseJson(std::string_view input)
{
    Json value = Json::parse(input, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// The text of member key of an object, or "" if it is missing or not a string.
inline std::string textOf(const Json &object, std::string_view key)
{
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>()
                                                         : std::string();
}

// A value written back compactly, members in their order.
inline std::string render(const Json &value)
{
    return value.dump();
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
            event = parseJson(std::string_view(line).substr(0, line.size() - 1));
        if (!event || !event->is_object()) {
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
    const auto args = event.find("args");
    return args != event.end() ? *args : none;
}

inline double numberOf(const Json &object, const char *key)
{
    const auto value = object.find(key);
    if (value == object.end() || !value->is_number()) {
        ADD_FAILURE() << "no number " << key << " in " << render(object);
        return -1;
    }
    return value->get<double>();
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
        if (event.contains("ts"))
            timed.push_back(&event);
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Json *a, const Json *b) {
        return numberOf(*a, "ts") < numberOf(*b, "ts");
    });
    std::vector<Slice> slices;
    std::map<int, std::vector<std::size_t>> open;  // per track, indices into slices
    for (const Json *event : timed) {
        const std::string phase = textOf(*event, "ph");
        const std::string name = textOf(*event, "name");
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
            if (textOf(event, "ph") == "M" && textOf(event, "name") == "thread_name")
                names[tidOf(event)] = textOf(argsOf(event), "name");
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
            if (textOf(event, "ph") == "i" && textOf(event, "name") == name && tidOf(event) == tid)
                found.push_back(event);
        }
        return found;
    }

private:
    std::vector<Json> events_;
    std::vector<Slice> slices_;
};

}  // namespace test
