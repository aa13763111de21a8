// libFuzzer target: the settings program against kernel replies, a package key and a user
// that all do what the input says. The input first decides the interface language, the
// package key's values (folder, version, copyright: missing, empty, any text of any size,
// raw bytes of another type, the sizes around the program's 360-byte buffer), the device
// objects present and how each answers, and rules that rewrite any word of the replies
// to the program's requests (settings, clock status, frequency query, current frequency,
// ASIO status, busy check, device information) or refuse them. Then the program starts
// as the user starts it (the application's start-up: the main dialog with a device, the
// no-device dialog without), and a sequence of steps follows: clicks on any control of
// whichever dialog is up, slider drags to any value, combo picks of any index, keys,
// wheel turns, program time passing (the refresh timer), message box answers, devices
// plugged and unplugged, busy, frequency, verdict and clock changes, refusals, a close
// request from outside, a second copy, a new start after the program ended.
//
// Checked: no crash or sanitizer report; the program never keeps a device object open
// between two user actions; it never hangs (every action comes back to an idle program);
// the user can always close it; after it ended every window and platform handle is gone.
#include "headless_driver.h"
#include "nxkd_sim.h"
#include "resource.h"
#include "test_hooks.h"
#include "ui_headless_test.h"
#include "user32_test.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

// The driver's failed checks (a program that does not become idle, a missing message box
// button) end the run as a crash, with the input kept.
void HeadlessDriver::Fail(const char* file, int line, const std::string& message)
{
    std::fprintf(stderr, "settings_fuzzer: %s:%d: %s\n", file, line, message.c_str());
    std::abort();
}

namespace {

nxsim::Simulator& Sim()
{
    return nxsim::Simulator::Instance();
}

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "settings_fuzzer: %s\n", what);
        std::abort();
    }
}

// The requests the settings program sends.
const DWORD kProgramRequests[] = {
    IOCTL_NXKD_GET_SETTINGS,           IOCTL_NXKD_SET_SETTINGS,        IOCTL_NXKD_GET_CLIENT_ACTIVE,
    IOCTL_NXKD_GET_CLOCK_STATUS,       IOCTL_NXKD_QUERY_SAMPLE_RATE,   IOCTL_NXKD_GET_CURRENT_SAMPLE_RATE,
    IOCTL_NXKD_GET_ASIO_STATUS,        IOCTL_NXKD_SET_SAMPLE_RATE,     IOCTL_NXKD_GET_DEVICE_INFO,
};

const DWORD kListedRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

const LONG kEdgeValues[] = {0, 1, -1, 2, 3, 4, 5, 9, 10, 11, 64, 255, 44100, 48000, 192000, 352800, 384000,
                            0x7FFFFFFF, static_cast<LONG>(0x80000000), 0x10000};

LONG AnyValue(FuzzedDataProvider& in)
{
    return in.ConsumeBool() ? in.PickValueInArray(kEdgeValues) : in.ConsumeIntegral<LONG>();
}

// ---- reply rules at the device I/O seam -------------------------------------------------

struct ReplyRule {
    DWORD code = 0;
    DWORD word = 0;   // LONG index into the reply
    LONG value = 0;
    int times = 0;    // replies left; < 0: every one
    bool refuse = false;
};

constexpr int kRules = 4;
std::mutex rulesLock;  // the rules, against the GUI thread's requests
ReplyRule rules[kRules];

void ApplyRules(DWORD code, void* out, DWORD outSize, BOOL* result, void*)
{
    std::lock_guard<std::mutex> hold(rulesLock);
    for (ReplyRule& rule : rules) {
        if (rule.code != code || rule.times == 0 || code == IOCTL_NXKD_MAP_BUFFER)
            continue;
        if (rule.times > 0)
            --rule.times;
        if (rule.refuse) {
            *result = FALSE;
            SetLastError(ERROR_GEN_FAILURE);
            return;
        }
        if (*result && out != nullptr && (rule.word + 1) * sizeof(LONG) <= outSize)
            std::memcpy(static_cast<BYTE*>(out) + rule.word * sizeof(LONG), &rule.value, sizeof(LONG));
    }
}

ReplyRule AnyRule(FuzzedDataProvider& in)
{
    ReplyRule rule;
    rule.code = in.PickValueInArray(kProgramRequests);
    // Settings record: mostly the words the program reads (offsets 280 to 336).
    rule.word = rule.code == IOCTL_NXKD_GET_SETTINGS || rule.code == IOCTL_NXKD_SET_SETTINGS
                    ? (in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(70, 84) : in.ConsumeIntegralInRange<DWORD>(0, 84))
                    : in.ConsumeIntegralInRange<DWORD>(0, 4);
    rule.value = AnyValue(in);
    rule.times = in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange(1, 8);
    rule.refuse = in.ConsumeIntegralInRange(0, 5) == 0;
    return rule;
}

