// The in-process scenario driver: runs the settings program's start-up (AfxWinMain) on a
// GUI thread of its own against the headless dialog backend and the simulated kernel
// driver, and acts on it as the user-path scenarios ask. Every action is posted to the
// program's queue and returns when the GUI thread is idle again; timers run on the
// virtual clock, so scenarios are deterministic.
//
// Fail is defined by the program that links the driver: the test suite's reports through
// GoogleTest (headless_fail_gtest.cpp); the settings fuzzer's ends the run.
#pragma once

#include "ui_driver.h"
#include "ui_win32.h"

#include <atomic>
#include <string>
#include <vector>
#include <thread>

class HeadlessDriver : public ui_scenario::UiDriver {
public:
    HeadlessDriver();
    ~HeadlessDriver() override;

    bool StartProgram(const std::vector<std::string>& arguments) override;
    bool RunSecondCopy(const std::vector<std::string>& arguments) override;
    ui_scenario::Dialog CurrentDialog() override;
    bool ProgramEnded() override;
    bool WaitProgramEnd(int timeoutMs) override;
    bool StartProgramHeld(const std::vector<std::string>& arguments) override;
    void ReleaseStart() override;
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
    ui_scenario::Rect WindowRect(int controlId, ui_scenario::Coordinates coordinates) override;
    std::vector<ui_scenario::ComboItem> ComboItems(int controlId) override;
    int ComboSelection(int controlId) override;
    ui_scenario::SliderState Slider(int controlId) override;
    std::vector<int> DefaultLookButtons() override;

    bool MessageBoxShown(ui_scenario::MessageBoxInfo* info) override;
    bool WaitForMessageBox(ui_scenario::MessageBoxInfo* info, int timeoutMs) override;
    void AnswerMessageBox(int buttonId) override;

    void LetTimePass(int milliseconds) override;
    bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) override;

    void PlugDevice(int number, const ui_scenario::SimDevice& device) override;
    void UnplugDevice(int number) override;
    void SetVerdict(int number, long verdict) override;
    void SetClientActive(int number, bool active) override;
    void SetDeviceRate(int number, std::uint32_t rate) override;
    std::vector<std::uint8_t> DeviceSettings(int number) override;
    std::vector<ui_scenario::RequestLogEntry> RequestLog() override;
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

    // The program's dialog window (null when none is up).
    HWND DialogWindow();
    // WM_KEYDOWN of any virtual key to the window with the keyboard focus (the dialog when
    // none has it), as PressEscape and PressEnter send theirs.
    void PressKey(WPARAM key);

private:
    void WaitIdle();
    HWND UsableControl(int controlId);  // enabled and visible, else null
    HWND FindMessageBox();
    void StopProgram();

    std::thread gui_;
    std::atomic<bool> ended_{true};
    // A held start: the driver holds the program's single-instance mutex, as a copy that has
    // marked itself running and not yet looked at the devices does; ReleaseStart lets the
    // copy go on (closes the mutex and runs the program's start-up).
    HANDLE heldMutex_ = nullptr;
    std::vector<std::string> heldArguments_;
    // The package folder's scratch parent (removed with everything in it at the end), and
    // the locale environment as the driver found it (restored at the end).
    std::string scratch_;
    struct SavedVariable {
        std::string name;
        bool set;
        std::string value;
    };
    std::vector<SavedVariable> savedLocale_;
    std::string locale_;  // LANG of the next start
};
