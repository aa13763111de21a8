// One simulated device for every process: the store shared by the processes that use one
// configuration file, seen from this test process and from nxsim processes beside it.
#include "nxkd_requests.h"
#include "nxkd_sim.h"
#include "shared_store.h"
#include "sim_log.h"
#include "sim_peer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim_peer::ConfigFile;
using sim_peer::HexOf;
using sim_peer::Peer;
using sim_peer::RunNxsim;

// Device 1 only, with the manual clock so periods move only when a process advances them, and
// three listed frequencies; every test here starts from this text through its ConfigFile.
const char kDevice[] = "[device 1]\nclock = manual\nrates = 44100 48000 96000\n";

// Builds the device path for the number in a fixed buffer and opens it; a refused open returns
// INVALID_HANDLE_VALUE, which the callers check.
HANDLE OpenNumber(int number)
{
    char path[kDevicePathChars];
    FormatDevicePathA(path, number);
    return OpenDeviceA(path);
}

// The record's own type fixes the length, so a caller cannot pass a length that disagrees with the
// record it sends and reads back.
template <typename T> bool Send(HANDLE handle, DWORD code, T* record)
{
    return SendRequest(handle, code, record, sizeof(T));
}

// The defaults are preset so the record sent as input is well formed; the reply overwrites it. A
// refused request is recorded as a failure, and the preset record is returned.
NxSettingsRecord ReadSettings(HANDLE h)
{
    NxSettingsRecord settings = {};
    PresetSettingsDefaults(&settings);
    EXPECT_TRUE(Send(h, IOCTL_NXKD_GET_SETTINGS, &settings));
    return settings;
}

// Zeroed first, so a refused request returns deviceCount 0 after EXPECT_TRUE has recorded the
// failure.
NxAsioStatusRecord ReadStatus(HANDLE h)
{
    NxAsioStatusRecord status = {};
    EXPECT_TRUE(Send(h, IOCTL_NXKD_GET_ASIO_STATUS, &status));
    return status;
}

// Starts at 0, so a refused request reads as inactive once the failure is recorded.
LONG ReadClientActive(HANDLE h)
{
    NxFlagRecord flag = {0};
    EXPECT_TRUE(Send(h, IOCTL_NXKD_GET_CLIENT_ACTIVE, &flag));
    return flag.value;
}

// Each test gets its own configuration file through config; Attach joins this process to the store
// shared by every process that uses that file.
class SharedStoreTest : public ::testing::Test {
protected:
    // ASSERT in a void helper returns only from the helper, so a failed attach is reported with
    // AttachShared's error text and the test body goes on.
    void Attach()
    {
        std::string error;
        ASSERT_TRUE(Sim().AttachShared(config.path, &error)) << error;
    }
    // Reset ends this process's use of the store, so the next test and processes started after it
    // are not held to this test's devices.
    void TearDown() override { Sim().Reset(); }

    ConfigFile config{kDevice};
};

TEST_F(SharedStoreTest, SettingsWrittenInOneProcessAreReadInTheOther)
{
    Attach();
    HANDLE h = OpenNumber(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);

    // nxsim writes a record; this process reads it.
    NxSettingsRecord written = ReadSettings(h);
    written.latencyLevel = 2;
    written.levelMode = 1;
    // The record goes to nxsim as hex; nxsim sends it on device 1 with the code given, and exit
    // status 0 means the request was accepted.
    ASSERT_EQ(0, RunNxsim(config.path, {"send", "1", "0x2221EC", HexOf(written)}));
    // Read over the handle this process opened before nxsim ran, so the new values can only have
    // come through the shared store.
    NxSettingsRecord read = ReadSettings(h);
    EXPECT_EQ(2, read.latencyLevel);
    EXPECT_EQ(1, read.levelMode);

    // This process writes one; nxsim reads it, and the verdict it sets is this one's answer.
    written.latencyLevel = 8;
    written.levelMode = 0;
    // The verdict is stored by another process before this one writes, so the status in the reply
    // below comes from the shared store.
    ASSERT_EQ(0, RunNxsim(config.path, {"verdict", "1", "1"}));
    ASSERT_TRUE(Send(h, IOCTL_NXKD_SET_SETTINGS, &written));
    // The reply's status carries the verdict nxsim stored, 1.
    EXPECT_EQ(1, written.status);
    NxSettingsRecord preset = {};
    PresetSettingsDefaults(&preset);
    std::string output;
    // Output holds what nxsim printed, including the reply record as hex; the preset record only
    // fills the request's input.
    ASSERT_EQ(0, RunNxsim(config.path, {"send", "1", "0x2221E8", HexOf(preset)}, &output));
    NxSettingsRecord expected = written;
    expected.status = 1;  // the read reply marks a device with settings
    // A substring search, because the output carries more than the record.
    EXPECT_NE(std::string::npos, output.find(HexOf(expected))) << output;
    CloseDevice(h);
}