void SetRule(int slot, const ReplyRule& rule)
{
    std::lock_guard<std::mutex> hold(rulesLock);
    rules[slot] = rule;
}

// ---- the package key ----------------------------------------------------------------------

const WCHAR kPackageKey[] = u"CLSID\\{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}\\NXKY0650";

const char* const kReadmeLanguages[] = {"EN", "JP", "DE", "ES", "FR", "IT", "NL", "PT"};
std::string readmeFolder;

void RemoveReadmeFolder()
{
    for (const char* language : kReadmeLanguages)
        std::remove((readmeFolder + "/Readme/Readme_" + language + ".htm").c_str());
    rmdir((readmeFolder + "/Readme").c_str());
    rmdir(readmeFolder.c_str());
}

// A package folder with a README for every language, so that the README button can work;
// removed when the fuzzer ends.
std::string ReadmeFolder()
{
    if (!readmeFolder.empty())
        return readmeFolder;
    char pattern[] = "/tmp/nx-settings-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr, "scratch folder");
    readmeFolder = pattern;
    mkdir((readmeFolder + "/Readme").c_str(), 0700);
    for (const char* language : kReadmeLanguages) {
        FILE* file = std::fopen((readmeFolder + "/Readme/Readme_" + language + ".htm").c_str(), "w");
        if (file != nullptr)
            std::fclose(file);
    }
    std::atexit(RemoveReadmeFolder);
    return readmeFolder;
}

void SetValue(HKEY key, const WCHAR* name, FuzzedDataProvider& in, bool isFolder)
{
    std::u16string text;
    DWORD type = REG_SZ;
    std::vector<BYTE> raw;
    switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: return;  // missing
    case 1: break;   // empty
    case 2: {        // short text, or the real folder
        if (isFolder && in.ConsumeBool()) {
            const std::string folder = ReadmeFolder();
            text.assign(folder.begin(), folder.end());
        } else {
            const std::string bytes = in.ConsumeRandomLengthString(40);
            text.assign(bytes.begin(), bytes.end());
        }
        break;
    }
    case 3: text.assign(static_cast<size_t>(in.ConsumeIntegralInRange(170, 400)), u'x'); break;  // around 360 bytes
    case 4: {  // one of the sizes around the buffer, in bytes with the terminator
        const int bytes = in.ConsumeIntegralInRange(356, 364);
        raw.assign(static_cast<size_t>(bytes), 'y');
        raw[raw.size() - 1] = 0;
        raw[raw.size() - 2] = 0;
        break;
    }
    default: {  // raw bytes of any type, with no terminator
        raw = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange(0, 400));
        type = in.PickValueInArray({REG_SZ, REG_BINARY, REG_DWORD, REG_EXPAND_SZ});
        break;
    }
    }
    if (raw.empty() && type == REG_SZ)
        raw.assign(reinterpret_cast<const BYTE*>(text.c_str()),
                   reinterpret_cast<const BYTE*>(text.c_str()) + (text.size() + 1) * sizeof(WCHAR));
    RegSetValueExW(key, name, 0, type, raw.data(), static_cast<DWORD>(raw.size()));
}

void SetPackageKey(FuzzedDataProvider& in)
{
    platform_test::ResetRegistry();
    if (in.ConsumeIntegralInRange(0, 7) == 0)
        return;  // no package key
    HKEY key = nullptr;
    Check(RegCreateKeyExW(HKEY_CLASSES_ROOT, kPackageKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
              ERROR_SUCCESS,
          "package key");
    SetValue(key, nullptr, in, true);
    SetValue(key, u"version", in, false);
    SetValue(key, u"copyright", in, false);
    RegCloseKey(key);
}

// ---- devices ------------------------------------------------------------------------------

ui_scenario::SimDevice AnyDevice(FuzzedDataProvider& in)
{
    ui_scenario::SimDevice device;
    if (in.ConsumeBool()) {
        device.rates.clear();
        const int count = in.ConsumeIntegralInRange(0, 8);
        for (int i = 0; i < count; ++i)
            device.rates.push_back(in.ConsumeBool() ? in.PickValueInArray(kListedRates) : in.ConsumeIntegral<DWORD>());
    }
    device.sampleRate = in.ConsumeBool() ? 48000u : in.PickValueInArray(kListedRates);
    device.latencyLevel = in.ConsumeBool() ? in.ConsumeIntegralInRange<long>(0, 9) : AnyValue(in);
    device.verdict = in.ConsumeBool() ? 0 : AnyValue(in);
    device.clientActive = in.ConsumeIntegralInRange(0, 3) == 0;
    const int refused = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < refused; ++i)
        device.fail.push_back(in.PickValueInArray(kProgramRequests));
    return device;
}

