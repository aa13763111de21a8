// CDrvPropApp: the settings program's application object and its start-up. The program
// runs one copy: a second start brings the running copy's dialog to the front and ends.
// Otherwise it counts the device objects and shows the main dialog when one is present,
// the no-device dialog when none is. It reads no command line.
#pragma once

#include "afxui.h"

// The program's file name, part of the single-instance mutex's name: a constant, so a
// renamed copy still finds the running one.
extern const WCHAR kProgramFileName[];
// "<reverse-domain prefix>.Nxsp2650.exe"
CString SingleInstanceMutexName();

class CDrvPropApp : public CWinApp {
public:
    CDrvPropApp();

    // Start-up; always FALSE: the process ends when the dialog has ended.
    BOOL InitInstance() override;
    // Closes the single-instance mutex, which otherwise lives until the process ends (the
    // headless build runs the program more than once in one process).
    int ExitInstance() override;

private:
    // Brings the window whose title begins with the program's title to the front.
    static void ActivateRunningCopy();
    static BOOL CALLBACK ActivateIfTitleMatches(HWND window, LPARAM title);
    static void RunDialogs();

    HANDLE m_instanceMutex = nullptr;
    bool m_comInitialized = false;  // CoUninitialize is owed at exit

    DECLARE_MESSAGE_MAP()
};

extern CDrvPropApp theApp;
