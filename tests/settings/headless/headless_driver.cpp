/*
 * Runs the settings program inside the test process on the headless user32 backend, and acts on it
 * as a scenario user would. The constructor resets the simulator, the user32 state, the records
 * and the package key, and makes a scratch package folder. StartProgram runs AfxWinMain on a
 * separate GUI thread and waits until that thread is idle. Every action posts messages to controls
 * of the dialog found by DialogWindow and then calls WaitIdle, so the program handles them before
 * the next step. Readings query those controls directly. Program time passes only through
 * LetTimePass. The flag ended_ is shared with the GUI thread, and the destructor stops the program
 * before restoring the environment.
 */
#include "headless_driver.h"

#include "drv_prop_app.h"
#include "nxkd_sim.h"
#include "sim_devices.h"
#include "test_hooks.h"
#include "ui_headless_test.h"
#include "user32_test.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr int kMessageTextId = 0xFFFF;  // the static of a message box that holds its text

std::string TextOf(HWND window)
{
    int length = GetWindowTextLengthW(window);
    // One extra character holds the terminator. The text is then cut to what was actually copied,
    // with a negative count clamped to zero.
    std::u16string text(static_cast<std::size_t>(length) + 1, u'\0');
    int got = GetWindowTextW(window, &text[0], length + 1);
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return AfxStringToUtf8(text.c_str());
}

