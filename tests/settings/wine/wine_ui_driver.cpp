/*
 * Drives a Windows program under Wine the way a user would, for UI scenarios. Between scenarios it
 * resets the program's package registry key and package folder. Before each start it writes a
 * simulated device configuration (to a file, or through a pipe for a held start) and points the
 * program at it and at a fresh request log through environment variables. When a language is
 * chosen, the program is launched through Wine's loader under that locale. Actions post window
 * messages to the program's dialog, message boxes or controls and then wait for the program to
 * handle them. Reads go back through the same windows, the request log and the simulator store.
 * Text fit is measured by a second copy of this executable. A scenario calls BeginScenario first,
 * then plugs devices, then StartProgram (or StartProgramHeld and ReleaseStart); failures are
 * collected rather than thrown.
 */
#include "wine_ui_driver.h"

#include "resource.h"
#include "sim_devices.h"

#include <commctrl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ui_scenario {

using wineauto::PollUntil;
using wineauto::Send;
using wineauto::TextOf;
using wineauto::Utf8;
using wineauto::Wide;

namespace {

// Bound for a program to start or appear, for the measuring copy to finish, for a held program to
// connect to its pipe and take its configuration, and for a second copy to end.
constexpr DWORD kStartTimeoutMs = 30000;
// Bound for the program to handle one posted action, and for an answered message box to go away.
constexpr DWORD kSyncTimeoutMs = 10000;
// How long a message box gets to paint its icon before it is judged unreadable.
constexpr DWORD kIconPaintTimeoutMs = 3000;

// Leaves a non-empty argument without space, tab or quote as it is; otherwise wraps it in quotes
// and puts a backslash before each inner quote. Example: a"b c becomes "a\"b c", and an empty
// argument becomes "" so it still takes a place on the command line.
std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    for (wchar_t c : argument) {
        if (c == L'"')
            quoted += L'\\';
        quoted += c;
    }
    return quoted + L"\"";
}

// Returns the part before the last slash or backslash, for example C:\x\p.exe gives C:\x; a bare
// file name gives an empty string, which the launch paths turn into a null working folder, so the
// child keeps this process's.
std::wstring FolderOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Binary mode keeps the bytes as given, with no line-end translation. The result is true only if
// every byte was written and the close succeeded; empty text leaves an empty file, which is how
// PrepareStart makes a fresh request log.
bool WriteWholeFile(const std::wstring& path, const std::string& text)
{
    FILE* file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// that read logs see no lines rather than an error.
std::string ReadWholeFile(const std::wstring& path)
{
    std::string text;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr)
        return text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, got);
    std::fclose(file);
    return text;
}

// Removes a folder with everything in it (nothing when it does not exist).
void RemoveTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // The search also returns the folder itself and its parent; recursing into them would
            // climb out of the tree.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    // Runs after the contents are gone, since only an empty folder can be removed; a missing
    // folder or any failure here is ignored.
    RemoveDirectoryW(folder.c_str());
}

// Makes every folder on the way to `path` (not `path` itself).
void MakeFoldersTo(const std::wstring& path)
{
    // The search starts at index 3 to step over a drive root such as D:\. Each prefix ending
    // before a backslash is made, so D:\Pkg\a\b\f.htm makes D:\Pkg, D:\Pkg\a and D:\Pkg\a\b.
    // Folders that already exist make CreateDirectoryW fail, which is ignored; only backslashes
    // split the path.
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
}

// The registry key under HKEY_CLASSES_ROOT that SetPackageValue writes and DeletePackageKey
// removes at the start of every scenario.
const wchar_t kPackageKey[] = L"CLSID\\{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}\\NXKY0650";

// #32770 is the window class of standard dialogs; both the program's own dialog and its message
// boxes have it, and they are told apart by whether the window has an owner.
bool IsDialogClass(HWND window)
{
    return wineauto::ClassOf(window) == L"#32770";
}

// A lone dash stands for no bytes. Otherwise the text is read two characters at a time as hex, for
// example 0aff gives 0x0A then 0xFF; odd length, or a pair strtoul does not consume completely,
// fails. The output is cleared first, so a failure leaves only the bytes read before it.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* bytes)
{
    bytes->clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        const unsigned long value = std::strtoul(pair, &end, 16);
        if (end != pair + 2)
            return false;
        bytes->push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// "<seq> <device> <code|open|close> <input|-> <output|-> <ok|fail>"
bool ParseLogLine(const std::string& line, RequestLogEntry* entry)
{
    std::istringstream fields(line);
    // "<seq> <device> <pid> <code|open|close> <in> <out> <ok|fail>": every process of the
    // shared simulator store writes to the one log.
    std::string sequence, device, pid, what, in, out, result;
    // Fewer than seven whitespace-separated fields fails the line; anything after the seventh is
    // ignored. The process id is read only to keep the later fields in place.
    if (!(fields >> sequence >> device >> pid >> what >> in >> out >> result))
        return false;
    entry->device = std::atoi(device.c_str());
    if (what == "open") {
        entry->kind = RequestLogEntry::Open;
    } else if (what == "close") {
        entry->kind = RequestLogEntry::Close;
    } else {
        entry->kind = RequestLogEntry::Request;
        // Any word other than open or close is taken as a hex request code; a word strtoul cannot
        // read gives code 0.
        entry->code = static_cast<std::uint32_t>(std::strtoul(what.c_str(), nullptr, 16));
    }
    // Any result word other than ok counts as a failed request.
    entry->ok = result == "ok";
    // The entry is filled in even when a hex field cannot be read; only the return value tells the
    // caller to reject it.
    return ParseHex(in, &entry->in) && ParseHex(out, &entry->out);
}

}  // namespace

// The runner's LANG is kept so PrepareStart can restore it for starts in no particular language.
// An unset variable leaves runnerLang empty, and a value of 256 characters or more returns the
// needed size, which is not below 256, so it is not taken.
WineUiDriver::WineUiDriver(const std::wstring& programPath, const std::wstring& work)
    : program(programPath), workDir(work)
{
    wchar_t lang[256] = L"";
    if (GetEnvironmentVariableW(L"LANG", lang, 256) < 256)
        runnerLang = lang;
}

// Ends the program, closing a held configuration pipe with it, and leaves the shared simulator
// store.
WineUiDriver::~WineUiDriver()
{
    EndChild(&first);
    DetachStore();
}

// Doubles the scenario's timeout and adds a second of slack for the messages to travel between
// processes; a negative timeout counts as 0. Example: 500 gives 2000 ms and -1 gives 1000 ms.
DWORD WineUiDriver::Bound(int timeoutMs)
{
    return static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs) * 2 + 1000;
}

void WineUiDriver::BeginScenario(const std::string& name)
{
    // The previous program is ended before its store is left and before the package folder is
    // removed, so neither is still in use when it is reset.
    EndChild(&first);
    DetachStore();
    foreignWindows.clear();
    devices.clear();
    failures.clear();
    scenario = name;
    logPath.clear();
    logLinesCleared = 0;
    openLogPath.clear();
    locale.clear();
    // No package key, an empty package folder.
    DeletePackageKey();
    // The package folder is removed with its contents and made again empty; if it cannot be made,
    // a failure is recorded and the scenario carries on.
    RemoveTree(Wide(PackageFolder()));
    if (!CreateDirectoryW(Wide(PackageFolder()).c_str(), nullptr))
        Fail(__FILE__, __LINE__, "cannot make " + PackageFolder() + " (error " + std::to_string(GetLastError()) + ")");
}

// ---- the package, the README, the language, the shell -------------------------------