// A status stored over another process's handle is read here while that handle lives and
// is gone once the process is killed: no departed client is ever reported. The same holds
// for the client-active mark of a registered ASIO client.
TEST_F(SharedStoreTest, AStatusAndAnActiveMarkLeaveWithTheirProcess)
{
    Attach();
    HANDLE h = OpenNumber(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Before any peer runs, device 1 reports no stored status and no active client.
    EXPECT_EQ(0, ReadStatus(h).deviceCount);
    EXPECT_EQ(0, ReadClientActive(h));

    // A device count of 2 and 96000 differ from the empty state, so a stale or missing status
    // shows.
    const NxAsioStatusRecord stored = {0, 2, 96000, {}};
    // Both ways a peer can leave are tried, killed first and then ending on its own; each round
    // starts new peers, so the second round also shows that the first left nothing behind.
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        // With --hold the peer keeps its handle open after the request and prints "holding" once
        // it gets there.
        Peer status(config.path, {"send", "1", "0x22215C", HexOf(stored), "--hold"});
        // The second peer registers as an ASIO client, which raises the client-active mark while
        // its handle lives; no events are passed.
        Peer client(config.path, {"send", "1", "0x222150", HexOf(NxEventRegistration{0, 1, 0, 0, 0, 0}), "--hold"});
        // Waiting for the text makes sure both requests were served before the store is read;
        // without it the reads race the peers.
        ASSERT_TRUE(status.WaitForText("holding")) << status.Output();
        ASSERT_TRUE(client.WaitForText("holding")) << client.Output();
        NxAsioStatusRecord read = ReadStatus(h);
        EXPECT_EQ(2, read.deviceCount);
        EXPECT_EQ(96000, read.sampleRate);
        EXPECT_EQ(1, ReadClientActive(h));
        // Killed peers never close their handles, so only the store noticing the dead processes
        // can drop their entries.
        if (killed) {
            status.Kill();
            client.Kill();
            // Not reaped yet: a process that has ended counts as gone all the same.
            ASSERT_TRUE(WaitFor([&] { return ReadStatus(h).deviceCount == 0 && ReadClientActive(h) == 0; }));
        } else {
            // Finish waits for the peer to end and gives its exit status; the entries must be gone
            // at once, with no polling.
            EXPECT_EQ(0, status.Finish());
            EXPECT_EQ(0, client.Finish());
            EXPECT_EQ(0, ReadStatus(h).deviceCount);
            EXPECT_EQ(0, ReadClientActive(h));
        }
    }
    CloseDevice(h);
}