std::vector<HWND> TopLevelWindows()
{
    std::vector<HWND> windows;
    // A lambda without captures converts to the plain callback EnumWindows needs; the vector
    // travels through the LPARAM.
    EnumWindows(
        [](HWND window, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// "#32770" is the standard dialog window class.
bool IsDialogClass(HWND window) { return platform_user32::ClassName(window) == "#32770"; }

LRESULT CALLBACK ForeignWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

const char kPackageKey[] = "CLSID\\{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}\\NXKY0650";
// Saved in the constructor, unset before each start and restored in the destructor.
const char* const kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};

// "ja-JP" as a Linux locale name: "ja_JP.UTF-8"; English (United States) when empty.
std::string PosixLocale(const std::string& locale)
{
    std::string name = locale.empty() ? "en-US" : locale;
    std::replace(name.begin(), name.end(), '-', '_');
    return name + ".UTF-8";
}

CString CommandLine(const std::vector<std::string>& arguments)
{
    // Arguments follow the program name, separated by single spaces and not quoted. {"/a", "b"}
    // gives "Nxsp2650.exe /a b".
    std::string line = "Nxsp2650.exe";
    for (const std::string& argument : arguments)
        line += " " + argument;
    return AfxUtf8ToString(line.c_str());
}

}  // namespace

// Every scenario starts without the package key, with an empty package folder, in
// English (United States) whatever the locale of the test run, and with documents that
// the program opens recorded rather than shown.
HeadlessDriver::HeadlessDriver()
{
    nxsim::Simulator::Instance().Reset();
    platform_user32::Reset();
    ui_headless_test::ClearRecords();
    platform_test::ClearShellExecutes();
    platform_test::SetDocumentOpener(std::string());
    DeletePackageKey();
    // mkdtemp replaces the X's in place, so pattern then holds the folder's name.
    char pattern[] = "/tmp/nx-scenario-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        scratch_ = pattern;
        std::filesystem::create_directory(PackageFolder());
    } else {
        Fail(__FILE__, __LINE__, "cannot make a scratch folder");
    }
    for (const char* name : kLocaleVariables) {
        const char* value = std::getenv(name);
        // The set flag keeps an unset variable apart from one set to an empty value, so the
        // destructor can restore either.
        savedLocale_.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
}

HeadlessDriver::~HeadlessDriver()
{
    // The program is stopped first, so the GUI thread no longer uses the simulator or user32 when
    // they are reset.
    StopProgram();
    if (heldMutex_ != nullptr)
        CloseHandle(heldMutex_);
    platform_user32::Reset();
    nxsim::Simulator::Instance().Reset();
    DeletePackageKey();
    platform_test::SetDocumentOpener("xdg-open");
    if (!scratch_.empty()) {
        // The error_code overload reports failure instead of throwing from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
    for (const SavedVariable& variable : savedLocale_) {
        if (variable.set)
            setenv(variable.name.c_str(), variable.value.c_str(), 1);
        else
            unsetenv(variable.name.c_str());
    }
}

void HeadlessDriver::StopProgram()
{
    // Without a running GUI thread there is nothing to stop.
    if (!gui_.joinable())
        return;
    // A program that has already ended gets no quit message; join then returns at once.
    if (!ended_)
        PostQuitMessage(0);  // ends every modal loop of the program
    gui_.join();
    // Clears the windows and messages the run left behind before the next run.
    platform_user32::Reset();
}

void HeadlessDriver::WaitIdle()
{
    // The predicate makes the wait return as soon as the program has ended, which counts as idle.
    if (!platform_user32::WaitIdle([this] { return ended_.load(); }))
        Fail(__FILE__, __LINE__, "the program did not become idle");
}

// ---- the program --------------------------------------------------------------------

bool HeadlessDriver::StartProgram(const std::vector<std::string>& arguments)
{
    // Any previous run is stopped first, so only one GUI thread runs at a time.
    StopProgram();
    nxsim::Simulator::Instance().ClearLog();  // the log of this run of the program
    platform_test::ClearShellExecutes();
    // The program reads the locale whenever it loads a string: set while it does not run.
    for (const char* name : kLocaleVariables)
        unsetenv(name);
    setenv("LANG", PosixLocale(locale_).c_str(), 1);
    // Reset before the thread starts, so that WaitIdle does not see the previous run's end.
    ended_ = false;
    CString commandLine = CommandLine(arguments);
    // The command line is copied into the thread, because the local goes away when this method
    // returns.
    gui_ = std::thread([this, commandLine] {
        AfxWinMain(GetModuleHandleW(nullptr), commandLine);
        // Sets ended_ before Wake so that waiters which wake up see the end.
        ended_ = true;
        platform_user32::Wake();
    });
    WaitIdle();
    return true;
}

// A second copy in this process: its own application object, run on this thread while the
// first copy's GUI thread is idle, as a second process would run beside it.
bool HeadlessDriver::RunSecondCopy(const std::vector<std::string>&)
{
    // Top-level windows are recorded before the second copy runs, so any window it leaves can be
    // found by comparison afterwards.
    std::vector<HWND> before = TopLevelWindows();
    CDrvPropApp secondCopy;
    // When InitInstance refuses, ExitInstance still runs, as the application framework would do
    // after a refused start.
    if (secondCopy.InitInstance())
        secondCopy.Run();
    else
        secondCopy.ExitInstance();
    WaitIdle();
    std::vector<HWND> after = TopLevelWindows();
    // Any new window that still exists counts against the second copy, and the call returns false.
    for (HWND window : after)
        if (std::find(before.begin(), before.end(), window) == before.end() && IsWindow(window))
            return false;
    return true;
}

HWND HeadlessDriver::DialogWindow()
{
    for (HWND window : TopLevelWindows()) {
        // Message boxes share the dialog class, so they are skipped by asking for their box type.
        if (!IsDialogClass(window) || ui_headless_test::MessageBoxType(window, nullptr))
            continue;
        // The first dialog in enumeration order that has control 1012 or control 1041 counts as
        // the program's dialog.
        if (GetDlgItem(window, 1012) != nullptr || GetDlgItem(window, 1041) != nullptr)
            return window;
    }
    return nullptr;
}

ui_scenario::Dialog HeadlessDriver::CurrentDialog()
{
    HWND dialog = DialogWindow();
    if (dialog == nullptr || !IsWindowVisible(dialog))
        return ui_scenario::Dialog::None;
    // Control 1012 marks the main dialog. A dialog found through 1041 alone is the no-device
    // dialog.
    return GetDlgItem(dialog, 1012) != nullptr ? ui_scenario::Dialog::Main : ui_scenario::Dialog::NoDevice;
}

// While the start is held, a previous run's ended_ does not yet mean that the program has ended.
bool HeadlessDriver::ProgramEnded() { return ended_ && heldMutex_ == nullptr; }

bool HeadlessDriver::WaitProgramEnd(int timeoutMs)
{
    // Program time passes (timers fire) until it ends or the bound is reached.
    return WaitUntil([this] { return ended_.load(); }, timeoutMs);
}

bool HeadlessDriver::StartProgramHeld(const std::vector<std::string>& arguments)
{
    StopProgram();
    // The mutex takes the program's single-instance name. The arguments are kept for ReleaseStart.
    // The return value is false if the mutex cannot be created.
    heldMutex_ = CreateMutexW(nullptr, FALSE, SingleInstanceMutexName());
    heldArguments_ = arguments;
    return heldMutex_ != nullptr;
}

void HeadlessDriver::ReleaseStart()
{
    // Without a held start, this does nothing.
    if (heldMutex_ == nullptr)
        return;
    // The mutex is closed before the start, so the program no longer finds it held.
    CloseHandle(heldMutex_);
    heldMutex_ = nullptr;
    StartProgram(heldArguments_);
}

void HeadlessDriver::CreateForeignWindow(const std::string& title)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ForeignWindowProcedure;
    windowClass.lpszClassName = u"NxForeignWindow";
    // A second call fails to register because the class already exists, and the existing class is
    // used.
    RegisterClassExW(&windowClass);
    CString text = AfxUtf8ToString(title.c_str());
    HWND window = CreateWindowExW(0, u"NxForeignWindow", text, WS_POPUP | WS_CAPTION | WS_VISIBLE, 300, 300,
                                  200, 100, nullptr, nullptr, nullptr, nullptr);
    // Makes the new window the foreground one, so the scenarios can see whether the program takes
    // the foreground back.
    SetForegroundWindow(window);
}

std::string HeadlessDriver::ForegroundTitle()
{
    HWND window = GetForegroundWindow();
    return window != nullptr ? TextOf(window) : std::string();
}

std::string HeadlessDriver::DialogTitle()
{
    HWND dialog = DialogWindow();
    return dialog != nullptr ? TextOf(dialog) : std::string();
}

int HeadlessDriver::FocusedControl()
{
    HWND dialog = DialogWindow();
    HWND focus = GetFocus();
    // Returns 0 unless the focus is a direct child of the dialog.
    if (dialog == nullptr || focus == nullptr || GetParent(focus) != dialog)
        return 0;
    return GetDlgCtrlID(focus);
}

// ---- user actions -------------------------------------------------------------------

HWND HeadlessDriver::UsableControl(int controlId)
{
    // Returns null for a missing, disabled or hidden control. Actions on such a control then do
    // nothing, as a user could not reach it either.
    HWND control = GetDlgItem(DialogWindow(), controlId);
    if (control == nullptr || !IsWindowEnabled(control) || !IsWindowVisible(control))
        return nullptr;
    return control;
}

void HeadlessDriver::Click(int controlId)
{
    if (HWND control = UsableControl(controlId)) {
        // The click is posted and not sent, so a handler that opens a modal box does not block
        // this thread. WaitIdle then lets the handler run.
        PostMessageW(control, BM_CLICK, 0, 0);
        WaitIdle();
    }
}

void HeadlessDriver::MoveSlider(int controlId, int position)
{
    HWND slider = UsableControl(controlId);
    if (slider == nullptr)
        return;
    HWND dialog = GetParent(slider);
    // The position is set first. The notifications then follow the order of a drag, thumb track,
    // then thumb position, then end track, with the slider's handle as the sender.
    SendMessageW(slider, TBM_SETPOS, TRUE, position);
    LPARAM from = reinterpret_cast<LPARAM>(slider);
    PostMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, position), from);
    PostMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position), from);
    PostMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), from);
    WaitIdle();
}

