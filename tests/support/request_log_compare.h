// Compares the simulator's request logs of one session run by the 64-bit and by the 32-bit
// driver build: the same requests in the same order with the same bytes, apart from handle
// and address values, which differ between processes; in the 32-bit log every such 64-bit
// field must hold its 32-bit value sign-extended.
#pragma once

#include "nxkd_requests.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace nxlog {

// One log line: "<seq> <device> [more columns] <code|open|close> <input|-> <output|-> <ok|fail>".
// Only the last four columns are compared, so a column added after the device number (the
// process id) does not change what is read.
struct LoggedRequest {
    std::string what;  // "0x222044", "open" or "close"
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    bool ok = false;
    int line = 0;
};

// The 64-bit handle and address fields of the records, by request code.
struct HandleField {
    DWORD code;
    std::size_t offset;
};
inline const std::vector<HandleField>& HandleFields()
{
    static const std::vector<HandleField> fields = {
        {IOCTL_NXKD_START_STREAM, offsetof(NxStartStreamRecord, periodEvent)},
        {IOCTL_NXKD_REGISTER_EVENTS, offsetof(NxEventRegistration, messageEvent)},
        {IOCTL_NXKD_REGISTER_EVENTS, offsetof(NxEventRegistration, removalEvent)},
        {IOCTL_NXKD_UNREGISTER_EVENTS, offsetof(NxEventRegistration, messageEvent)},
        {IOCTL_NXKD_UNREGISTER_EVENTS, offsetof(NxEventRegistration, removalEvent)},
    };
    return fields;
}

inline bool ParseHex(const std::string& text, std::vector<std::uint8_t>* bytes)
{
    bytes->clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1)
            return false;
        bytes->push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// Reads a whole log; a malformed line is reported in *error and ends the reading.
inline std::vector<LoggedRequest> ParseLog(std::istream& in, std::string* error)
{
    std::vector<LoggedRequest> requests;
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.empty())
            continue;
        std::istringstream words(text);
        std::vector<std::string> columns;
        for (std::string word; words >> word;)
            columns.push_back(word);
        LoggedRequest request;
        request.line = number;
        const std::size_t n = columns.size();
        bool good = n >= 6 && (columns[n - 1] == "ok" || columns[n - 1] == "fail") &&
                    ParseHex(columns[n - 3], &request.input) && ParseHex(columns[n - 2], &request.output);
        if (!good) {
            *error = "line " + std::to_string(number) + " is not a request log line: " + text;
            return requests;
        }
        request.what = columns[n - 4];
        request.ok = columns[n - 1] == "ok";
        requests.push_back(request);
    }
    return requests;
}

inline DWORD CodeOf(const LoggedRequest& request)
{
    return request.what.rfind("0x", 0) == 0 ? static_cast<DWORD>(std::stoul(request.what, nullptr, 16)) : 0;
}

inline bool InHandleField(DWORD code, std::size_t byte)
{
    for (const HandleField& field : HandleFields()) {
        if (field.code == code && byte >= field.offset && byte < field.offset + 8)
            return true;
    }
    return false;
}

inline std::uint64_t Word64(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

inline std::string Describe(const LoggedRequest& request)
{
    return request.what + " (line " + std::to_string(request.line) + ")";
}

// Differences between a record of the two builds: bytes outside the handle fields, and handle
// fields of the 32-bit record that are not sign-extended 32-bit values.
inline void CompareRecord(const char* part, const LoggedRequest& wide, const std::vector<std::uint8_t>& w,
                          const LoggedRequest& narrow, const std::vector<std::uint8_t>& n,
                          std::vector<std::string>* differences)
{
    const DWORD code = CodeOf(wide);
    if (w.size() != n.size()) {
        differences->push_back(Describe(narrow) + ": " + part + " is " + std::to_string(n.size()) +
                               " bytes, 64-bit build " + std::to_string(w.size()));
        return;
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i] != n[i] && !InHandleField(code, i)) {
            differences->push_back(Describe(narrow) + ": " + part + " byte " + std::to_string(i) + " differs from " +
                                   Describe(wide));
            return;
        }
    }
    for (const HandleField& field : HandleFields()) {
        if (field.code != code || field.offset + 8 > n.size())
            continue;
        const std::uint64_t value = Word64(n, field.offset);
        const std::uint64_t extended =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value & 0xFFFFFFFFu)));
        if (value != extended) {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(value));
            differences->push_back(Describe(narrow) + ": " + part + " handle field at offset " +
                                   std::to_string(field.offset) + " holds " + hex + ", not a sign-extended 32-bit value");
        }
    }
}

inline std::vector<std::string> CompareBuilds(const std::vector<LoggedRequest>& wide,
                                              const std::vector<LoggedRequest>& narrow)
{
    std::vector<std::string> differences;
    const std::size_t common = wide.size() < narrow.size() ? wide.size() : narrow.size();
    for (std::size_t i = 0; i < common; ++i) {
        const LoggedRequest& w = wide[i];
        const LoggedRequest& n = narrow[i];
        if (w.what != n.what || w.ok != n.ok) {
            differences.push_back("entry " + std::to_string(i + 1) + ": 32-bit " + Describe(n) + (n.ok ? " ok" : " fail") +
                                  ", 64-bit " + Describe(w) + (w.ok ? " ok" : " fail"));
            return differences;  // the sequences part here: later entries cannot be paired
        }
        CompareRecord("input", w, w.input, n, n.input, &differences);
        CompareRecord("output", w, w.output, n, n.output, &differences);
    }
    if (wide.size() != narrow.size()) {
        differences.push_back("the 32-bit log has " + std::to_string(narrow.size()) + " entries, the 64-bit log " +
                              std::to_string(wide.size()));
    }
    return differences;
}

}  // namespace nxlog