void WineUiDriver::SetPackageValue(const std::string& name, const std::string& value)
{
    HKEY key = nullptr;
    // Creates the key when it is missing and opens it when it is there.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kPackageKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        Fail(__FILE__, __LINE__, "cannot create the package key");
        return;
    }
    const std::wstring wide = Wide(value);
    const std::wstring wideName = Wide(name);
    // An empty name sets the key's default value. The size counts the terminating null in bytes:
    // abc is stored as (3 + 1) * 2 = 8 bytes.
    if (RegSetValueExW(key, name.empty() ? nullptr : wideName.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(wide.c_str()),
                       static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        Fail(__FILE__, __LINE__, "cannot set the package value " + name);
    RegCloseKey(key);
}

void WineUiDriver::DeletePackageKey()
{
    // The result is ignored, so a key that is already gone is not a failure.
    RegDeleteKeyW(HKEY_CLASSES_ROOT, kPackageKey);
}

// Drive D: of the scenarios' prefix is a scratch folder of the test run (run-scenarios.sh).
std::string WineUiDriver::PackageFolder() { return "D:\\Pkg"; }

// Makes the folders on the way (split only at backslashes) and writes a small HTML page, so the
// program finds a real file at that path.
void WineUiDriver::CreatePackageFile(const std::string& relativePath)
{
    const std::wstring path = Wide(PackageFolder() + "\\" + relativePath);
    MakeFoldersTo(path);
    if (!WriteWholeFile(path, "<!DOCTYPE html><title>README</title>\n"))
        Fail(__FILE__, __LINE__, "cannot write " + Utf8(path));
}

void WineUiDriver::CreatePackageFolder(const std::string& relativePath)
{
    const std::wstring path = Wide(PackageFolder() + "\\" + relativePath);
    MakeFoldersTo(path);
    // CreateDirectoryW also fails on a folder that already exists, which is recorded as a failure
    // too.
    if (!CreateDirectoryW(path.c_str(), nullptr))
        Fail(__FILE__, __LINE__, "cannot make the folder " + Utf8(path));
}

void WineUiDriver::DeletePackageFile(const std::string& relativePath)
{
    const std::wstring path = Wide(PackageFolder() + "\\" + relativePath);
    if (!DeleteFileW(path.c_str()))
        Fail(__FILE__, __LINE__, "cannot delete " + Utf8(path));
}

// Takes effect only at the next start (environment and launch route) and the next text
// measurement; a running program keeps its language.
void WineUiDriver::SetUserLanguage(const std::string& localeName) { locale = localeName; }

// Returns the lines the program wrote to the open log of the current start, one per document.
// Before any start there is no log path and the list is empty.
std::vector<std::string> WineUiDriver::OpenedDocuments()
{
    std::vector<std::string> documents;
    if (openLogPath.empty())
        return documents;
    std::istringstream log(ReadWholeFile(openLogPath));
    std::string line;
    while (std::getline(log, line)) {
        // A last line without its line end is left out, since the program may still be writing it;
        // a file that ends in a line end stops the loop with no partial line.
        if (log.eof())
            break;  // not written to its end yet
        documents.push_back(line);
    }
    return documents;
}

bool WineUiDriver::HasSystemMenu()
{
    // With no dialog, GetWindowLongW gets a null window and gives 0, so the answer is false.
    return (GetWindowLongW(DialogWindow(), GWL_STYLE) & WS_SYSMENU) != 0;
}

// Seen under Wine 8: a dialog without a system menu answers WM_GETICON with nothing, even
// right after a WM_SETICON from this process; the icons cannot be seen from outside.
bool WineUiDriver::HasIcons(bool*) { return false; }

// The dialog's font is the program's, resolved in the program's locale: a copy of this
// program started with the same environment measures, in its own process.
bool WineUiDriver::MeasureTextFit(int controlId, bool* fits, std::string* detail)
{
    // Measurements are kept per dialog window: the first question about a dialog starts one
    // measuring copy, and later questions read its cached report until another dialog appears or
    // PrepareStart clears the cache.
    HWND dialog = DialogWindow();
    if (dialog == nullptr)
        return false;
    if (measuredDialog != dialog) {
        measured.clear();
        // The dialog is marked as measured before the copy runs, so a failed measurement is not
        // retried for this dialog; later calls return false.
        measuredDialog = dialog;
        wchar_t self[MAX_PATH];
        // The measuring copy is this test executable, started with --measure, the dialog's handle
        // as a decimal number and the report path.
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        // The report is named after the start count and deleted first, so a copy that writes
        // nothing cannot leave an older report to be read.
        const std::wstring out = workDir + L"\\measure" + std::to_wstring(starts) + L".txt";
        DeleteFileW(out.c_str());
        Child measurer;
        const std::wstring commandLine = QuoteArgument(self) + L" --measure " +
                                         std::to_wstring(reinterpret_cast<ULONG_PTR>(dialog)) + L" " + QuoteArgument(out);
        bool started = false;
        // With a language set, the copy goes through the same locale launch as the program, so it
        // resolves the program's font the same way.
        if (!locale.empty()) {
            started = LaunchInLocale(self, commandLine, &measurer);
        } else {
            std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
            line.push_back(L'\0');
            STARTUPINFOW startup = {};
            startup.cb = sizeof(startup);
            started = CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                     &measurer.process) != FALSE;
            measurer.running = started;
        }
        if (!started) {
            Fail(__FILE__, __LINE__, "cannot start the measuring copy");
            return false;
        }
        // The exit code starts at 1, so a copy that does not end within the bound, or whose code
        // cannot be read, counts as failed.
        DWORD exitCode = 1;
        if (WaitForSingleObject(measurer.process.hProcess, kStartTimeoutMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(measurer.process.hProcess, &exitCode);
        // Ends the copy if it is still running and closes its handles; the copy's child record is
        // never marked as first, so no held pipe is touched.
        EndChild(&measurer);
        if (exitCode != 0) {
            Fail(__FILE__, __LINE__, "the measuring copy failed");
            return false;
        }
        // Each report line is <id> <0|1> and the rest, which is kept with its leading space as the
        // detail. Example: 1001 0 needs 120x8 of 100x8 (...) stores control 1001 as not fitting
        // with that detail.
        std::istringstream lines(ReadWholeFile(out));
        std::string entry;
        while (std::getline(lines, entry)) {
            std::istringstream fields(entry);
            int id = 0, ok = 0;
            if (fields >> id >> ok) {
                std::string rest;
                std::getline(fields, rest);
                measured[id] = {ok != 0, rest};
            }
        }
    }
    auto found = measured.find(controlId);
    // A control the copy skipped (hidden, empty text, or not a direct child) has no entry, and the
    // answer is false.
    if (found == measured.end())
        return false;
    *fits = found->second.first;
    *detail = found->second.second;
    return true;
}

// ---- measuring, in the copy MeasureTextFit starts ------------------------------------

namespace {

// Room a control's frame takes from its text: a push button's edges and focus frame, a
// check box's box and gap, a group box's caption indent on both sides.
int FrameRoom(HWND control, const std::wstring& className, DWORD style)
{
    // Only Button-class controls lose width to a frame; every other class gets its full client
    // width for text.
    if (className != L"Button")
        return 0;
    switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE:
    case BS_RADIOBUTTON:
    // Check boxes and radio buttons lose the system check-mark width plus 4 pixels of gap; group
    // boxes lose 16 and any other button type loses 8.
    case BS_AUTORADIOBUTTON: return GetSystemMetrics(SM_CXMENUCHECK) + 4;
    case BS_GROUPBOX: return 16;
    default: return 8;
    }
}

// The widths of the program's dialog templates, in dialog units.
struct TemplateWidth {
    int id;
    int cx;
};
// Including dialogs.inc with these definitions turns each dialog entry into a {id, cx} pair and
// each control entry into nothing, so the table holds only the dialogs' template widths.
#define NX_DIALOG(id, x, y, cx, cy, style, exStyle, caption, pointSize, face) TemplateWidth{id, cx},
#define NX_CONTROL(...)
#define NX_CONTROL_HIDDEN(...)
#define NX_DIALOG_END
const TemplateWidth kTemplateWidths[] = {
#include "dialogs.inc"
};
#undef NX_DIALOG
#undef NX_CONTROL
#undef NX_CONTROL_HIDDEN
#undef NX_DIALOG_END

// The horizontal dialog base unit of a font, as the dialog manager computes it.
int BaseUnitX(HDC dc)
{
    SIZE size = {};
    // The average width of the 52 letters, halved and rounded: (cx / 26 + 1) / 2 is cx / 52 to the
    // nearest integer. Example: 312 pixels gives 312 / 26 = 12 and (12 + 1) / 2 = 6; 338 gives 13
    // and then 7.
    GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &size);
    return (size.cx / 26 + 1) / 2;
}

}  // namespace