void HeadlessDriver::OpenComboList(int controlId)
{
    if (HWND combo = UsableControl(controlId)) {
        PostMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
        WaitIdle();
    }
}

void HeadlessDriver::CloseComboList(int controlId)
{
    if (HWND combo = UsableControl(controlId)) {
        PostMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
        WaitIdle();
    }
}

void HeadlessDriver::PickComboItem(int controlId, int index)
{
    HWND combo = UsableControl(controlId);
    if (combo == nullptr)
        return;
    OpenComboList(controlId);
    // CB_SETCURSEL does not notify the parent, so CBN_SELCHANGE is posted by hand, and only for an
    // index the list accepted.
    if (SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0) != CB_ERR)
        PostMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(controlId, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
    // The list is closed whether or not the selection was taken.
    PostMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
    WaitIdle();
}

// Keys go to the window with the keyboard focus, as the user's keyboard does.
void HeadlessDriver::PressKey(WPARAM key)
{
    // Without a focus window, the key goes to the dialog itself.
    HWND target = GetFocus() != nullptr ? GetFocus() : DialogWindow();
    PostMessageW(target, WM_KEYDOWN, key, 0);
    WaitIdle();
}

void HeadlessDriver::PressEscape() { PressKey(VK_ESCAPE); }

void HeadlessDriver::PressEnter() { PressKey(VK_RETURN); }

