// What the kernel-side half of the test driver needs from its user-mode half. Under Wine a
// kernel driver runs inside winedevice.exe, an ordinary process: the simulator's engine, its
// shared store and the reach into client processes use the Win32 API there. This header
// has only fixed-width types, so that it sits beside the DDK headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nxkd_fixture {

// Reads the service key's Parameters (SimConfig, SimLog, FixtureLog) and joins the
// simulator's shared store of SimConfig, as every process using that file does. False
// when no store can be used (the reason is in the fixture log).
bool Start(const wchar_t* registryPath);
void Stop();

// Bit n set: device object n (1 to 8) is present and not removed.
std::uint32_t PresentDevices();

// One line in the fixture log (FixtureLog), when there is one.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The client's transfer block, in the client's process. The I/O manager gives the driver a
// copy of the request's output buffer; the client's own block is the committed memory of the
// client that holds exactly the copy's bytes, and that no other live mapping has claimed.
class ClientBlock {
public:
    // Null when the client's process cannot be opened or no memory of it matches the copy.
    static ClientBlock* Find(std::uint32_t pid, const unsigned char* copy, std::size_t length);
    ~ClientBlock();

    std::uint64_t Address();  // in the client's process (the first candidate while ambiguous)
    bool Read(std::size_t offset, void* to, std::size_t bytes);
    bool Write(std::size_t offset, const void* from, std::size_t bytes);

private:
    ClientBlock() = default;
    void Resolve();
    void OpenMemory();
    bool Fast();
    void DropFast();
    struct Impl;
    Impl* impl = nullptr;
};

}  // namespace nxkd_fixture