// Runs in the measuring copy. For each visible child with text it works out the rectangle the text
// needs in the control's font and writes one report line per control. Exit code 0 means the report
// was written, and the parent waits on it.
int MeasureDialogTexts(HWND dialog, const std::wstring& out)
{
    std::string report;
    HDC dc = GetDC(nullptr);
    // The measuring font must be the dialog's: its base unit gives the dialog's width.
    const int templateId = GetDlgItem(dialog, IDC_SLD_LATENCY) != nullptr ? IDD_DRVPROP_DIALOG : IDD_NODEV_DIALOG;
    int templateWidth = 0;
    for (const TemplateWidth& entry : kTemplateWidths)
        if (entry.id == templateId)
            templateWidth = entry.cx;
    // 8 points at the screen's vertical DPI as a negative character height: at 96 DPI MulDiv(8,
    // 96, 72) is 11, so the height is -11.
    HFONT dialogFont = CreateFontW(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                                   FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                   DEFAULT_PITCH, L"MS Shell Dlg 2");
    HGDIOBJ original = SelectObject(dc, dialogFont);
    const int baseX = BaseUnitX(dc);
    SelectObject(dc, original);
    DeleteObject(dialogFont);
    RECT dialogClient;
    GetClientRect(dialog, &dialogClient);
    // Dialog units across are converted at base unit / 4 pixels each. Example: a template 200
    // units wide with a base unit of 6 should be 300 pixels wide.
    const int expectedWidth = MulDiv(templateWidth, baseX, 4);
    // If the real client width is more than a pixel off, the dialog was laid out in another font
    // than the one measured here, and every control is reported as not fitting with a note saying
    // so. A template id missing from the table gives an expected width of 0, with the same
    // outcome.
    const bool sameFont = std::abs(expectedWidth - dialogClient.right) <= 1;
    for (HWND control = GetWindow(dialog, GW_CHILD); control != nullptr; control = GetWindow(control, GW_HWNDNEXT)) {
        const std::wstring text = TextOf(control);
        const int id = GetDlgCtrlID(control);
        if (text.empty() || !IsWindowVisible(control))
            continue;
        const std::wstring className = wineauto::ClassOf(control);
        const DWORD style = static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE));
        LRESULT fontHandle = 0;
        Send(control, WM_GETFONT, 0, 0, &fontHandle);
        // The program's font object is not this process's: the same font is made again
        // from its description, or, where that cannot be read, from the dialog font.
        LOGFONTW description = {};
        HFONT font = nullptr;
        std::string fontSource = "control font";
        if (fontHandle != 0 && GetObjectW(reinterpret_cast<HFONT>(fontHandle), sizeof description, &description) != 0) {
            font = CreateFontIndirectW(&description);
        } else {
            fontSource = "MS Shell Dlg 2";
            font = CreateFontW(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                               DEFAULT_PITCH, L"MS Shell Dlg 2");
        }
        HGDIOBJ previous = SelectObject(dc, font);
        RECT client;
        GetClientRect(control, &client);
        const int room = FrameRoom(control, className, style);
        // The text gets the client width minus the room the control's frame takes from it.
        const int width = client.right - room;
        RECT needed = {0, 0, width, 0};
        // Only left, centred and right-aligned statics wrap their words; other statics and every
        // other control class are measured on one line.
        const bool wraps = className == L"Static" && (style & SS_TYPEMASK) <= SS_RIGHT;
        UINT format = DT_CALCRECT | DT_EXPANDTABS | (wraps ? DT_WORDBREAK : DT_SINGLELINE);
        if (className == L"Static" && (style & SS_NOPREFIX))
            format |= DT_NOPREFIX;
        // With DT_CALCRECT nothing is drawn: the right and bottom of the rectangle are moved to
        // what the text needs, starting from the available width.
        DrawTextW(dc, text.c_str(), -1, &needed, format);
        // The text fits only when both the width and the height it needs are within the control's
        // client area, and only when the dialog font matched.
        const bool fits = sameFont && needed.right <= width && needed.bottom <= client.bottom;
        char line[512];
        // The id, then 1 or 0, then the detail: this is the layout MeasureTextFit reads back.
        std::snprintf(line, sizeof line, "%d %d needs %ldx%ld of %dx%ld (%s, %s%s)\n", id, fits ? 1 : 0, needed.right,
                      needed.bottom, width, client.bottom, Utf8(text).c_str(), fontSource.c_str(),
                      sameFont ? "" : ", not the dialog's font: its width does not come out");
        report += line;
        SelectObject(dc, previous);
        DeleteObject(font);
    }
    ReleaseDC(nullptr, dc);
    return WriteWholeFile(out, report) ? 0 : 1;
}

void WineUiDriver::Fail(const char* file, int line, const std::string& message)
{
    const char* base = std::strrchr(file, '/');
    char where[256];
    std::snprintf(where, sizeof(where), "%s:%d: ", base != nullptr ? base + 1 : file, line);
    failures.push_back(where + message);
}

// ---- the program --------------------------------------------------------------------

std::string WineUiDriver::DeviceConfigText() const
{
    // Writes one [device N] section per device in the map, with its rate, rate list, latency
    // level, verdict and client flag.
    std::ostringstream text;
    for (const auto& [number, device] : devices) {
        text << "[device " << number << "]\n";
        text << "sample_rate = " << device.sampleRate << "\n";
        text << "rates =";
        for (std::uint32_t rate : device.rates)
            text << " " << rate;
        text << "\nlatency_level = " << device.latencyLevel << "\n";
        text << "verdict = " << device.verdict << "\n";
        text << "client_active = " << (device.clientActive ? 1 : 0) << "\n";
        if (!device.fail.empty()) {
            text << "fail =";
            for (std::uint32_t code : device.fail) {
                char hex[16];
                // Each failing request code is written as 0x and six upper-case hex digits, for
                // example 0x22 becomes 0x000022; the fail line is left out when the list is empty.
                std::snprintf(hex, sizeof(hex), " 0x%06X", static_cast<unsigned>(code));
                text << hex;
            }
            text << "\n";
        }
    }
    return text.str();
}