void HeadlessDriver::PressTab() { PressKey(VK_TAB); }

void HeadlessDriver::CloseFromOutside()
{
    if (HWND dialog = DialogWindow()) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        WaitIdle();
    }
}

void HeadlessDriver::TurnWheel(int controlId, int notches)
{
    HWND control = GetDlgItem(DialogWindow(), controlId);
    if (control == nullptr)
        return;
    RECT rect{};
    GetWindowRect(control, &rect);
    // The delta is notches times WHEEL_DELTA in the high word: -1 notch gives -120, carried as
    // 0xFF88. The position is the control's centre in screen coordinates.
    PostMessageW(control, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(notches * WHEEL_DELTA)),
                 MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2));
    WaitIdle();
}

void HeadlessDriver::TiltWheel(int controlId, int notches)
{
    HWND control = GetDlgItem(DialogWindow(), controlId);
    if (control == nullptr)
        return;
    RECT rect{};
    GetWindowRect(control, &rect);
    PostMessageW(control, WM_MOUSEHWHEEL, MAKEWPARAM(0, static_cast<WORD>(notches * WHEEL_DELTA)),
                 MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2));
    WaitIdle();
}

// ---- what the user sees -------------------------------------------------------------

std::vector<int> HeadlessDriver::DefaultLookButtons()
{
    std::vector<int> ids;
    HWND dialog = DialogWindow();
    if (dialog == nullptr)
        return ids;
    // Children are walked in z-order. Only push buttons with the default style count.
    for (HWND control = GetWindow(dialog, GW_CHILD); control != nullptr; control = GetWindow(control, GW_HWNDNEXT)) {
        WCHAR name[16] = {};
        GetClassNameW(control, name, 16);
        const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(control, GWL_STYLE));
        if (AfxStringToUtf8(name) == "Button" && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            ids.push_back(GetDlgCtrlID(control));
    }
    return ids;
}

bool HeadlessDriver::ControlExists(int controlId) { return GetDlgItem(DialogWindow(), controlId) != nullptr; }

std::string HeadlessDriver::Text(int controlId)
{
    HWND control = GetDlgItem(DialogWindow(), controlId);
    return control != nullptr ? TextOf(control) : std::string();
}

bool HeadlessDriver::IsEnabled(int controlId) { return IsWindowEnabled(GetDlgItem(DialogWindow(), controlId)) != FALSE; }

bool HeadlessDriver::IsVisible(int controlId) { return IsWindowVisible(GetDlgItem(DialogWindow(), controlId)) != FALSE; }

