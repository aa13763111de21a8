// CWinApp and the program's entry.
#include "ui_backend.h"

namespace {
CWinApp* theApplication = nullptr;  // the one application object, set by its constructor
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

// The first application object made is the program's; another one (a test running a
// second copy in the same process) does not replace it.
CWinApp::CWinApp(const WCHAR* appName) : m_pszAppName(appName)
{
    if (theApplication == nullptr)
        theApplication = this;
}

CWinApp::~CWinApp()
{
    if (theApplication == this)
        theApplication = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

int CWinApp::Run()
{
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return ExitInstance();
}

// No help file comes with the program: the default help handler has nothing to show.
void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return theApplication; }

HINSTANCE AfxGetInstanceHandle() { return ui_backend::ProgramInstance(); }

int AfxWinMain(HINSTANCE instance, const WCHAR*)
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr)
        return -1;
    app->m_hInstance = instance;
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