bool WineUiDriver::Launch(const std::vector<std::string>& arguments, Child* child)
{
    // The program path and each argument are quoted as needed and joined with spaces.
    std::wstring commandLine = QuoteArgument(program);
    for (const std::string& argument : arguments)
        commandLine += L" " + QuoteArgument(Wide(argument));
    if (!locale.empty())
        return LaunchInLocale(program, commandLine, child);
    // CreateProcessW may write into its command-line buffer, so it gets a null-terminated copy
    // rather than the string's own storage.
    std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    const std::wstring folder = FolderOf(program);
    // The program starts in its own folder, with this process's environment, which PrepareStart
    // has just set up.
    if (!CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &child->process)) {
        Fail(__FILE__, __LINE__, "cannot start " + Utf8(program) + " (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    // The child counts as running only after a successful start, so EndChild leaves a failed start
    // alone.
    child->running = true;
    return true;
}

namespace {

// Process ids of the running programs with this file name.
std::vector<DWORD> ProcessesNamed(const std::wstring& fileName)
{
    // Names are compared without regard to case; if the snapshot cannot be taken, the list is
    // empty.
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return ids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (lstrcmpiW(entry.szExeFile, fileName.c_str()) == 0)
            ids.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return ids;
}

// Returns the part after the last slash or backslash, or the whole path when there is none.
std::wstring FileNameOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Wine gives a program the locale of the Unix process it starts in, and a program started
// by another Windows program the locale of its parent, whatever LANG the parent's
// environment holds. A program in another language is therefore started through the Unix
// env tool with the locale set, running Wine's loader (NX_WINE_LOADER, set by
// run-scenarios.sh) on the program; the program is then found as the new process of its
// name.
bool WineUiDriver::LaunchInLocale(const std::wstring& executable, const std::wstring& commandLine, Child* child)
{
    wchar_t loader[MAX_PATH] = L"";
    // A missing or empty NX_WINE_LOADER is a failure, since there is no other way to start the
    // program under another locale.
    if (GetEnvironmentVariableW(L"NX_WINE_LOADER", loader, MAX_PATH) == 0 || loader[0] == 0) {
        Fail(__FILE__, __LINE__, "NX_WINE_LOADER is not set: cannot start the program in " + locale);
        return false;
    }
    // The language tag becomes a POSIX locale name: de-DE becomes de_DE.UTF-8.
    std::wstring posix = Wide(locale);
    std::replace(posix.begin(), posix.end(), L'-', L'_');
    posix += L".UTF-8";
    std::wstring line = L"/usr/bin/env";
    for (const wchar_t* name : {L"LANG=", L"LC_ALL=", L"LC_MESSAGES="})
        line += L" " + std::wstring(name) + posix;
    line += L" " + QuoteArgument(loader) + L" " + commandLine;
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(L'\0');
    const std::wstring name = FileNameOf(executable);
    // The processes with the program's name are listed before the start, so the new one can be
    // told from copies already running.
    const std::vector<DWORD> before = ProcessesNamed(name);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION launcher = {};
    const std::wstring folder = FolderOf(executable);
    // The Unix env tool is reached through Wine's Z: drive, which maps the Unix root; env then
    // runs the loader on the program's own command line.
    if (!CreateProcessW(L"Z:\\usr\\bin\\env", mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &launcher)) {
        Fail(__FILE__, __LINE__, "cannot start /usr/bin/env (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    // Only the program is followed; the launcher's handles are closed at once.
    CloseHandle(launcher.hThread);
    CloseHandle(launcher.hProcess);
    DWORD started = 0;
    // Polls until a process of that name appears that was not there before; if several appear, the
    // last one found is taken.
    PollUntil([&] {
        for (DWORD id : ProcessesNamed(name))
            if (std::find(before.begin(), before.end(), id) == before.end())
                started = id;
        return started != 0;
    }, kStartTimeoutMs);
    // The rights asked for are exactly what is used later: waiting on the process, terminating it
    // and reading its exit code.
    HANDLE process = started != 0 ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, started)
                                  : nullptr;
    if (process == nullptr) {
        Fail(__FILE__, __LINE__, "the program started in " + locale + " did not appear");
        return false;
    }
    // No thread handle is kept here, so EndChild closes only the process handle.
    child->process = PROCESS_INFORMATION();
    child->process.hProcess = process;
    child->process.dwProcessId = started;
    child->running = true;
    return true;
}

void WineUiDriver::EndChild(Child* child)
{
    // A held configuration pipe belongs to the first program and is closed with it, even when that
    // program is no longer running.
    if (child == &first && heldConfig != INVALID_HANDLE_VALUE) {
        CloseHandle(heldConfig);
        heldConfig = INVALID_HANDLE_VALUE;
    }
    if (!child->running)
        return;
    // A program still running is terminated with exit code 1 and given up to 10 seconds to go; one
    // that has already ended only has its handles closed.
    if (WaitForSingleObject(child->process.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(child->process.hProcess, 1);
        WaitForSingleObject(child->process.hProcess, 10000);
    }
    if (child->process.hThread != nullptr)
        CloseHandle(child->process.hThread);
    CloseHandle(child->process.hProcess);
    child->process = PROCESS_INFORMATION();
    child->running = false;
}

namespace {

// With NX_SCENARIO_KERNEL_SERVICE set (the device build of the program against the
// kernel-mode test driver), the driver serves the devices: it is restarted on this start's
// device configuration and request log, as the sim build reads them from its environment.
bool RestartKernelService(const std::wstring& configPath, const std::wstring& logPath, std::string* error)
{
    // Without NX_SCENARIO_KERNEL_SERVICE, or with a name of 64 characters or more, there is no
    // test driver to restart and the start goes on.
    wchar_t service[64];
    const DWORD length = GetEnvironmentVariableW(L"NX_SCENARIO_KERNEL_SERVICE", service, 64);
    if (length == 0 || length >= 64)
        return true;
    const std::wstring key = std::wstring(L"System\\CurrentControlSet\\Services\\") + service + L"\\Parameters";
    for (const auto& [name, value] : {std::pair<const wchar_t*, const std::wstring*>{L"SimConfig", &configPath},
                                      std::pair<const wchar_t*, const std::wstring*>{L"SimLog", &logPath}}) {
        // The configuration path and the request log path are written as strings, with their
        // terminating nulls, to the service's Parameters key.
        if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value->c_str(),
                            static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
            *error = "cannot write the test driver's Parameters";
            return false;
        }
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE handle = manager != nullptr ? OpenServiceW(manager, service, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS)
                                          : nullptr;
    bool ok = handle != nullptr;
    if (!ok)
        *error = "cannot open the test driver's service";
    // Stopped (as far as it runs), then started again; each within a bound.
    SERVICE_STATUS status = {};
    // A stop is asked for only when the driver is not already stopped, and its state is polled for
    // up to 30 seconds.
    if (ok && QueryServiceStatus(handle, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        ControlService(handle, SERVICE_CONTROL_STOP, &status);
        ok = PollUntil([&] { return QueryServiceStatus(handle, &status) && status.dwCurrentState == SERVICE_STOPPED; }, 30000);
        if (!ok)
            *error = "the test driver did not stop";
    }
    if (ok) {
        // A driver host that is still winding down refuses a start for a moment.
        ok = PollUntil([&] { return StartServiceW(handle, 0, nullptr) != FALSE || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING; },
                       30000) &&
             PollUntil([&] { return QueryServiceStatus(handle, &status) && status.dwCurrentState == SERVICE_RUNNING; }, 30000);
        if (!ok)
            *error = "the test driver did not start again (error " + std::to_string(GetLastError()) + ")";
    }
    if (handle != nullptr)
        CloseServiceHandle(handle);
    if (manager != nullptr)
        CloseServiceHandle(manager);
    return ok;
}

}  // namespace

// Gets the environment ready for one start. It passes the device configuration path (a file or a
// pipe name) and a fresh request log to the program, restarts the kernel test driver when there is
// one, and sets the interface language. The variables are set in this process, and the program
// inherits them.
bool WineUiDriver::PrepareStart(const std::wstring& configPath)
{
    ++starts;
    // Every start has its own log, start<N>.log, made empty at once; with a new file, the lines
    // cleared under the previous one no longer count.
    logPath = workDir + L"\\start" + std::to_wstring(starts) + L".log";
    logLinesCleared = 0;
    if (!WriteWholeFile(logPath, std::string())) {
        Fail(__FILE__, __LINE__, "cannot write " + Utf8(logPath));
        return false;
    }
    SetEnvironmentVariableW(L"NXKD_SIM", configPath.c_str());
    SetEnvironmentVariableW(L"NXKD_SIM_LOG", logPath.c_str());
    std::string serviceError;
    if (!RestartKernelService(configPath, logPath, &serviceError)) {
        Fail(__FILE__, __LINE__, serviceError);
        return false;
    }
    // The open log is deleted rather than emptied, so OpenedDocuments sees only documents this
    // start opened.
    openLogPath = workDir + L"\\start" + std::to_wstring(starts) + L".opened";
    DeleteFileW(openLogPath.c_str());
    SetEnvironmentVariableW(L"NX_OPEN_LOG", openLogPath.c_str());
    // Wine takes the program's interface language from the locale it starts in.
    if (locale.empty()) {
        // With no language chosen, the runner's own LANG comes back (or LANG is removed when it
        // had none), and LC_ALL and LC_MESSAGES are removed so they cannot override it.
        SetEnvironmentVariableW(L"LANG", runnerLang.empty() ? nullptr : runnerLang.c_str());
        SetEnvironmentVariableW(L"LC_ALL", nullptr);
        SetEnvironmentVariableW(L"LC_MESSAGES", nullptr);
    } else {
        std::wstring posix = Wide(locale);
        std::replace(posix.begin(), posix.end(), L'-', L'_');
        posix += L".UTF-8";
        for (const wchar_t* name : {L"LANG", L"LC_ALL", L"LC_MESSAGES"})
            SetEnvironmentVariableW(name, posix.c_str());
    }
    // A new program shows a new dialog, so measurements of the last one are dropped.
    measuredDialog = nullptr;
    measured.clear();
    return true;
}

void WineUiDriver::WaitUntilSettled()
{
    // A visible dialog counts once its start has returned: a message box raised during the
    // start (which shows no dialog) counts as it is.
    const bool settled = PollUntil([&] {
        // A program that ends during its start, for example because another copy runs, counts as
        // settled.
        if (ProgramEnded())
            return true;
        HWND dialog = DialogWindow();
        return dialog != nullptr && (wineauto::Settled(dialog) || MessageBoxWindow() != nullptr);
    }, kStartTimeoutMs);
    if (!settled)
        Fail(__FILE__, __LINE__, "the program neither showed a dialog nor ended");
}

// Starts the shared simulator store on a configuration written from the device map, once per
// attachment: while attached, further calls return at once. Each new store gets a new file,
// devices<N>.sim, and storeConfig is set only when the attachment succeeded.
bool WineUiDriver::AttachStore()
{
    if (!storeConfig.empty())
        return true;
    const std::wstring configPath = workDir + L"\\devices" + std::to_wstring(++stores) + L".sim";
    if (!WriteWholeFile(configPath, DeviceConfigText())) {
        Fail(__FILE__, __LINE__, "cannot write " + Utf8(configPath));
        return false;
    }
    std::string error;
    if (!nxsim::Simulator::Instance().AttachShared(Utf8(configPath), &error)) {
        Fail(__FILE__, __LINE__, "cannot attach to the device store of " + Utf8(configPath) + ": " + error);
        return false;
    }
    storeConfig = configPath;
    for (const auto& [number, device] : devices)
        WriteRecordWords(number, device);
    return true;
}

void WineUiDriver::DetachStore()
{
    if (storeConfig.empty())
        return;
    // Afterwards storeConfig is empty, so device changes go only to the map until a store is
    // attached again.
    nxsim::Simulator::Instance().Reset();  // the last process to leave discards the store
    storeConfig.clear();
}

bool WineUiDriver::StartProgram(const std::vector<std::string>& arguments)
{
    EndChild(&first);
    // Order matters: the store must exist before PrepareStart hands its configuration path to the
    // program, and the environment must be set before the launch. A store still attached from an
    // earlier start is reused.
    if (!AttachStore() || !PrepareStart(storeConfig) || !Launch(arguments, &first))
        return false;
    // The result stays true even when the program neither settles nor ends; that case is recorded
    // as a failure instead.
    WaitUntilSettled();
    return true;
}

// NX_SCENARIO_KERNEL_SERVICE names the test driver that serves the program's devices.
bool WineUiDriver::KernelModeTransport()
{
    // With a null buffer, the call returns the size the value needs, and 0 when the variable is
    // unset.
    return GetEnvironmentVariableW(L"NX_SCENARIO_KERNEL_SERVICE", nullptr, 0) > 0;
}

// The program's simulated kernel driver reads its device configuration at the first device
// open, which start-up makes right after it has created its single-instance mutex. Served
// from a pipe, that read waits until the test writes the configuration: the program is held
// between marking itself as running and looking at the devices.
bool WineUiDriver::StartProgramHeld(const std::vector<std::string>& arguments)
{
    // The pipe's name holds this process's id and the coming start's number (PrepareStart
    // increments it next), so every held start gets its own pipe.
    EndChild(&first);
    const std::wstring pipeName = L"\\\\.\\pipe\\nx-scenario-config-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(starts + 1);
    // Outbound only, overlapped so connecting and writing can be bounded, and a single instance so
    // only one reader can take the configuration. No store is attached: the configuration is what
    // ReleaseStart writes.
    heldConfig = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (heldConfig == INVALID_HANDLE_VALUE) {
        Fail(__FILE__, __LINE__, "cannot create the pipe " + Utf8(pipeName));
        return false;
    }
    OVERLAPPED connect = {};
    connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = false;
    if (PrepareStart(pipeName) && Launch(arguments, &first)) {
        // ERROR_PIPE_CONNECTED means the program connected between the pipe's creation and this
        // call, which is a connection too.
        if (ConnectNamedPipe(heldConfig, &connect) || GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            HANDLE waits[2] = {connect.hEvent, first.process.hProcess};
            // Waits for the connection or for the program to end, whichever comes first; only the
            // connection event counts. On the program's end or a timeout, the pending connect is
            // cancelled.
            connected = WaitForMultipleObjects(2, waits, FALSE, kStartTimeoutMs) == WAIT_OBJECT_0;
            if (!connected)
                CancelIo(heldConfig);
        }
        if (!connected)
            Fail(__FILE__, __LINE__, "the held program never read its device configuration");
    }
    CloseHandle(connect.hEvent);
    // On failure the pipe is closed and forgotten, so ReleaseStart records the missing held start
    // and EndChild has nothing to close.
    if (!connected) {
        CloseHandle(heldConfig);
        heldConfig = INVALID_HANDLE_VALUE;
    }
    return connected;
}

void WineUiDriver::ReleaseStart()
{
    if (heldConfig == INVALID_HANDLE_VALUE) {
        Fail(__FILE__, __LINE__, "ReleaseStart without a held start");
        return;
    }
    // The configuration is taken from the device map as it is now, so devices plugged, unplugged
    // or changed while the program was held are included.
    const std::string text = DeviceConfigText();
    OVERLAPPED write = {};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    if (!WriteFile(heldConfig, text.data(), static_cast<DWORD>(text.size()), nullptr, &write) &&
        GetLastError() == ERROR_IO_PENDING)
        WaitForSingleObject(write.hEvent, kStartTimeoutMs);
    // With no wait here, a write that is still pending reports 0 bytes, which counts as a failure
    // below.
    GetOverlappedResult(heldConfig, &write, &written, FALSE);
    if (written != text.size())
        Fail(__FILE__, __LINE__, "the held program did not take its device configuration");
    CloseHandle(write.hEvent);
    // Closing the pipe ends the program's read once it has taken what was written.
    FlushFileBuffers(heldConfig);
    CloseHandle(heldConfig);
    heldConfig = INVALID_HANDLE_VALUE;
    WaitUntilSettled();
}

bool WineUiDriver::RunSecondCopy(const std::vector<std::string>& arguments)
{
    Child second;
    // A second copy of the program, run beside the first, is expected to end by itself without
    // showing a window.
    if (!Launch(arguments, &second))
        return false;
    bool showedWindow = false;
    const bool ended = PollUntil([&] {
        if (!wineauto::TopLevelWindows(second.process.dwProcessId, true).empty())
            showedWindow = true;
        return WaitForSingleObject(second.process.hProcess, 0) == WAIT_OBJECT_0;
    }, kStartTimeoutMs);
    if (!ended)
        Fail(__FILE__, __LINE__, "the second copy did not end");
    EndChild(&second);
    // True only when the copy ended within the bound and no visible top-level window of it was
    // seen at any poll.
    return ended && !showedWindow;
}

HWND WineUiDriver::DialogWindow()
{
    if (!first.running)
        return nullptr;
    HWND hidden = nullptr;
    // Only unowned dialogs holding the latency slider or the no-device text count as the program's
    // dialog; message boxes are owned and are skipped.
    for (HWND window : wineauto::TopLevelWindows(first.process.dwProcessId, false)) {
        if (!IsDialogClass(window) || GetWindow(window, GW_OWNER) != nullptr)
            continue;
        if (GetDlgItem(window, IDC_SLD_LATENCY) == nullptr && GetDlgItem(window, IDC_STC_NODEV) == nullptr)
            continue;
        if (IsWindowVisible(window))
            return window;
        hidden = window;  // still in its start sequence
    }
    // A visible dialog wins; otherwise the last hidden one found is returned, or null.
    return hidden;
}

Dialog WineUiDriver::CurrentDialog()
{
    HWND dialog = DialogWindow();
    if (dialog == nullptr)
        return Dialog::None;
    // The latency slider is found only in the main dialog, so its absence means the no-device
    // dialog.
    return GetDlgItem(dialog, IDC_SLD_LATENCY) != nullptr ? Dialog::Main : Dialog::NoDevice;
}

bool WineUiDriver::ProgramEnded()
{
    // A program never started, or already ended with EndChild, counts as ended too.
    return !first.running || WaitForSingleObject(first.process.hProcess, 0) == WAIT_OBJECT_0;
}

bool WineUiDriver::WaitProgramEnd(int timeoutMs)
{
    return PollUntil([&] { return ProgramEnded(); }, Bound(timeoutMs));
}

void WineUiDriver::CreateForeignWindow(const std::string& title)
{
    // Each window is kept until the next BeginScenario clears the list.
    foreignWindows.push_back(std::make_unique<wineauto::ForeignWindow>(Wide(title)));
    if (foreignWindows.back()->Window() == nullptr)
        Fail(__FILE__, __LINE__, "cannot create a window titled " + title);
}

std::string WineUiDriver::ForegroundTitle()
{
    HWND foreground = GetForegroundWindow();
    return foreground == nullptr ? std::string() : Utf8(TextOf(foreground));
}

std::string WineUiDriver::DialogTitle()
{
    return Utf8(TextOf(DialogWindow()));
}

int WineUiDriver::FocusedControl()
{
    HWND dialog = DialogWindow();
    if (dialog == nullptr)
        return 0;
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    // The focus is asked of the dialog's own GUI thread, since this process's focus says nothing
    // about the program's.
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) || info.hwndFocus == nullptr)
        return 0;
    // A control's own child (a combo box's edit) stands for the control.
    for (HWND window = info.hwndFocus; window != nullptr; window = GetParent(window)) {
        // Walks up from the focused window until it reaches the dialog's direct child: a combo
        // box's edit gives the combo box's id. Focus outside the dialog gives 0.
        if (GetParent(window) == dialog)
            return GetDlgCtrlID(window);
    }
    return 0;
}

// ---- user actions -------------------------------------------------------------------

HWND WineUiDriver::Control(int controlId, const char* action)
{
    HWND dialog = DialogWindow();
    HWND control = dialog != nullptr ? GetDlgItem(dialog, controlId) : nullptr;
    // A null action makes this a quiet lookup, as ControlExists needs; otherwise a missing control
    // or dialog is recorded as a failure of that action.
    if (control == nullptr && action != nullptr)
        Fail(__FILE__, __LINE__, std::string(action) + ": no control " + std::to_string(controlId) +
                                     (dialog == nullptr ? " (no dialog)" : ""));
    return control;
}

void WineUiDriver::SyncWithProgram(const char* action)
{
    HWND dialog = DialogWindow();
    // An action that closed the program, or one taken with no dialog showing, is not a failure of
    // timing.
    if (dialog != nullptr && !wineauto::Sync(dialog, kSyncTimeoutMs) && !ProgramEnded())
        Fail(__FILE__, __LINE__, std::string(action) + ": the program did not handle it in time");
}

void WineUiDriver::PostToDialog(UINT message, WPARAM wParam, LPARAM lParam, const char* action)
{
    HWND dialog = DialogWindow();
    if (dialog == nullptr) {
        Fail(__FILE__, __LINE__, std::string(action) + ": no dialog");
        return;
    }
    // Posting returns at once; SyncWithProgram then waits, within a bound, for the program to
    // handle it.
    PostMessageW(dialog, message, wParam, lParam);
    SyncWithProgram(action);
}

void WineUiDriver::Click(int controlId)
{
    HWND control = Control(controlId, "Click");
    // The user cannot click what is disabled or hidden.
    if (control == nullptr || !IsWindowEnabled(control) || !IsWindowVisible(control))
        return;
    // BM_CLICK makes the button do what a mouse click would, including its notification to the
    // dialog.
    PostMessageW(control, BM_CLICK, 0, 0);
    HWND dialog = DialogWindow();
    if (dialog == nullptr || wineauto::Sync(dialog, kSyncTimeoutMs) || ProgramEnded())
        return;
    // Seen under Wine: after a click on the README button the marker's interface state no
    // longer follows what is posted to it, although the dialog goes on handling its
    // messages. The click's outcome is then left to the scenario's own bounded waits; a
    // dialog that does not even answer is a failure.
    LRESULT length = 0;
    // A text-length query only checks that the dialog still answers within Send's bound.
    if (!Send(dialog, WM_GETTEXTLENGTH, 0, 0, &length) && !ProgramEnded())
        Fail(__FILE__, __LINE__, "Click: the program did not handle it in time");
}

void WineUiDriver::MoveSlider(int controlId, int position)
{
    HWND slider = Control(controlId, "MoveSlider");
    if (slider == nullptr || !IsWindowEnabled(slider))
        return;
    // The position is set by a blocking send, then the two scroll notifications a finished drag
    // produces are posted to the dialog, with the slider as their source. A disabled slider is
    // left alone, as a user could not move it.
    Send(slider, TBM_SETPOS, TRUE, position);
    HWND dialog = DialogWindow();
    PostMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, position), reinterpret_cast<LPARAM>(slider));
    PostMessageW(dialog, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(slider));
    SyncWithProgram("MoveSlider");
}

void WineUiDriver::PickComboItem(int controlId, int index)
{
    HWND combo = Control(controlId, "PickComboItem");
    if (combo == nullptr || !IsWindowEnabled(combo))
        return;
    HWND dialog = DialogWindow();
    // CB_SETCURSEL alone does not notify the dialog, so the CBN_SELCHANGE a user's pick sends is
    // posted by hand between opening and closing the list.
    PostMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
    PostMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(controlId, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    PostMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
    SyncWithProgram("PickComboItem");
}

void WineUiDriver::OpenComboList(int controlId)
{
    HWND combo = Control(controlId, "OpenComboList");
    if (combo == nullptr || !IsWindowEnabled(combo))
        return;
    PostMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
    SyncWithProgram("OpenComboList");
}

void WineUiDriver::CloseComboList(int controlId)
{
    HWND combo = Control(controlId, "CloseComboList");
    if (combo == nullptr)
        return;
    PostMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
    SyncWithProgram("CloseComboList");
}

void WineUiDriver::PressEscape()
{
    // The repeat count of 1 in lParam is what one key press carries; the key goes to the dialog
    // window itself, not to the focused control.
    PostToDialog(WM_KEYDOWN, VK_ESCAPE, 1, "PressEscape");
}

void WineUiDriver::PressEnter()
{
    PostToDialog(WM_KEYDOWN, VK_RETURN, 1, "PressEnter");
}

void WineUiDriver::PressTab()
{
    PostToDialog(WM_KEYDOWN, VK_TAB, 1, "PressTab");
}

void WineUiDriver::CloseFromOutside()
{
    PostToDialog(WM_CLOSE, 0, 0, "CloseFromOutside");
}

void WineUiDriver::TurnWheel(int controlId, int notches)
{
    HWND control = Control(controlId, "TurnWheel");
    if (control == nullptr)
        return;
    RECT rect;
    GetWindowRect(control, &rect);
    // WM_MOUSEWHEEL carries screen coordinates, so the pointer is placed at the centre of the
    // control's window rectangle.
    const LPARAM where = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    // Each notch is one WHEEL_DELTA of 120: 2 notches give 240 and -1 gives -120, with no keys or
    // buttons held.
    PostMessageW(control, WM_MOUSEWHEEL, MAKEWPARAM(0, notches * WHEEL_DELTA), where);
    SyncWithProgram("TurnWheel");
}

void WineUiDriver::TiltWheel(int controlId, int notches)
{
    HWND control = Control(controlId, "TiltWheel");
    if (control == nullptr)
        return;
    RECT rect;
    GetWindowRect(control, &rect);
    const LPARAM where = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    // The horizontal wheel message has the same layout as the vertical one: 120 per notch, at the
    // control's centre in screen coordinates.
    PostMessageW(control, WM_MOUSEHWHEEL, MAKEWPARAM(0, notches * WHEEL_DELTA), where);
    SyncWithProgram("TiltWheel");
}

// ---- what the user sees -------------------------------------------------------------

std::vector<int> WineUiDriver::DefaultLookButtons()
{
    std::vector<int> ids;
    HWND dialog = DialogWindow();
    if (dialog == nullptr)
        return ids;
    // Walks the dialog's direct children in z order and keeps the ids of the Button-class controls
    // whose type is the default push button.
    for (HWND control = GetWindow(dialog, GW_CHILD); control != nullptr; control = GetWindow(control, GW_HWNDNEXT)) {
        const DWORD style = static_cast<DWORD>(GetWindowLongW(control, GWL_STYLE));
        if (wineauto::ClassOf(control) == L"Button" && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            ids.push_back(GetDlgCtrlID(control));
    }
    return ids;
}

bool WineUiDriver::ControlExists(int controlId)
{
    return Control(controlId, nullptr) != nullptr;
}

std::string WineUiDriver::Text(int controlId)
{
    return Utf8(TextOf(Control(controlId, "Text")));
}

bool WineUiDriver::IsEnabled(int controlId)
{
    HWND control = Control(controlId, "IsEnabled");
    return control != nullptr && IsWindowEnabled(control);
}

bool WineUiDriver::IsVisible(int controlId)
{
    HWND control = Control(controlId, "IsVisible");
    return control != nullptr && IsWindowVisible(control);
}

bool WineUiDriver::IsChecked(int controlId)
{
    HWND control = Control(controlId, "IsChecked");
    LRESULT state = 0;
    // Only BST_CHECKED counts: an indeterminate three-state box reads as not checked.
    return control != nullptr && Send(control, BM_GETCHECK, 0, 0, &state) && state == BST_CHECKED;
}

Rect WineUiDriver::WindowRect(int controlId, Coordinates coordinates)
{
    Rect result;
    HWND control = Control(controlId, "WindowRect");
    if (control == nullptr)
        return result;
    RECT rect;
    GetWindowRect(control, &rect);
    // The rectangle is in screen coordinates unless dialog-client coordinates are asked for, in
    // which case both corners are mapped into the dialog's client area.
    if (coordinates == Coordinates::DialogClient)
        MapWindowPoints(HWND_DESKTOP, DialogWindow(), reinterpret_cast<POINT*>(&rect), 2);
    result.left = rect.left;
    result.top = rect.top;
    result.right = rect.right;
    result.bottom = rect.bottom;
    return result;
}

std::vector<ComboItem> WineUiDriver::ComboItems(int controlId)
{
    std::vector<ComboItem> items;
    HWND combo = Control(controlId, "ComboItems");
    LRESULT count = 0;
    // A missing combo box, or one that does not answer, gives an empty list.
    if (combo == nullptr || !Send(combo, CB_GETCOUNT, 0, 0, &count))
        return items;
    for (LRESULT i = 0; i < count; ++i) {
        ComboItem item;
        LRESULT length = 0;
        // Text is read only when the item has some; the buffer holds one more character for the
        // terminating null. Item data is read for every item.
        if (Send(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0, &length) && length > 0) {
            std::vector<wchar_t> text(static_cast<size_t>(length) + 1, L'\0');
            Send(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
            item.text = Utf8(text.data());
        }
        LRESULT data = 0;
        Send(combo, CB_GETITEMDATA, static_cast<WPARAM>(i), 0, &data);
        item.data = static_cast<std::intptr_t>(data);
        items.push_back(item);
    }
    return items;
}

int WineUiDriver::ComboSelection(int controlId)
{
    HWND combo = Control(controlId, "ComboSelection");
    LRESULT selection = CB_ERR;
    if (combo == nullptr || !Send(combo, CB_GETCURSEL, 0, 0, &selection))
        return -1;
    // No control, no answer and no selection all give -1.
    return selection == CB_ERR ? -1 : static_cast<int>(selection);
}

SliderState WineUiDriver::Slider(int controlId)
{
    SliderState state;
    HWND slider = Control(controlId, "Slider");
    // A missing slider leaves every field of the state at its default.
    if (slider == nullptr)
        return state;
    LRESULT value = 0;
    if (Send(slider, TBM_GETPOS, 0, 0, &value))
        state.position = static_cast<int>(value);
    if (Send(slider, TBM_GETRANGEMIN, 0, 0, &value))
        state.rangeMin = static_cast<int>(value);
    if (Send(slider, TBM_GETRANGEMAX, 0, 0, &value))
        state.rangeMax = static_cast<int>(value);
    LRESULT ticks = 0;
    if (!Send(slider, TBM_GETNUMTICS, 0, 0, &ticks) || ticks < 2)
        return state;
    // TBM_GETNUMTICS counts the two end ticks, which TBM_GETTICPOS does not give: they are
    // placed as the interior ticks are, by value (the rectangles of the channel and the
    // thumb do not travel across processes).
    std::vector<int> values, positions;
    // TBM_GETNUMTICS counts the two end ticks, so only ticks - 2 interior ticks have a value and a
    // position; any failed query, or a negative position, returns what has been read so far
    // without ticks.
    for (LRESULT i = 0; i + 2 < ticks; ++i) {
        LRESULT tickValue = 0, tickPosition = 0;
        if (!Send(slider, TBM_GETTIC, static_cast<WPARAM>(i), 0, &tickValue) ||
            !Send(slider, TBM_GETTICPOS, static_cast<WPARAM>(i), 0, &tickPosition) || tickPosition < 0)
            return state;
        values.push_back(static_cast<int>(tickValue));
        positions.push_back(static_cast<int>(tickPosition));
    }
    // With fewer than two interior ticks, or all at one value, no scale can be derived and only
    // the interior positions are given.
    if (values.size() < 2 || values.front() == values.back()) {
        state.tickPositions = positions;
        return state;
    }
    // Pixels per value between the first and last interior ticks. Example: range 0 to 10 with
    // ticks at values 2, 5 and 8, drawn at 30, 60 and 90, gives 10 pixels per value; the end ticks
    // land at 30 - 2 * 10 = 10 and 30 + 8 * 10 = 110, giving 10, 30, 60, 90 and 110.
    const double perValue = static_cast<double>(positions.back() - positions.front()) /
                            (values.back() - values.front());
    auto at = [&](int v) { return static_cast<int>(positions.front() + (v - values.front()) * perValue + 0.5); };
    // A program may set ticks at the ends of the range too: they are the end ticks then,
    // drawn once.
    if (std::find(values.begin(), values.end(), state.rangeMin) == values.end())
        state.tickPositions.push_back(at(state.rangeMin));
    state.tickPositions.insert(state.tickPositions.end(), positions.begin(), positions.end());
    if (std::find(values.begin(), values.end(), state.rangeMax) == values.end())
        state.tickPositions.push_back(at(state.rangeMax));
    return state;
}

// ---- message boxes ------------------------------------------------------------------

HWND WineUiDriver::MessageBoxWindow()
{
    if (!first.running)
        return nullptr;
    // The first owned dialog-class top-level window of the program is taken as its message box.
    for (HWND window : wineauto::TopLevelWindows(first.process.dwProcessId, true)) {
        if (IsDialogClass(window) && GetWindow(window, GW_OWNER) != nullptr)
            return window;
    }
    return nullptr;
}

bool WineUiDriver::MessageBoxShown(MessageBoxInfo* info)
{
    HWND box = MessageBoxWindow();
    if (box == nullptr)
        return false;
    if (info != nullptr) {
        wineauto::BoxContents contents;
        // The icon is told from the screen, so the box must have been painted.
        PollUntil([&] {
            contents = wineauto::ReadMessageBox(box);
            return contents.iconKnown || !IsWindow(box);
        }, kIconPaintTimeoutMs);
        // The caption, text, icon and buttons are still filled in when the icon is unknown; only a
        // failure is added.
        if (!contents.iconKnown)
            Fail(__FILE__, __LINE__, "the message box's icon is none of the standard ones");
        info->caption = Utf8(contents.caption);
        info->text = Utf8(contents.text);
        info->icon = contents.icon;
        info->buttons = contents.buttons;
    }
    return true;
}

bool WineUiDriver::WaitForMessageBox(MessageBoxInfo* info, int timeoutMs)
{
    // Also stops waiting when the program ends; with no box up then, MessageBoxShown returns
    // false.
    if (!PollUntil([&] { return MessageBoxWindow() != nullptr || ProgramEnded(); }, Bound(timeoutMs)))
        return false;
    return MessageBoxShown(info);
}

void WineUiDriver::AnswerMessageBox(int buttonId)
{
    HWND box = MessageBoxWindow();
    if (box == nullptr) {
        Fail(__FILE__, __LINE__, "AnswerMessageBox: no message box is up");
        return;
    }
    HWND button = GetDlgItem(box, buttonId);
    if (button == nullptr) {
        Fail(__FILE__, __LINE__, "AnswerMessageBox: the box has no button " + std::to_string(buttonId));
        return;
    }
    // The button is clicked by message, so a dialog id such as IDOK or IDCANCEL picks the answer.
    PostMessageW(button, BM_CLICK, 0, 0);
    // The box may be hidden before it is destroyed; either counts as closed.
    if (!PollUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, kSyncTimeoutMs)) {
        Fail(__FILE__, __LINE__, "AnswerMessageBox: the box stayed up");
        return;
    }
    // Afterwards the main dialog is synchronised, so the scenario reads the state left by the
    // answer.
    SyncWithProgram("AnswerMessageBox");
}

// ---- time ---------------------------------------------------------------------------

void WineUiDriver::LetTimePass(int milliseconds)
{
    // A negative time is treated as no wait.
    Sleep(static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds));
}

bool WineUiDriver::WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    // The scenario reads on from the state the handler that met the condition leaves.
    return wineauto::PollUntilSettled(condition, [&] { return DialogWindow(); }, Bound(timeoutMs));
}

// ---- simulated devices --------------------------------------------------------------

// The map keeps the devices for the configuration of the next store (and of a held start);
// an attached store takes every change at once.
void WineUiDriver::PlugDevice(int number, const SimDevice& device)
{
    // The map entry is replaced whole, so a device plugged again under the same number takes the
    // new settings.
    devices[number] = device;
    if (!storeConfig.empty())
        PlugSimDevice(number, device);
}

void WineUiDriver::UnplugDevice(int number)
{
    // Removing a number that is not plugged is harmless for the map; the store, if attached, is
    // told in either case.
    devices.erase(number);
    if (!storeConfig.empty())
        nxsim::Simulator::Instance().Remove(number);
}

void WineUiDriver::SetVerdict(int number, long verdict)
{
    // Only a device in the map takes the verdict; the store, when attached, is told regardless.
    if (devices.count(number) != 0)
        devices[number].verdict = verdict;
    if (!storeConfig.empty())
        nxsim::Simulator::Instance().SetVerdict(number, static_cast<LONG>(verdict));
}

void WineUiDriver::SetClientActive(int number, bool active)
{
    // As with the verdict: the map changes only for a known device, the attached store always.
    if (devices.count(number) != 0)
        devices[number].clientActive = active;
    if (!storeConfig.empty())
        nxsim::Simulator::Instance().SetClientActive(number, active ? 1 : 0);
}

void WineUiDriver::SetDeviceRate(int number, std::uint32_t rate)
{
    // The new rate becomes the configured rate of the next store or held start, and the running
    // rate of an attached store.
    if (devices.count(number) != 0)
        devices[number].sampleRate = rate;
    if (!storeConfig.empty())
        nxsim::Simulator::Instance().SetRunningRate(number, rate);
}

std::vector<std::uint8_t> WineUiDriver::DeviceSettings(int number)
{
    // Reading settings attaches a store if none is attached, which writes a new configuration file
    // from the device map.
    if (!AttachStore())
        return std::vector<std::uint8_t>();
    const NxSettingsRecord record = nxsim::Simulator::Instance().Settings(number);
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    // The record's raw bytes are returned as they are laid out in memory, sizeof(NxSettingsRecord)
    // of them.
    return std::vector<std::uint8_t>(bytes, bytes + sizeof record);
}

std::vector<RequestLogEntry> WineUiDriver::RequestLog()
{
    std::vector<RequestLogEntry> entries;
    // Before any start there is no log, and no entries.
    if (logPath.empty())
        return entries;
    std::istringstream log(ReadWholeFile(logPath));
    std::string line;
    size_t index = 0;
    while (std::getline(log, line)) {
        // A line still being written has no line end yet; it is read next time.
        if (log.eof())
            break;
        // Carriage returns are dropped, so lines ended by either a bare line feed or a carriage
        // return and line feed read the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // Blank lines are not counted; the first logLinesCleared lines that remain are skipped as
        // already cleared.
        if (index++ < logLinesCleared)
            continue;
        RequestLogEntry entry;
        if (ParseLogLine(line, &entry))
            entries.push_back(entry);
        else
            Fail(__FILE__, __LINE__, "unreadable request log line: " + line);
    }
    return entries;
}

void WineUiDriver::ClearRequestLog()
{
    // Nothing is deleted from the file: the lines read now are counted so that later reads skip
    // them. Example: five entries read, then a clear, then eight in the log gives the last three.
    logLinesCleared += RequestLog().size();
}

}  // namespace ui_scenario
