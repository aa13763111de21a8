#include "drv_prop_app.h"

#include "device_access.h"
#include "drv_prop_dlg.h"
#include "no_dev_dlg.h"
#include "product_texts.h"

const WCHAR kProgramFileName[] = _T("Nxsp2650.exe");

namespace {

const WCHAR kMutexPrefix[] = _T("org.brixen-audio.settings");
constexpr int kTitleBufferChars = 515;  // a title of up to 514 characters and the terminator
constexpr DWORD kMutexFullAccess = 0x1F0001;

bool StartsWith(const WCHAR* text, const WCHAR* prefix, int prefixLength)
{
    for (int i = 0; i < prefixLength; ++i)
        if (text[i] != prefix[i])
            return false;
    return true;
}

}  // namespace

CDrvPropApp theApp;

BEGIN_MESSAGE_MAP(CDrvPropApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CDrvPropApp::CDrvPropApp() = default;

CString SingleInstanceMutexName()
{
    CString name;
    name.Format(_T("%s.%s"), kMutexPrefix, kProgramFileName);
    return name;
}

BOOL CDrvPropApp::InitInstance()
{
    // The shell's "open" for the README may use COM objects (the verb's handler): the
    // shell requires its callers to have entered a single-threaded apartment, for the
    // program's life. A failure leaves the shell to cope, as before.
    m_comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));

    INITCOMMONCONTROLSEX controls = {sizeof controls, 0xFF};
    InitCommonControlsEx(&controls);

    const CString mutexName = SingleInstanceMutexName();
    HANDLE running = OpenMutexW(kMutexFullAccess, FALSE, mutexName);
    if (running != nullptr) {
        CloseHandle(running);
        ActivateRunningCopy();
        return FALSE;
    }
    // Detection only: the mutex is never waited on, and without it the program still runs.
    m_instanceMutex = CreateMutexW(nullptr, FALSE, mutexName);
    RunDialogs();
    return FALSE;
}

int CDrvPropApp::ExitInstance()
{
    if (m_instanceMutex != nullptr) {
        CloseHandle(m_instanceMutex);
        m_instanceMutex = nullptr;
    }
    if (m_comInitialized) {
        CoUninitialize();
        m_comInitialized = false;
    }
    return CWinApp::ExitInstance();
}

void CDrvPropApp::RunDialogs()
{
    CDrvPropDlg mainDialog;
    FillDevicePathTable(&mainDialog.m_devicePaths);
    if (CountPresentDevices(mainDialog.m_devicePaths) >= 1) {
        mainDialog.DoModal();
    } else {
        CDrvPropNoDevDlg noDeviceDialog;
        noDeviceDialog.DoModal();
    }
}

void CDrvPropApp::ActivateRunningCopy()
{
    const CString title = LoadWindowTitle();
    if (title.IsEmpty())
        return;
    EnumWindows(&CDrvPropApp::ActivateIfTitleMatches, reinterpret_cast<LPARAM>(&title));
}

// Compares exactly as many characters as the program's title has, so a window whose
// title goes on after it (or any window of another program that begins with it) matches.
BOOL CALLBACK CDrvPropApp::ActivateIfTitleMatches(HWND window, LPARAM parameter)
{
    const CString& title = *reinterpret_cast<const CString*>(parameter);
    WCHAR text[kTitleBufferChars] = {0};
    int length = GetWindowTextW(window, text, kTitleBufferChars);
    if (length < title.GetLength() || !StartsWith(text, title, title.GetLength()))
        return TRUE;
    ShowWindow(window, SW_SHOW);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    return FALSE;
}
