// The scenario driver that runs the real Nxsp2650.exe under Wine from this separate
// process: window messages to its dialog (posted where the action may open a modal box),
// message boxes found as windows and answered by their buttons, the request log read from
// the file the program's simulated kernel driver appends to. The devices of a scenario
// live in one shared simulator store, which this process holds from the scenario's first
// start (or first look at a device) to its end: every start of the program sees them as
// the previous one left them, and changes made here while the program runs reach it as
// the hardware's would.
#pragma once

#include "ui_driver.h"
#include "win_automation.h"

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ui_scenario {

class WineUiDriver : public UiDriver {
public:
    // program: Windows path of Nxsp2650.exe; workDir: a folder for the device configuration
    // and request log files of each start.
    WineUiDriver(const std::wstring& program, const std::wstring& workDir);
    ~WineUiDriver() override;

    // Ends whatever the previous scenario left running and forgets its devices.
    void BeginScenario(const std::string& name);
    // Waits until the dialog has handled everything posted to it and painted.
    void WaitIdle() { SyncWithProgram("WaitIdle"); SyncWithProgram("WaitIdle"); }
    // The failures reported since BeginScenario.
    const std::vector<std::string>& Failures() const { return failures; }

    bool StartProgram(const std::vector<std::string>& arguments) override;
    bool RunSecondCopy(const std::vector<std::string>& arguments) override;
    bool StartProgramHeld(const std::vector<std::string>& arguments) override;
    bool KernelModeTransport() override;
    void ReleaseStart() override;
    Dialog CurrentDialog() override;
    bool ProgramEnded() override;
    bool WaitProgramEnd(int timeoutMs) override;
    void CreateForeignWindow(const std::string& title) override;
    std::string ForegroundTitle() override;
    std::string DialogTitle() override;
    int FocusedControl() override;

    void Click(int controlId) override;
    void MoveSlider(int controlId, int position) override;
    void PickComboItem(int controlId, int index) override;
    void OpenComboList(int controlId) override;
    void CloseComboList(int controlId) override;
    void PressEscape() override;
    void PressEnter() override;
    void PressTab() override;
    void CloseFromOutside() override;
    void TurnWheel(int controlId, int notches) override;
    void TiltWheel(int controlId, int notches) override;

    bool ControlExists(int controlId) override;
    std::string Text(int controlId) override;
    bool IsEnabled(int controlId) override;
    bool IsVisible(int controlId) override;
    bool IsChecked(int controlId) override;
    Rect WindowRect(int controlId, Coordinates coordinates) override;
    std::vector<ComboItem> ComboItems(int controlId) override;
    int ComboSelection(int controlId) override;
    SliderState Slider(int controlId) override;
    std::vector<int> DefaultLookButtons() override;

    bool MessageBoxShown(MessageBoxInfo* info) override;
    bool WaitForMessageBox(MessageBoxInfo* info, int timeoutMs) override;
    void AnswerMessageBox(int buttonId) override;

    void LetTimePass(int milliseconds) override;
    bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) override;

    void PlugDevice(int number, const SimDevice& device) override;
    void UnplugDevice(int number) override;
    void SetVerdict(int number, long verdict) override;
    void SetClientActive(int number, bool active) override;
    void SetDeviceRate(int number, std::uint32_t rate) override;
    std::vector<std::uint8_t> DeviceSettings(int number) override;
    std::vector<RequestLogEntry> RequestLog() override;
    void ClearRequestLog() override;

    void SetPackageValue(const std::string& name, const std::string& value) override;
    void DeletePackageKey() override;
    std::string PackageFolder() override;
    void CreatePackageFile(const std::string& relativePath) override;
    void CreatePackageFolder(const std::string& relativePath) override;
    void DeletePackageFile(const std::string& relativePath) override;
    void SetUserLanguage(const std::string& locale) override;
    std::vector<std::string> OpenedDocuments() override;
    bool HasSystemMenu() override;
    bool HasIcons(bool* has) override;
    bool MeasureTextFit(int controlId, bool* fits, std::string* detail) override;

    void Fail(const char* file, int line, const std::string& message) override;

private:
    struct Child {
        PROCESS_INFORMATION process = {};
        bool running = false;
    };

    // Writes the files of a new start and points the environment at them; the device
    // configuration comes from `configPath` (a file, or the pipe of a held start).
    bool PrepareStart(const std::wstring& configPath);
    // Joins the scenario's device store, made from the devices plugged so far; false when
    // it cannot be made.
    bool AttachStore();
    void DetachStore();
    bool Launch(const std::vector<std::string>& arguments, Child* child);
    // Starts `executable` with `commandLine` in the locale of the scenario (see the .cpp).
    bool LaunchInLocale(const std::wstring& executable, const std::wstring& commandLine, Child* child);
    void WaitUntilSettled();
    void EndChild(Child* child);
    HWND DialogWindow();
    HWND Control(int controlId, const char* action);
    HWND MessageBoxWindow();
    // Waits until the dialog has dispatched everything posted to it so far (or it ended).
    void SyncWithProgram(const char* action);
    void PostToDialog(UINT message, WPARAM wParam, LPARAM lParam, const char* action);
    std::string DeviceConfigText() const;
    // Real time under Wine is shared with other work on the machine: waits get slack.
    static DWORD Bound(int timeoutMs);

    std::wstring program;
    std::wstring workDir;
    std::string scenario;
    int starts = 0;
    int stores = 0;
    std::wstring logPath;       // request log of the current start (Windows path)
    size_t logLinesCleared = 0; // lines before the last ClearRequestLog
    std::map<int, SimDevice> devices;
    std::wstring storeConfig;          // the configuration file of the attached store
    Child first;
    HANDLE heldConfig = INVALID_HANDLE_VALUE;  // pipe a held start reads its devices from
    std::vector<std::unique_ptr<wineauto::ForeignWindow>> foreignWindows;
    std::vector<std::string> failures;
    std::string locale;          // user's interface language of the next start ("" = the runner's)
    std::wstring runnerLang;     // LANG this program was started with
    std::wstring openLogPath;    // what the stand-in viewer was asked to open, this start
    // Text fit of the dialog's controls, measured once per dialog window by a copy of this
    // program started in the program's locale: control id -> fits, detail.
    HWND measuredDialog = nullptr;
    std::map<int, std::pair<bool, std::string>> measured;
};

// Measures every visible control with text of `dialog` with the control's font, in this
// process's locale, and writes "id fits detail" lines (UTF-8) to `out`; for the copy of the
// scenario program that MeasureTextFit starts.
int MeasureDialogTexts(HWND dialog, const std::wstring& out);

}  // namespace ui_scenario