// What nxsim raises or changes reaches the events this process registered.
TEST_F(SharedStoreTest, AnnouncementsOfOtherProcessesReachTheRegisteredEvents)
{
    Attach();
    HANDLE h = OpenNumber(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Auto-reset events: each wait below takes one signal, so a later wait sees only what was
    // raised after it.
    HANDLE message = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE removal = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The events travel as wire handles; flags raised inside nxsim's process must still reach
    // them.
    NxEventRegistration registration = {0, 1, HandleToWire(message), 0, HandleToWire(removal), 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_REGISTER_EVENTS, &registration));

    // Reading the notification clears the flags, so each case sees only what its own command
    // raised.
    auto notification = [&] {
        NxValueRecord record = {0, 0};
        EXPECT_TRUE(Send(h, IOCTL_NXKD_ASIO_GET_NOTIFICATION, &record));
        return record.value;
    };
    NxSettingsRecord changed = ReadSettings(h);
    changed.latencyLevel = 3;
    // Each command paired with the flags it must raise: a notify passes its value 2 through, a new
    // frequency asks for a reset, and a changed settings record raises the no-action flag.
    const struct {
        std::vector<std::string> command;
        LONG flags;
    } cases[] = {
        {{"notify", "1", "2"}, 2},
        {{"rate", "1", "96000"}, static_cast<LONG>(nxsim::kNotifyResetRequest)},
        {{"send", "1", "0x2221EC", HexOf(changed)}, static_cast<LONG>(nxsim::kNotifyNoAction)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0]);
        ASSERT_EQ(0, RunNxsim(config.path, c.command));
        // Up to 5 s, since the signal crosses processes.
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(message, 5000));
        EXPECT_EQ(c.flags, notification());
    }
    // The rate command changed the device's running frequency, not only what was announced.
    NxValueRecord running = {0, 0};
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE, &running));
    EXPECT_EQ(96000, running.value);

    // The same frequency again, or the same record again, announces nothing.
    ASSERT_EQ(0, RunNxsim(config.path, {"rate", "1", "96000"}));
    ASSERT_EQ(0, RunNxsim(config.path, {"send", "1", "0x2221EC", HexOf(changed)}));
    // 300 ms without a signal counts as nothing announced; the last wait in the loop already took
    // the earlier signal.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(message, 300));

    // Unplugging signals the removal event and leaves this handle dead: its requests then fail
    // with ERROR_DEVICE_NOT_CONNECTED.
    ASSERT_EQ(0, RunNxsim(config.path, {"unplug", "1"}));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(removal, 5000));
    NxFlagRecord ready = {0};
    EXPECT_FALSE(Send(h, IOCTL_NXKD_GET_DEVICE_READY, &ready));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    // A second unplug of a device already out exits non-zero.
    EXPECT_NE(0, RunNxsim(config.path, {"unplug", "1"}));
    CloseDevice(h);

    // Plugging in again needs a new handle, since the old one was closed.
    ASSERT_EQ(0, RunNxsim(config.path, {"plug", "1"}));
    h = OpenNumber(1);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    ASSERT_TRUE(Send(h, IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE, &running));
    // 48000, although the rate command had set 96000 before the unplug.
    EXPECT_EQ(48000, running.value) << "a device plugged in again starts as configured";
    CloseDevice(h);
    CloseHandle(message);
    CloseHandle(removal);
}

