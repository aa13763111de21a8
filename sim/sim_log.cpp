// The request log: one entry per open, close or request, kept in memory for the tests of
// this process and appended to the file named by NXKD_SIM_LOG; and its text form.
#include "driver.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace nxsim {

namespace {

// The cap is 131072 entries. AddLog drops the oldest entry once this many are held.
constexpr size_t kLogLimit = 1u << 17;  // entries kept in memory (a long real-time run drops the oldest)

// Writes two lowercase hex digits per byte, so {0x0A, 0xFF} becomes "0aff". An empty buffer
// becomes "-" so the field is never missing.
void AppendHex(std::string* line, const std::vector<BYTE>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    if (bytes.empty()) {
        line->push_back('-');
        return;
    }
    for (BYTE b : bytes) {
        line->push_back(kDigits[b >> 4]);
        line->push_back(kDigits[b & 15]);
    }
}

// Reverses AppendHex. "-" means no bytes, and an odd length is rejected.
bool ReadHex(const std::string& word, std::vector<BYTE>* bytes)
{
    bytes->clear();
    if (word == "-")
        return true;
    if (word.empty() || word.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < word.size(); i += 2) {
        const char pair[3] = {word[i], word[i + 1], 0};
        char* end = nullptr;
        const unsigned long value = std::strtoul(pair, &end, 16);
        // A character that is not a hex digit stops strtoul early and fails this check.
        if (end != pair + 2)
            return false;
        bytes->push_back(static_cast<BYTE>(value));
    }
    return true;
}

}  // namespace

bool ParseLogLine(const std::string& line, LogEntry* entry)
{
    std::istringstream words(line);
    std::string code, in, out, verdict, rest;
    unsigned long long sequence = 0;
    unsigned long pid = 0;
    int device = 0;
    // The line must have exactly seven words. An eighth word, or a verdict other than "ok" or
    // "fail", rejects it.
    if (!(words >> sequence >> device >> pid >> code >> in >> out >> verdict) || (words >> rest) ||
        (verdict != "ok" && verdict != "fail"))
        return false;
    // The kind starts as Request, and an open or close code overrides it. pid is set separately
    // from the narrowed unsigned long.
    LogEntry parsed{sequence, device, LogEntry::Request, 0, {}, {}, verdict == "ok"};
    parsed.pid = static_cast<DWORD>(pid);
    if (code == "open") {
        parsed.kind = LogEntry::Open;
    } else if (code == "close") {
        parsed.kind = LogEntry::Close;
    } else {
        char* end = nullptr;
        parsed.code = static_cast<DWORD>(std::strtoul(code.c_str(), &end, 16));
        // A request code must start with "0x" and be all hex, so "0x000010" gives 16.
        if (code.compare(0, 2, "0x") != 0 || *end != '\0')
            return false;
    }
    if (!ReadHex(in, &parsed.in) || !ReadHex(out, &parsed.out))
        return false;
    *entry = parsed;
    return true;
}

// Produces "sequence device pid code in out ok|fail", the layout that ParseLogLine reads back.
// Codes print uppercase with at least six digits, so 16 becomes "0x000010".
std::string FormatLogLine(const LogEntry& entry)
{
    char head[64];
    std::snprintf(head, sizeof(head), "%llu %d %lu ", static_cast<unsigned long long>(entry.sequence),
                  entry.device, static_cast<unsigned long>(entry.pid));
    std::string line = head;
    switch (entry.kind) {
    case LogEntry::Open:
        line += "open";
        break;
    case LogEntry::Close:
        line += "close";
        break;
    case LogEntry::Request: {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%06lX", static_cast<unsigned long>(entry.code));
        line += code;
        break;
    }
    }
    line.push_back(' ');
    AppendHex(&line, entry.in);
    line.push_back(' ');
    AppendHex(&line, entry.out);
    line += entry.ok ? " ok" : " fail";
    return line;
}

LogFile::~LogFile()
{
    Reopen();
}

// Clearing opened makes the next Append read NXKD_SIM_LOG again, so a changed value takes effect.
void LogFile::Reopen()
{
    if (file != nullptr)
        std::fclose(file);
    file = nullptr;
    opened = false;
}

void LogFile::Append(const LogEntry& entry)
{
    // The variable is read once per open cycle. An unset or empty value means nothing is written
    // until Reopen.
    if (!opened) {
        opened = true;
        const char* path = std::getenv("NXKD_SIM_LOG");
        if (path != nullptr && path[0] != '\0')
            file = std::fopen(path, "a");
    }
    if (file == nullptr)
        return;
    std::string line = FormatLogLine(entry);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), file);
    // Flushing after each line puts every entry in the file as soon as Append returns.
    std::fflush(file);
}

// Under `lock` and the store's lock: the sequence counts across the processes of the store.
void Driver::AddLog(LogEntry entry, std::uint32_t requester)
{
    entry.sequence = store->header.nextSequence++;
    // The requester overrides any pid the caller set in the entry.
    entry.pid = requester;
    logFile.Append(entry);
    // At the cap the oldest entry goes first, so the log never exceeds kLogLimit entries.
    if (log.size() >= kLogLimit)
        log.pop_front();
    log.push_back(std::move(entry));
}

std::vector<LogEntry> Simulator::Log()
{
    Driver::Lock guard(&driver->lock);
    // Returns a copy taken under the lock, so callers can read it while requests continue.
    return std::vector<LogEntry>(driver->log.begin(), driver->log.end());
}

void Simulator::ClearLog()
{
    Driver::Lock guard(&driver->lock);
    // Only the in-memory entries are cleared. Lines already appended to the log file stay there.
    driver->log.clear();
}

}  // namespace nxsim