bool HeadlessDriver::IsChecked(int controlId)
{
    return SendDlgItemMessageW(DialogWindow(), controlId, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

ui_scenario::Rect HeadlessDriver::WindowRect(int controlId, ui_scenario::Coordinates coordinates)
{
    HWND dialog = DialogWindow();
    RECT rect{};
    // GetWindowRect gives screen coordinates. Mapping the RECT as two points turns them into
    // dialog-client coordinates when asked.
    GetWindowRect(GetDlgItem(dialog, controlId), &rect);
    if (coordinates == ui_scenario::Coordinates::DialogClient)
        MapWindowPoints(nullptr, dialog, reinterpret_cast<LPPOINT>(&rect), 2);
    return ui_scenario::Rect{rect.left, rect.top, rect.right, rect.bottom};
}

std::vector<ui_scenario::ComboItem> HeadlessDriver::ComboItems(int controlId)
{
    HWND combo = GetDlgItem(DialogWindow(), controlId);
    std::vector<ui_scenario::ComboItem> items;
    int count = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        int length = static_cast<int>(SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
        std::u16string text(static_cast<std::size_t>(std::max(length, 0)) + 1, u'\0');
        // The buffer has room for the reported length plus a terminator. A negative length is
        // treated as zero.
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&text[0]));
        items.push_back({AfxStringToUtf8(text.c_str()),
                         static_cast<std::intptr_t>(SendMessageW(combo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0))});
    }
    return items;
}

int HeadlessDriver::ComboSelection(int controlId)
{
    return static_cast<int>(SendDlgItemMessageW(DialogWindow(), controlId, CB_GETCURSEL, 0, 0));
}

// The interior ticks as the slider reports them; the end ticks one spacing beyond, as a
// driver in another process has to take them.
ui_scenario::SliderState HeadlessDriver::Slider(int controlId)
{
    HWND slider = GetDlgItem(DialogWindow(), controlId);
    ui_scenario::SliderState state;
    state.position = static_cast<int>(SendMessageW(slider, TBM_GETPOS, 0, 0));
    state.rangeMin = static_cast<int>(SendMessageW(slider, TBM_GETRANGEMIN, 0, 0));
    state.rangeMax = static_cast<int>(SendMessageW(slider, TBM_GETRANGEMAX, 0, 0));
    // TBM_GETNUMTICS counts the two end ticks, which TBM_GETTICPOS does not give unless the
    // program set ticks there too; missing ones lie one spacing beyond the others.
    int ticks = static_cast<int>(SendMessageW(slider, TBM_GETNUMTICS, 0, 0));
    std::vector<std::pair<int, int>> set;  // value and client x of each tick the program set
    // The loop leaves out the two end ticks that TBM_GETNUMTICS counts.
    for (int i = 0; i + 2 < ticks; ++i)
        set.push_back({static_cast<int>(SendMessageW(slider, TBM_GETTIC, static_cast<WPARAM>(i), 0)),
                       static_cast<int>(SendMessageW(slider, TBM_GETTICPOS, static_cast<WPARAM>(i), 0))});
    // Sorting by value, then removing duplicate pairs, lets the first and last entries give the
    // spacing.
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    // Fewer than two distinct values give no spacing, so only the ticks the program set are
    // reported.
    if (set.size() < 2 || set.front().first == set.back().first) {
        for (const auto& tick : set)
            state.tickPositions.push_back(tick.second);
        return state;
    }
    const double perValue = static_cast<double>(set.back().second - set.front().second) /
                            (set.back().first - set.front().first);
    auto at = [&](int value) {
        return static_cast<int>(std::lround(set.front().second + (value - set.front().first) * perValue));
    };
    if (set.front().first != state.rangeMin)
        state.tickPositions.push_back(at(state.rangeMin));
    for (const auto& tick : set)
        state.tickPositions.push_back(tick.second);
    if (set.back().first != state.rangeMax)
        state.tickPositions.push_back(at(state.rangeMax));
    return state;
}

// ---- message boxes ------------------------------------------------------------------

HWND HeadlessDriver::FindMessageBox()
{
    // Returns the first visible message box in enumeration order.
    for (HWND window : TopLevelWindows())
        if (IsWindowVisible(window) && ui_headless_test::MessageBoxType(window, nullptr))
            return window;
    return nullptr;
}

