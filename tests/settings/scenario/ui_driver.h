// The driver interface the settings program's user-path scenarios are written against.
// A scenario is written once and run by two drivers:
//   - in-process on Linux against the headless dialog backend (tests/settings/headless);
//   - from a separate Windows test process under Wine, against the real Nxsp2650.exe of a
//     sim build, by window messages, as an automation tool drives a program.
// Everything a scenario may see or do goes through this class, so a scenario that passes
// on both drivers shows the headless backend behaves as Windows does.
//
// Conventions:
//   - Texts are UTF-8. Control ids are those of settings/resources/resource.h.
//   - Every action returns once the program has handled it (headless: its queue is empty;
//     Wine: the posted message was processed), except that an action which opens a modal
//     box returns once the box is up (find it with MessageBoxShown or WaitForMessageBox).
//   - Time: LetTimePass(ms) lets program time pass (headless: a virtual clock, timers fire
//     as due; Wine: real time). WaitUntil polls a condition with a bound; never a fixed sleep
//     to wait for something.
//   - Simulated devices are numbered 1 to 8 as the device objects ("\\.\Nxkd2650003" is 3).
//   - A user cannot act on a disabled or hidden control: actions on one do nothing.
//   - A failed check is reported through Fail; the scenario goes on unless it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ui_scenario {

struct Rect {
    long left = 0;
    long top = 0;
    long right = 0;
    long bottom = 0;
    long Width() const { return right - left; }
    long Height() const { return bottom - top; }
    bool operator==(const Rect& other) const
    {
        return left == other.left && top == other.top && right == other.right &&
               bottom == other.bottom;
    }
};

enum class Coordinates {
    Screen,        // as GetWindowRect
    DialogClient,  // relative to the client area of the dialog (as ScreenToClient on it)
};

struct ComboItem {
    std::string text;
    std::intptr_t data = 0;  // CB_GETITEMDATA
};

struct SliderState {
    int position = 0;
    int rangeMin = 0;
    int rangeMax = 0;
    // Client x of every tick the slider draws, first to last, including the end ticks.
    std::vector<int> tickPositions;
};

// Which dialog of the program is up.
enum class Dialog {
    None,      // no dialog window (not started yet, or ended)
    Main,      // template 187
    NoDevice,  // template 136
};

struct MessageBoxInfo {
    std::string caption;
    std::string text;
    unsigned icon = 0;     // MB_ICONWARNING (0x30), MB_ICONQUESTION (0x20), ... 0 if none
    unsigned buttons = 0;  // MB_OK (0), MB_YESNO (4), ...
};

// One line of the simulated kernel driver's request log.
struct RequestLogEntry {
    int device = 0;  // 1 to 8; 0 when the path named no device object
    enum Kind { Open, Close, Request } kind = Request;
    std::uint32_t code = 0;               // request code (Request only)
    std::vector<std::uint8_t> in;         // input bytes as received
    std::vector<std::uint8_t> out;        // output bytes as answered (empty when it failed)
    bool ok = false;
};

// A simulated device plugged in by a scenario. Defaults are those of the simulator.
struct SimDevice {
    std::vector<std::uint32_t> rates = {44100, 48000, 88200, 96000, 176400, 192000, 352800};
    std::uint32_t sampleRate = 48000;  // the device's frequency setting and running frequency
    long latencyLevel = 5;             // offset 288 of the settings record it starts with
    long verdict = 0;                  // status word a settings write returns
    bool clientActive = false;         // IOCTL_NXKD_GET_CLIENT_ACTIVE answer
    std::vector<std::uint32_t> fail;   // request codes this device always refuses
    // Words of the settings record it holds when plugged in, by byte offset (0 to 332),
    // over what the simulator starts with.
    std::vector<std::pair<int, long>> recordWords;
};

class UiDriver {
public:
    virtual ~UiDriver() = default;

