// The record check that compares the 64-bit and the 32-bit driver build's request logs. It
// runs under Wine only where 32-bit programs run, so its rules are pinned down here.
#include "request_log_compare.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text.empty() ? "-" : text;
}

// An event registration record with the given handle values (main device).
std::vector<std::uint8_t> Registration(std::uint64_t message, std::uint64_t removal)
{
    std::vector<std::uint8_t> bytes(sizeof(NxEventRegistration), 0);
    bytes[offsetof(NxEventRegistration, mainFlag)] = 1;
    for (int i = 0; i < 8; ++i) {
        bytes[offsetof(NxEventRegistration, messageEvent) + i] = static_cast<std::uint8_t>(message >> (8 * i));
        bytes[offsetof(NxEventRegistration, removalEvent) + i] = static_cast<std::uint8_t>(removal >> (8 * i));
    }
    return bytes;
}

std::string Session(std::uint64_t message, std::uint64_t removal, const std::string& readyReply = "01000000")
{
    std::ostringstream log;
    log << "1 1 open - - ok\n"
        << "2 1 0x222044 00000000 " << readyReply << " ok\n"
        << "3 1 0x222150 " << Hex(Registration(message, removal)) << " - ok\n"
        << "4 1 close - - ok\n";
    return log.str();
}

std::vector<nxlog::LoggedRequest> Parse(const std::string& text)
{
    std::istringstream in(text);
    std::string error;
    std::vector<nxlog::LoggedRequest> requests = nxlog::ParseLog(in, &error);
    EXPECT_EQ(error, "");
    return requests;
}

TEST(RequestLogCompare, HandleFieldsMayDifferWhenTheNarrowOnesAreSignExtended)
{
    const auto wide = Parse(Session(0x00007f0000001234, 0x00007f0000005678));
    struct Case {
        std::uint64_t message, removal;
        bool same;
    } cases[] = {
        {0x1a4, 0x1a8, true},                               // ordinary small handles
        {0xFFFFFFFFFFFFFFFFull, 0x1a8, true},               // -1 sign-extended
        {0xFFFFFFFF80000010ull, 0x1a8, true},               // bit 31 set, extended
        {0x0000000080000010ull, 0x1a8, false},              // bit 31 set, not extended
        {0x1a4, 0x0000000100000004ull, false},              // garbage in the upper half
    };
    for (const Case& c : cases) {
        auto differences = nxlog::CompareBuilds(wide, Parse(Session(c.message, c.removal)));
        EXPECT_EQ(differences.empty(), c.same) << std::hex << c.message << " " << c.removal;
    }
}

TEST(RequestLogCompare, OtherBytesOrderAndCountMustMatch)
{
    const auto wide = Parse(Session(0x10, 0x20));
    EXPECT_TRUE(nxlog::CompareBuilds(wide, Parse(Session(0x10, 0x20))).empty());
    // a reply byte outside any handle field
    EXPECT_FALSE(nxlog::CompareBuilds(wide, Parse(Session(0x10, 0x20, "02000000"))).empty());
    // a record byte outside the handle fields (mainFlag)
    std::vector<std::uint8_t> flagless = Registration(0x10, 0x20);
    flagless[offsetof(NxEventRegistration, mainFlag)] = 0;
    std::string edited = Session(0x10, 0x20);
    edited.replace(edited.find(Hex(Registration(0x10, 0x20))), Hex(flagless).size(), Hex(flagless));
    EXPECT_FALSE(nxlog::CompareBuilds(wide, Parse(edited)).empty());
    // one entry fewer, and entries in another order
    auto shorter = wide;
    shorter.pop_back();
    EXPECT_FALSE(nxlog::CompareBuilds(wide, shorter).empty());
    auto swapped = wide;
    std::swap(swapped[1], swapped[2]);
    EXPECT_FALSE(nxlog::CompareBuilds(wide, swapped).empty());
}

TEST(RequestLogCompare, ReadsLinesWithAProcessColumnAndRejectsOthers)
{
    auto requests = Parse("7 1 4242 0x222044 00000000 01000000 ok\r\n8 0 4242 open - - fail\n");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nxlog::CodeOf(requests[0]), IOCTL_NXKD_GET_DEVICE_READY);
    EXPECT_EQ(requests[0].output, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(requests[1].what, "open");
    EXPECT_FALSE(requests[1].ok);

    std::istringstream bad("1 1 0x222044 0000000 - ok\n");
    std::string error;
    nxlog::ParseLog(bad, &error);
    EXPECT_NE(error, "");
}

}  // namespace