TEST_F(SharedStoreTest, OneLogWithTheProcessOfEveryLine)
{
    // The pid in the name keeps concurrent runs apart; the file is removed first so only this
    // test's lines are read.
    const std::string path = ::testing::TempDir() + "nxkd_shared_log_" + std::to_string(getpid()) + ".txt";
    std::remove(path.c_str());
    // Named before attaching and before nxsim runs, so both processes log while the variable is
    // set.
    ASSERT_EQ(0, setenv("NXKD_SIM_LOG", path.c_str(), 1));
    Attach();
    HANDLE h = OpenNumber(1);
    std::string output;
    // nxsim opens device 1, sends one 4-byte zero record and closes; with this process's open and
    // close that is five lines.
    ASSERT_EQ(0, RunNxsim(config.path, {"send", "1", "0x222044", "00000000"}, &output));
    CloseDevice(h);
    // Reset closes this process's log before it is read, and unsetting the variable keeps later
    // tests from writing to it.
    Sim().Reset();
    unsetenv("NXKD_SIM_LOG");
    const std::vector<nxsim::LogEntry> entries = ReadLogFile(path);
    std::remove(path.c_str());
    // Five entries: this process's open, nxsim's open, request and close, then this process's
    // close.
    ASSERT_EQ(5u, entries.size());
    const DWORD self = GetCurrentProcessId();
    // Each pair is the entry's kind and whether this process wrote it, in the order of the calls
    // above.
    const std::vector<std::pair<nxsim::LogEntry::Kind, bool>> kinds = {
        {nxsim::LogEntry::Open, true}, {nxsim::LogEntry::Open, false}, {nxsim::LogEntry::Request, false},
        {nxsim::LogEntry::Close, false}, {nxsim::LogEntry::Close, true}};
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i + 1, entries[i].sequence) << "one sequence across the processes";
        EXPECT_EQ(kinds[i].first, entries[i].kind);
        // The pid alone tells which process wrote each line.
        EXPECT_EQ(kinds[i].second, entries[i].pid == self);
        EXPECT_NE(0u, entries[i].pid);
    }
    // OfProcess filters by pid: two lines are this process's, and entries[1], nxsim's open,
    // carries nxsim's pid for its three.
    EXPECT_EQ(2u, OfProcess(entries, self).size());
    EXPECT_EQ(3u, OfProcess(entries, entries[1].pid).size());
}

// Processes starting at the same moment load the file once and agree; a file changed
// while processes use the store is reported, and the running devices stay as they are.
TEST_F(SharedStoreTest, ProcessesStartingTogetherAndAChangedFile)
{
    // Four peers started back to back, before any of them finishes, so they race to create the
    // store and load the one file.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i)
        peers.emplace_back(new Peer(config.path, {"show", "1"}));
    for (auto& peer : peers) {
        EXPECT_EQ(0, peer->Finish()) << peer->Output();
        EXPECT_NE(std::string::npos, peer->Output().find("device 1: plugged in")) << peer->Output();
        // No line mentions nxkd_sim, the prefix of the simulator's own messages such as those
        // about a bad file.
        EXPECT_EQ(std::string::npos, peer->Output().find("nxkd_sim")) << peer->Output();
    }

    // This process now holds the store, so rewriting the file must not change the loaded devices.
    Attach();
    // The new file lists only device 2.
    config.Write("[device 2]\n");
    std::string output;
    EXPECT_EQ(0, RunNxsim(config.path, {"show"}, &output));
    // nxsim reports the difference but keeps device 1 and shows no device 2.
    EXPECT_NE(std::string::npos, output.find("changed since the running processes loaded it")) << output;
    EXPECT_NE(std::string::npos, output.find("device 1: plugged in")) << output;
    EXPECT_EQ(std::string::npos, output.find("device 2:")) << output;

    // Once nobody uses it, the file is read as it is now.
    Sim().Reset();
    EXPECT_EQ(0, RunNxsim(config.path, {"show"}, &output));
    EXPECT_NE(std::string::npos, output.find("device 2: plugged in")) << output;
    EXPECT_EQ(std::string::npos, output.find("device 1:")) << output;
    // An unknown key makes the whole file bad: the message names the line and the key, and show
    // then lists no device.
    config.Write("[device 1]\nbogus = 1\n");
    EXPECT_EQ(0, RunNxsim(config.path, {"show"}, &output));
    EXPECT_NE(std::string::npos, output.find("line 2: unknown key 'bogus'; no device")) << output;
    EXPECT_NE(std::string::npos, output.find("no device\n")) << output;
}