const WPARAM kKeys[] = {VK_ESCAPE, VK_RETURN, VK_TAB, 0x20 /* space */, 0x25, 0x26, 0x27, 0x28 /* arrows */,
                        0x21, 0x22, 0x23, 0x24 /* page up, page down, end, home */};

const LANGID kLanguages[] = {0x0409, 0x0411, 0x0407, 0x040A, 0x040C, 0x0410, 0x0413, 0x0416, 0x0809, 0x0C0A};

// ---- the user's session ---------------------------------------------------------------------

class Session {
public:
    Session(FuzzedDataProvider& input, HeadlessDriver& d) : in(input), driver(d) {}

    void Step()
    {
        switch (in.ConsumeIntegralInRange(0, 19)) {
        case 0:
        case 1: ClickAnything(); break;
        case 2: MoveSlider(); break;
        case 3: PickCombo(); break;
        case 4: OpenOrCloseCombo(); break;
        case 5: driver.PressKey(in.ConsumeBool() ? in.PickValueInArray(kKeys) : in.ConsumeIntegral<BYTE>()); break;
        case 6:
            if (UserReachesDialog()) {
                const int id = AnyControlId();
                driver.TurnWheel(id, in.ConsumeIntegralInRange(-5, 5));
            }
            break;
        case 7:
        case 8: driver.LetTimePass(in.ConsumeBool() ? 330 * in.ConsumeIntegralInRange(1, 4) : in.ConsumeIntegralInRange(1, 3000)); break;
        case 9: AnswerBox(); break;
        case 10: driver.UnplugDevice(Device()); break;
        case 11: {
            const int number = Device();
            driver.PlugDevice(number, AnyDevice(in));
            break;
        }
        case 12:
        case 13:
        case 14:
        case 15: DeviceChange(); break;
        case 16: {
            const int slot = in.ConsumeIntegralInRange(0, kRules - 1);
            SetRule(slot, AnyRule(in));
            break;
        }
        case 17: Refuse(); break;
        case 18:
            if (UserReachesDialog())
                driver.CloseFromOutside();
            break;
        case 19: StartAgainOrSecondCopy(); break;
        }
        Check(!AnyDeviceOpen(), "a device object is left open between two user actions");
    }

    // As a user closes the program: answers what is asked, then Close, then the task bar.
    bool CloseLikeAUser()
    {
        for (int round = 0; round < 12 && !driver.ProgramEnded(); ++round) {
            ui_scenario::MessageBoxInfo box;
            if (driver.MessageBoxShown(&box))
                driver.AnswerMessageBox(Buttons(box.buttons).front());
            else if (round % 2 == 0)
                driver.Click(IDOK);
            else
                driver.CloseFromOutside();
        }
        return driver.ProgramEnded();
    }

private:
    int Device() { return in.ConsumeIntegralInRange(1, in.ConsumeBool() ? 4 : 8); }

    static bool AnyDeviceOpen()
    {
        for (int number = 1; number <= 8; ++number)
            if (Sim().OpenHandles(number) != 0)
                return true;
        return false;
    }

    // A message box makes its owner unreachable for the mouse.
    bool UserReachesDialog()
    {
        HWND dialog = driver.DialogWindow();
        return dialog != nullptr && IsWindowEnabled(dialog) && !driver.MessageBoxShown(nullptr);
    }