bool HeadlessDriver::MessageBoxShown(ui_scenario::MessageBoxInfo* info)
{
    HWND box = FindMessageBox();
    if (box == nullptr)
        return false;
    if (info != nullptr) {
        UINT type = 0;
        ui_headless_test::MessageBoxType(box, &type);
        info->caption = TextOf(box);
        info->text = TextOf(GetDlgItem(box, kMessageTextId));
        // 0xF0 and 0x0F are the Win32 icon and button masks of a message box type.
        info->icon = type & 0xF0;
        info->buttons = type & 0x0F;
    }
    return true;
}

bool HeadlessDriver::WaitForMessageBox(ui_scenario::MessageBoxInfo* info, int timeoutMs)
{
    if (!WaitUntil([this] { return FindMessageBox() != nullptr; }, timeoutMs))
        return false;
    return MessageBoxShown(info);
}

void HeadlessDriver::AnswerMessageBox(int buttonId)
{
    HWND box = FindMessageBox();
    // Answering without a box, or with a button the box lacks, fails the scenario.
    HWND button = box != nullptr ? GetDlgItem(box, buttonId) : nullptr;
    if (button == nullptr) {
        Fail(__FILE__, __LINE__, "no message box with button " + std::to_string(buttonId));
        return;
    }
    PostMessageW(button, BM_CLICK, 0, 0);
    WaitIdle();
}

// ---- time ---------------------------------------------------------------------------

void HeadlessDriver::LetTimePass(int milliseconds)
{
    // A negative time is clamped to zero. Advancing stops early if the program ends, and a program
    // that does not become idle fails the scenario.
    if (!platform_user32::AdvanceTime(static_cast<std::uint32_t>(std::max(milliseconds, 0)),
                                      [this] { return ended_.load(); }))
        Fail(__FILE__, __LINE__, "the program did not become idle");
}

bool HeadlessDriver::WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    constexpr int kStepMs = 10;
    // The condition is checked before each step. With a timeout of 25 it is checked at 0, 10, 20
    // and 30 ms; with 0 it is checked once, and no time passes.
    for (int waited = 0;; waited += kStepMs) {
        if (condition())
            return true;
        if (waited >= timeoutMs)
            return false;
        LetTimePass(kStepMs);
    }
}

// ---- simulated devices --------------------------------------------------------------

void HeadlessDriver::PlugDevice(int number, const ui_scenario::SimDevice& device)
{
    ui_scenario::PlugSimDevice(number, device);
}

void HeadlessDriver::UnplugDevice(int number) { nxsim::Simulator::Instance().Remove(number); }

void HeadlessDriver::SetVerdict(int number, long verdict)
{
    nxsim::Simulator::Instance().SetVerdict(number, static_cast<LONG>(verdict));
}

void HeadlessDriver::SetClientActive(int number, bool active)
{
    nxsim::Simulator::Instance().SetClientActive(number, active ? 1 : 0);
}

void HeadlessDriver::SetDeviceRate(int number, std::uint32_t rate)
{
    nxsim::Simulator::Instance().SetRunningRate(number, rate);
}

std::vector<std::uint8_t> HeadlessDriver::DeviceSettings(int number)
{
    // Returns the device's stored settings as raw bytes, padding included.
    NxSettingsRecord record = nxsim::Simulator::Instance().Settings(number);
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    return std::vector<std::uint8_t>(bytes, bytes + sizeof record);
}

std::vector<ui_scenario::RequestLogEntry> HeadlessDriver::RequestLog()
{
    std::vector<ui_scenario::RequestLogEntry> log;
    for (const nxsim::LogEntry& entry : nxsim::Simulator::Instance().Log()) {
        ui_scenario::RequestLogEntry line;
        line.device = entry.device;
        // Any kind that is neither Open nor Close is reported as a request.
        line.kind = entry.kind == nxsim::LogEntry::Open    ? ui_scenario::RequestLogEntry::Open
                    : entry.kind == nxsim::LogEntry::Close ? ui_scenario::RequestLogEntry::Close
                                                           : ui_scenario::RequestLogEntry::Request;
        line.code = entry.code;
        line.in.assign(entry.in.begin(), entry.in.end());
        line.out.assign(entry.out.begin(), entry.out.end());
        line.ok = entry.ok;
        log.push_back(line);
    }
    return log;
}