    // ---- the program --------------------------------------------------------------
    // Starts the settings program with these command line arguments and waits until it
    // shows a dialog or ends. False when it could not be started.
    virtual bool StartProgram(const std::vector<std::string>& arguments = {}) = 0;
    // Starts another copy while the first runs and waits until that copy has ended;
    // true when it ended without showing any window of its own.
    virtual bool RunSecondCopy(const std::vector<std::string>& arguments = {}) = 0;
    // Starts the program and holds it inside its start-up: it has marked itself as running
    // (the single-instance mutex exists) but has not looked at the devices nor shown a
    // dialog, until ReleaseStart; then it goes on as StartProgram's copy would.
    // False when this driver cannot hold a start.
    virtual bool StartProgramHeld(const std::vector<std::string>& arguments = {}) { return false; }
    // Lets a held start go on and waits until it shows a dialog or ends.
    virtual void ReleaseStart() {}
    // True when the program's device requests reach a kernel-mode driver through the I/O
    // manager, not the simulator inside the program.
    virtual bool KernelModeTransport() { return false; }
    virtual Dialog CurrentDialog() = 0;
    virtual bool ProgramEnded() = 0;
    // Waits (bounded) until the program has ended; false on timeout.
    virtual bool WaitProgramEnd(int timeoutMs = 10000) = 0;
    // A top-level window of another program with this title, created by the driver and
    // made the foreground window.
    virtual void CreateForeignWindow(const std::string& title) = 0;
    // Title of the foreground window (empty when none).
    virtual std::string ForegroundTitle() = 0;
    virtual std::string DialogTitle() = 0;
    // Id of the control that has the keyboard focus (0 when none of the dialog's has it).
    virtual int FocusedControl() = 0;

    // ---- user actions ---------------------------------------------------------------
    virtual void Click(int controlId) = 0;                  // BM_CLICK, as a mouse click
    virtual void MoveSlider(int controlId, int position) = 0;  // a drag ending there
    // Selects the item of that index as the user does with the list: opens the list,
    // selects, closes (CBN_DROPDOWN, CBN_SELCHANGE, CBN_CLOSEUP).
    virtual void PickComboItem(int controlId, int index) = 0;
    virtual void OpenComboList(int controlId) = 0;   // CBN_DROPDOWN only
    virtual void CloseComboList(int controlId) = 0;  // CBN_CLOSEUP only
    virtual void PressEscape() = 0;
    virtual void PressEnter() = 0;
    // Tab: the dialog manager moves the focus to the next control that takes it.
    virtual void PressTab() = 0;
    // A close request from outside the dialog (the task bar's close command: WM_CLOSE).
    virtual void CloseFromOutside() = 0;
    // WM_MOUSEWHEEL aimed at the control, `notches` steps (positive: away from the user).
    virtual void TurnWheel(int controlId, int notches) = 0;
    // WM_MOUSEHWHEEL (a tilted wheel, a touchpad's sideways swipe) aimed at the control,
    // `notches` steps (positive: to the right).
    virtual void TiltWheel(int controlId, int notches) = 0;

    // ---- what the user sees ---------------------------------------------------------
    virtual bool ControlExists(int controlId) = 0;
    virtual std::string Text(int controlId) = 0;
    virtual bool IsEnabled(int controlId) = 0;
    virtual bool IsVisible(int controlId) = 0;
    virtual bool IsChecked(int controlId) = 0;
    virtual Rect WindowRect(int controlId, Coordinates coordinates) = 0;
    virtual std::vector<ComboItem> ComboItems(int controlId) = 0;
    virtual int ComboSelection(int controlId) = 0;  // -1 when no item is selected
    virtual SliderState Slider(int controlId) = 0;
    // Ids of the dialog's push buttons drawn as the default button (BS_DEFPUSHBUTTON), in
    // the order of the dialog's controls: the one Enter presses when no button has the focus.
    virtual std::vector<int> DefaultLookButtons() = 0;

    // ---- message boxes --------------------------------------------------------------
    // The message box that is up over the program, if any.
    virtual bool MessageBoxShown(MessageBoxInfo* info = nullptr) = 0;
    virtual bool WaitForMessageBox(MessageBoxInfo* info = nullptr, int timeoutMs = 10000) = 0;
    // Presses the box's button of that id (IDOK 1, IDYES 6, IDNO 7) and waits until the
    // program has handled the answer (the next box is up, or the program is idle).
    virtual void AnswerMessageBox(int buttonId) = 0;