    // The ids of the controls of the dialog that is up (whatever it holds), or of its
    // buttons only.
    std::vector<int> ControlIds(bool buttonsOnly)
    {
        std::vector<int> ids;
        HWND dialog = driver.DialogWindow();
        for (HWND child = dialog != nullptr ? GetWindow(dialog, GW_CHILD) : nullptr; child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT))
            if (!buttonsOnly || platform_user32::ClassName(child) == "Button")
                ids.push_back(GetDlgCtrlID(child));
        return ids;
    }

    int AnyControlId()
    {
        const std::vector<int> ids = ControlIds(in.ConsumeBool());
        if (ids.empty() || in.ConsumeIntegralInRange(0, 15) == 0)
            return in.ConsumeIntegral<int16_t>();
        return ids[in.ConsumeIntegralInRange<size_t>(0, ids.size() - 1)];
    }

    static std::vector<int> Buttons(unsigned type)
    {
        switch (type) {
        case MB_OKCANCEL: return {IDOK, IDCANCEL};
        case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO: return {IDYES, IDNO};
        default: return {IDOK};
        }
    }

    void ClickAnything()
    {
        if (driver.MessageBoxShown(nullptr)) {
            AnswerBox();
            return;
        }
        if (UserReachesDialog())
            driver.Click(AnyControlId());
    }

    void AnswerBox()
    {
        ui_scenario::MessageBoxInfo box;
        if (!driver.MessageBoxShown(&box))
            return;
        const std::vector<int> buttons = Buttons(box.buttons);
        driver.AnswerMessageBox(buttons[in.ConsumeIntegralInRange<size_t>(0, buttons.size() - 1)]);
    }

    void MoveSlider()
    {
        if (!UserReachesDialog())
            return;
        const int id = in.ConsumeIntegralInRange(0, 7) == 0 ? AnyControlId() : IDC_SLD_LATENCY;
        driver.MoveSlider(id, in.ConsumeBool() ? in.ConsumeIntegralInRange(-2, 12) : in.ConsumeIntegral<int>());
    }

    int ComboId() { return in.ConsumeIntegralInRange(0, 7) == 0 ? AnyControlId() : (in.ConsumeBool() ? IDC_CMB_DEVICE : IDC_CMB_FREQ); }

    void PickCombo()
    {
        if (!UserReachesDialog())
            return;
        const int id = ComboId();
        driver.PickComboItem(id, in.ConsumeBool() ? in.ConsumeIntegralInRange(-1, 8) : in.ConsumeIntegral<int>());
    }

    void OpenOrCloseCombo()
    {
        if (!UserReachesDialog())
            return;
        const int id = ComboId();
        if (in.ConsumeBool())
            driver.OpenComboList(id);
        else
            driver.CloseComboList(id);
    }

    // What the hardware or another program changes on a device object.
    void DeviceChange()
    {
        const int number = Device();
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: Sim().SetClientActive(number, in.ConsumeIntegralInRange<LONG>(0, 1)); break;
        case 1: Sim().SetRunningRate(number, in.ConsumeBool() ? in.PickValueInArray(kListedRates) : in.ConsumeIntegral<DWORD>()); break;
        case 2: Sim().SetVerdict(number, AnyValue(in)); break;
        default: {
            const BYTE external = in.ConsumeIntegral<BYTE>();
            Sim().SetClockStatus(number, external, in.ConsumeIntegral<BYTE>());
            break;
        }
        }
    }

    void Refuse()
    {
        if (in.ConsumeBool()) {
            const DWORD code = in.PickValueInArray(kProgramRequests);
            const int number = in.ConsumeIntegralInRange(0, 8);
            Sim().FailRequest(code, number, in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange(1, 4));
        } else {
            const int number = Device();
            Sim().FailOpen(number, in.ConsumeBool() ? -1 : in.ConsumeIntegralInRange(1, 4));
        }
    }

    void StartAgainOrSecondCopy()
    {
        if (driver.ProgramEnded()) {
            driver.StartProgram({});
            ++starts;
        } else if (UserReachesDialog()) {
            Check(driver.RunSecondCopy({}), "a second copy showed a window of its own");
        }
    }

    FuzzedDataProvider& in;
    HeadlessDriver& driver;

public:
    int starts = 1;
};

int TopLevelWindowCount()
{
    int count = 0;
    EnumWindows(
        [](HWND, LPARAM counter) {
            ++*reinterpret_cast<int*>(counter);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    HeadlessDriver driver;  // a fresh simulator, window manager and record set
    platform_test::SetDeviceReplyFilter(&ApplyRules, nullptr);
    for (int i = 0; i < kRules; ++i)
        SetRule(i, ReplyRule{});

    const BYTE language = in.ConsumeIntegral<BYTE>();
    platform_user32::SetUserUILanguage(language < 64 ? 0 : language < 192 ? kLanguages[language % std::size(kLanguages)]
                                                                           : in.ConsumeIntegral<LANGID>());
    SetPackageKey(in);
    const BYTE present = in.ConsumeIntegral<BYTE>();
    for (int number = 1; number <= 8; ++number)
        if (present & (1u << (number - 1)))
            driver.PlugDevice(number, AnyDevice(in));
    const int initialRules = in.ConsumeIntegralInRange(0, kRules);
    for (int i = 0; i < initialRules; ++i)
        SetRule(i, AnyRule(in));

    const int handlesBefore = platform_test::LiveHandleCount();
    driver.StartProgram({});
    Session session(in, driver);
    for (int steps = 0; steps < 48 && in.remaining_bytes() > 0; ++steps)
        session.Step();

    Check(session.CloseLikeAUser(), "the user cannot close the program");
    Check(driver.WaitProgramEnd(10000), "the program does not end");
    Check(TopLevelWindowCount() == 0, "a window is left after the program ended");
    Check(platform_test::LiveHandleCount() == handlesBefore, "a platform handle is left open");
    for (int number = 1; number <= 8; ++number)
        Check(Sim().OpenHandles(number) == 0, "a device object is left open");
    platform_test::SetDeviceReplyFilter(nullptr, nullptr);
    platform_user32::SetUserUILanguage(0);
    return 0;
}