void HeadlessDriver::ClearRequestLog() { nxsim::Simulator::Instance().ClearLog(); }

// ---- the package, the README, the language, the shell -------------------------------

void HeadlessDriver::SetPackageValue(const std::string& name, const std::string& value)
{
    HKEY key = nullptr;
    // The key is created if it is missing.
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, kPackageKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        Fail(__FILE__, __LINE__, "cannot create the package key");
        return;
    }
    const CString wide = AfxUtf8ToString(value.c_str());
    const CString wideName = AfxUtf8ToString(name.c_str());
    // An empty name sets the key's default value. The size counts the terminating character.
    if (RegSetValueExW(key, name.empty() ? nullptr : wideName.GetString(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(wide.GetString()),
                       static_cast<DWORD>((wide.GetLength() + 1) * sizeof(WCHAR))) != ERROR_SUCCESS)
        Fail(__FILE__, __LINE__, "cannot set the package value " + name);
    RegCloseKey(key);
}

// The result is not checked, since the key may be absent.
void HeadlessDriver::DeletePackageKey() { RegDeleteKeyA(HKEY_CLASSES_ROOT, kPackageKey); }

std::string HeadlessDriver::PackageFolder() { return scratch_ + "/Pkg"; }

namespace {
std::filesystem::path Below(const std::string& folder, std::string relativePath)
{
    // Backslashes become slashes, so Windows-style relative paths land inside the scratch folder.
    std::replace(relativePath.begin(), relativePath.end(), '\\', '/');
    return std::filesystem::path(folder) / relativePath;
}
}  // namespace

void HeadlessDriver::CreatePackageFile(const std::string& relativePath)
{
    const std::filesystem::path path = Below(PackageFolder(), relativePath);
    std::error_code error;
    // Errors while creating the parent folders are ignored here; a failed write is caught below.
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream file(path);
    file << "<!DOCTYPE html><title>README</title>\n";
    if (!file)
        Fail(__FILE__, __LINE__, "cannot write " + path.string());
}

void HeadlessDriver::CreatePackageFolder(const std::string& relativePath)
{
    std::error_code error;
    // create_directories also returns false when the folder already exists, so that case fails the
    // scenario too.
    if (!std::filesystem::create_directories(Below(PackageFolder(), relativePath), error))
        Fail(__FILE__, __LINE__, "cannot make the folder " + relativePath);
}

void HeadlessDriver::DeletePackageFile(const std::string& relativePath)
{
    std::error_code error;
    // remove returns false when nothing is there to delete.
    if (!std::filesystem::remove(Below(PackageFolder(), relativePath), error))
        Fail(__FILE__, __LINE__, "cannot delete " + relativePath);
}

// Applies from the next StartProgram, which sets LANG from it.
void HeadlessDriver::SetUserLanguage(const std::string& locale) { locale_ = locale; }

std::vector<std::string> HeadlessDriver::OpenedDocuments()
{
    std::vector<std::string> documents;
    // Only records with the "open" verb count as opened documents.
    for (const platform_test::ShellExecuteRecord& record : platform_test::ShellExecutes())
        if (record.verb == "open")
            documents.push_back(record.file);
    return documents;
}

bool HeadlessDriver::HasSystemMenu()
{
    return (GetWindowLongPtrW(DialogWindow(), GWL_STYLE) & WS_SYSMENU) != 0;
}

bool HeadlessDriver::HasIcons(bool* has)
{
    // The call always returns true. *has is true only when both the big and the small icon are
    // set.
    HWND dialog = DialogWindow();
    *has = SendMessageW(dialog, WM_GETICON, ICON_BIG, 0) != 0 && SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0) != 0;
    return true;
}

// The headless backend draws nothing and has no fonts: the widths are measured under Wine
// (and against the templates by the content checks).
bool HeadlessDriver::MeasureTextFit(int, bool*, std::string*) { return false; }