// A store that cannot be trusted (another layout, garbage, a creator that died) is replaced.
TEST_F(SharedStoreTest, AStoreThatCannotBeTrustedIsReplaced)
{
    // The store's file under /dev/shm, named from the full path of the configuration, so writing
    // it plants a store before any process opens one.
    const std::string store = "/dev/shm/" + nxsim::StoreNameFor(nxsim::StoreOs::FullPath(config.path)) + ".store";
    // One size too small for a store and one of its exact size filled with a repeated byte, so a
    // right size alone does not get a store accepted.
    for (size_t size : {size_t(100), sizeof(nxsim::Store)}) {
        SCOPED_TRACE(size);
        {
            // trunc replaces whatever store a previous round or test left.
            std::ofstream junk(store, std::ios::binary | std::ios::trunc);
            ASSERT_TRUE(junk) << "no /dev/shm here";
            junk << std::string(size, '\x5a');
        }
        std::string output;
        // nxsim must say it replaces the store and still load device 1 from the file.
        EXPECT_EQ(0, RunNxsim(config.path, {"show", "1"}, &output));
        EXPECT_NE(std::string::npos, output.find("replacing the shared store")) << output;
        EXPECT_NE(std::string::npos, output.find("device 1: plugged in")) << output;
    }
}

// A process that dies holding the store's lock hands it on: the next one checks the store,
// forgets the dead, and goes on.
TEST_F(SharedStoreTest, ALockHolderThatDiedIsRecoveredFrom)
{
    const std::string name = nxsim::StoreNameFor(nxsim::StoreOs::FullPath(config.path));
    // A forked child takes the store's lock and exits still holding it, which leaves a lock whose
    // holder is dead.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Only the child runs this; it leaves through _exit so the copied test state is not torn down
    // a second time, and status 2 tells the parent the store did not open.
    if (child == 0) {
        std::string error;
        bool fresh = false;
        nxsim::StoreOs* store = nxsim::StoreOs::Open(name, &error, &fresh);
        if (store == nullptr)
            _exit(2);
        // The attach lock is let go so the next process can attach; only the store lock stays
        // held.
        store->ReleaseAttachLock();
        bool recovered = false;
        store->Lock(&recovered);
        _exit(0);  // holding it
    }
    int status = 0;
    // The child must have ended with status 0 before the parent attaches, or the lock holder would
    // still be alive.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::testing::internal::CaptureStderr();
    // Attach meets the dead holder's lock; its stderr is captured to check that it reported the
    // recovery.
    Attach();
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, messages.find("ended while changing the shared store")) << messages;
    // Device 1 still opens after the recovery.
    HANDLE h = OpenNumber(1);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    CloseDevice(h);
}

// Each case pairs a command with nxsim's exit status and part of its message: 2 for a malformed
// command line, 1 for a well-formed one the device or its state refused.
TEST(NxsimTest, RefusesBadInputWithAMessage)
{
    ConfigFile config(kDevice);
    const struct {
        std::vector<std::string> command;
        int status;
        const char* message;
    } cases[] = {
        {{"show", "9"}, 2, "bad device number '9' (1 to 8)"},
        {{"rate", "0", "48000"}, 2, "bad device number '0'"},
        {{"rate", "1", "fast"}, 2, "bad frequency 'fast'"},
        {{"rate", "1", "12345"}, 1, "device 1 refused 12345 Hz"},
        {{"rate", "2", "48000"}, 1, "device 2 refused"},
        {{"notify", "1", "0xZZ"}, 2, "bad flags"},
        {{"clock", "1", "sideways"}, 2, "clock N internal|external"},
        {{"halt", "3"}, 1, "no device 3"},
        {{"plug", "1"}, 1, "device 1 is plugged in already"},
        {{"send", "1", "0x222044", "abc"}, 2, "bad record 'abc'"},
        {{"send", "1", "0x222044", "0000"}, 1, "refused 0x222044"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"verdict", "1"}, 2, "missing value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0]);
        std::string output;
        // The output is printed on failure, so a wrong status shows what nxsim said.
        EXPECT_EQ(c.status, RunNxsim(config.path, c.command, &output)) << output;
        EXPECT_NE(std::string::npos, output.find(c.message)) << output;
    }
    std::string help;
    // --help exits 0 and prints the usage.
    EXPECT_EQ(0, RunNxsim(config.path, {"--help"}, &help));
    EXPECT_NE(std::string::npos, help.find("Usage: nxsim")) << help;
}

}  // namespace