    // ---- time -----------------------------------------------------------------------
    virtual void LetTimePass(int milliseconds) = 0;
    // Polls the condition until it holds or `timeoutMs` of program time passed.
    virtual bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) = 0;
    // The refresh period of the main dialog's timer, for scenarios that count ticks.
    static constexpr int kRefreshMs = 330;

    // ---- simulated devices ----------------------------------------------------------
    virtual void PlugDevice(int number, const SimDevice& device = SimDevice()) = 0;
    virtual void UnplugDevice(int number) = 0;
    virtual void SetVerdict(int number, long verdict) = 0;
    virtual void SetClientActive(int number, bool active) = 0;
    virtual void SetDeviceRate(int number, std::uint32_t rate) = 0;
    // The settings record the device holds now (340 bytes).
    virtual std::vector<std::uint8_t> DeviceSettings(int number) = 0;
    // The request log since the program started (or since the last ClearRequestLog).
    virtual std::vector<RequestLogEntry> RequestLog() = 0;
    virtual void ClearRequestLog() = 0;

    // ---- the package, the README, the language, the shell ---------------------------
    // The driver package key (HKCR\CLSID\{D47F0E2B-...}\NXKY0650): one string value set
    // (an empty name is the default value, the package folder), or the whole key removed.
    // Every scenario starts without the key.
    virtual void SetPackageValue(const std::string& name, const std::string& value) = 0;
    virtual void DeletePackageKey() = 0;
    // A folder the package key can name, as the program writes paths: "D:\Pkg" under Wine
    // (a real folder of the prefix), a scratch folder of the same role on Linux. It exists
    // and is empty at the start of every scenario.
    virtual std::string PackageFolder() = 0;
    // A file, or a folder, below the package folder (relative path with backslashes; the
    // folders on the way are made); and its removal.
    virtual void CreatePackageFile(const std::string& relativePath) = 0;
    virtual void CreatePackageFolder(const std::string& relativePath) = 0;
    virtual void DeletePackageFile(const std::string& relativePath) = 0;
    // The user's interface language for the next start, as a locale name ("ja-JP",
    // "de-AT"); empty: English (United States), which every scenario starts with.
    virtual void SetUserLanguage(const std::string& locale) = 0;
    // The documents the shell was asked to open ("open" verb) since the program started, in
    // order, as the program named them. Under Wine the viewer starts on its own: wait for it.
    virtual std::vector<std::string> OpenedDocuments() = 0;
    // The dialog window's system menu style; whether it carries a large and a small icon
    // (*has), false when the driver cannot tell.
    virtual bool HasSystemMenu() = 0;
    virtual bool HasIcons(bool* has) = 0;
    // Whether the control's text fits it as drawn with the control's font (single-line
    // controls by width, wrapping statics by the height of the wrapped lines); false when
    // this driver cannot measure (no fonts), with *fits untouched. *detail says what was
    // measured.
    virtual bool MeasureTextFit(int controlId, bool* fits, std::string* detail) = 0;

    // ---- reporting ------------------------------------------------------------------
    virtual void Fail(const char* file, int line, const std::string& message) = 0;
};

// A scenario: a name and its steps. `notOnKernelDriver` says why it cannot apply when the
// program's requests go to a kernel-mode driver through the I/O manager (the device build
// against the test driver): the drivers that serve such a program skip it and show why.
struct Scenario {
    const char* name;
    void (*run)(UiDriver& driver);
    const char* notOnKernelDriver = nullptr;
};

}  // namespace ui_scenario

// Checks inside scenarios, reported through the driver (gtest-free: the Wine driver is a
// Windows program without GoogleTest).
#define UI_CHECK(driver, condition)                                                  \
    do {                                                                             \
        if (!(condition))                                                            \
            (driver).Fail(__FILE__, __LINE__, "check failed: " #condition);          \
    } while (0)

#define UI_CHECK_EQ(driver, expected, actual)                                        \
    do {                                                                             \
        const auto& ui_expected_ = (expected);                                       \
        const auto& ui_actual_ = (actual);                                           \
        if (!(ui_expected_ == ui_actual_))                                           \
            (driver).Fail(__FILE__, __LINE__,                                        \
                          "expected " #expected " == " #actual ", got " +            \
                              ::ui_scenario::Describe(ui_actual_));                  \
    } while (0)

namespace ui_scenario {
inline std::string Describe(const std::string& value) { return "\"" + value + "\""; }
inline std::string Describe(const char* value) { return Describe(std::string(value)); }
inline std::string Describe(bool value) { return value ? "true" : "false"; }
inline std::string Describe(const std::vector<int>& values)
{
    std::string text = "{";
    for (int value : values)
        text += (text.size() > 1 ? ", " : "") + std::to_string(value);
    return text + "}";
}
template <typename T>
std::string Describe(const T& value)
{
    if constexpr (std::is_enum_v<T>)
        return std::to_string(static_cast<long long>(value));
    else if constexpr (std::is_arithmetic_v<T>)
        return std::to_string(value);
    else
        return "(value)";
}
}  // namespace ui_scenario
