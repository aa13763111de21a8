// The dialog framework on the headless backend: the behaviour of Windows dialogs that the
// settings program relies on, with the program's own templates and strings.
#include "afxui.h"
#include "headless_driver.h"
#include "resource.h"
#include "strings/string_ids.h"
#include "ui_headless_test.h"
#include "user32_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// A dialog on template 187 or 136 that records what reaches its handlers.
class ProbeDialog : public CDialog {
public:
    explicit ProbeDialog(UINT templateId) : CDialog(templateId) {}

    // When set, PreTranslateMessage swallows vertical WM_MOUSEWHEEL before dispatch; the tilt
    // message is not filtered.
    bool filterWheel = false;
    // When cleared, OnOK only counts, so Enter can be tested without ending the modal loop.
    bool endOnOk = true;
    int timerTicks = 0;
    int okCount = 0;
    int cancelCount = 0;
    int readmeClicks = 0;
    int selectionChanges = 0;
    int scrolls = 0;
    // What AfxMessageBox returned in OnReadme, such as IDYES or IDNO.
    int boxAnswer = 0;
    // The member that DoDataExchange binds to the IDC_CHK_MATCH box; UpdateData moves it in either
    // direction.
    int check = 0;

protected:
    // Starts timer 1 at 330 ms; each expiry raises timerTicks, which lets the tests count ticks
    // against the advanced clock.
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        SetTimer(1, 330);
        return TRUE;
    }
    void OnOK() override
    {
        ++okCount;
        if (endOnOk)
            CDialog::OnOK();
    }
    void OnCancel() override { ++cancelCount; }  // stays open, as the main dialog's Revert
    BOOL PreTranslateMessage(MSG* message) override
    {
        if (filterWheel && message->message == WM_MOUSEWHEEL)
            return TRUE;
        return CDialog::PreTranslateMessage(message);
    }
    // The GetDlgItem guard lets this class run on a template that has no IDC_CHK_MATCH without the
    // exchange touching a missing control.
    void DoDataExchange(CDataExchange* exchange) override
    {
        if (GetDlgItem(IDC_CHK_MATCH) != nullptr)
            DDX_Check(exchange, IDC_CHK_MATCH, check);
    }
    void OnTimer(UINT_PTR) { ++timerTicks; }
    void OnHScroll(UINT, UINT, CScrollBar*) { ++scrolls; }
    // The box is modal inside the button handler, so the handler, and the count the tests read,
    // settle only after the box is answered.
    void OnReadme()
    {
        ++readmeClicks;
        boxAnswer = AfxMessageBox(_T("Apply configuration changes?"), MB_YESNO | MB_ICONQUESTION);
    }
    void OnDeviceChanged() { ++selectionChanges; }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ProbeDialog, CDialog)
    ON_WM_TIMER()
    ON_WM_HSCROLL()
    ON_BN_CLICKED(IDC_BTN_README, &ProbeDialog::OnReadme)
    ON_CBN_SELCHANGE(IDC_CMB_DEVICE, &ProbeDialog::OnDeviceChanged)
END_MESSAGE_MAP()

// Runs one dialog modally on a GUI thread of its own; the test acts while it is idle.
class ModalRun {
public:
    // Clears the platform state and registers the bar classes, so the template's trackbar can be
    // created. It then starts the modal loop on its own thread and waits for idle before reading
    // m_hWnd, which is set only once the dialog exists.
    explicit ModalRun(ProbeDialog& dialog)
    {
        platform_user32::Reset();
        INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
        InitCommonControlsEx(&controls);
        // The dialog is captured by reference: each test declares the dialog before the ModalRun,
        // so the dialog outlives the thread that is joined in the destructor.
        thread_ = std::thread([this, &dialog] {
            result_ = dialog.DoModal();
            done_ = true;
            // Wakes any idle wait or time advance on the test thread, so that it notices done_
            // instead of waiting on.
            platform_user32::Wake();
        });
        Idle();
        window_ = dialog.m_hWnd;
    }
    // A dialog still running is sent a quit message before the join; Reset runs after the thread
    // has finished, so the next test starts from clean platform state.
    ~ModalRun()
    {
        if (!done_)
            PostQuitMessage(0);
        thread_.join();
        platform_user32::Reset();
    }
    // Waits until the GUI thread has nothing left to do, or the dialog has ended; a failed wait is
    // reported but the test goes on.
    void Idle() { EXPECT_TRUE(platform_user32::WaitIdle([this] { return done_.load(); })); }
    // Posting and then waiting for idle means the message's effects, handlers included, are
    // visible when Post returns.
    void Post(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        PostMessageW(window, message, wParam, lParam);
        Idle();
    }
    // Moves the platform clock forward, letting timers due in that span fire; it stops early if
    // the dialog ends.
    void Pass(std::uint32_t milliseconds) { platform_user32::AdvanceTime(milliseconds, [this] { return done_.load(); }); }
    HWND Dialog() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    bool Done() const { return done_; }
    INT_PTR Result() const { return result_; }

    // Returns the first visible top-level window that MessageBoxType recognises as a message box,
    // or nullptr. The callback returns FALSE to stop the enumeration once a box is found.
    HWND MessageBoxUp() const
    {
        HWND found = nullptr;
        EnumWindows(
            [](HWND window, LPARAM out) {
                if (IsWindowVisible(window) && ui_headless_test::MessageBoxType(window, nullptr)) {
                    *reinterpret_cast<HWND*>(out) = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&found));
        return found;
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    INT_PTR result_ = 0;
    HWND window_ = nullptr;
};

// Reads at most 599 characters plus the terminator and converts them to UTF-8 for comparison with
// narrow literals.
std::string TextOf(HWND window)
{
    WCHAR text[600] = {0};
    GetWindowTextW(window, text, 600);
    return AfxStringToUtf8(text);
}

// AfxMessageBox runs a nested loop, so the dialog's timer keeps firing while the box is up.
// Answering No closes the box, re-enables the dialog and leaves the dialog's own modal loop
// running.
TEST(DialogFramework, AMessageBoxRunsItsOwnLoopInWhichTimersGoOn)
{
    ProbeDialog dialog(IDD_NODEV_DIALOG);
    ModalRun run(dialog);
    run.Post(run.Item(IDC_BTN_README), BM_CLICK);
    HWND box = run.MessageBoxUp();
    ASSERT_NE(nullptr, box);
    UINT type = 0;
    ui_headless_test::MessageBoxType(box, &type);
    EXPECT_EQ(UINT(MB_YESNO | MB_ICONQUESTION), type);
    EXPECT_EQ(" ", TextOf(box));  // the framework's caption: string 57344
    // The box's message text is held in its static control with id 0xFFFF.
    EXPECT_EQ("Apply configuration changes?", TextOf(GetDlgItem(box, 0xFFFF)));
    EXPECT_FALSE(IsWindowEnabled(run.Dialog()));  // the box is modal over the dialog

    run.Pass(1000);
    EXPECT_EQ(3, dialog.timerTicks);  // 330, 660, 990 ms, all while the box is up
    run.Post(GetDlgItem(box, IDNO), BM_CLICK);
    EXPECT_EQ(nullptr, run.MessageBoxUp());
    EXPECT_EQ(IDNO, dialog.boxAnswer);
    EXPECT_TRUE(IsWindowEnabled(run.Dialog()));
    EXPECT_FALSE(run.Done());
}

// A disabled button, combo box and default button each ignore the click, the wheel and Enter, so
// no handler count moves and the selection stays at 1.
TEST(DialogFramework, DisabledControlsTakeNoInput)
{
    ProbeDialog dialog(IDD_DRVPROP_DIALOG);
    ModalRun run(dialog);
    HWND combo = run.Item(IDC_CMB_DEVICE);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"two"));
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    EnableWindow(combo, FALSE);
    EnableWindow(run.Item(IDC_BTN_README), FALSE);
    EnableWindow(run.Item(IDC_BTN_CLOSE), FALSE);

    run.Post(run.Item(IDC_BTN_README), BM_CLICK);
    run.Post(combo, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA));
    run.Post(run.Dialog(), WM_KEYDOWN, VK_RETURN);  // the default button (CLOSE) is disabled
    EXPECT_EQ(0, dialog.readmeClicks);
    EXPECT_EQ(1, SendMessageW(combo, CB_GETCURSEL, 0, 0));
    EXPECT_EQ(0, dialog.selectionChanges);
    EXPECT_EQ(0, dialog.okCount);
    // The program itself still changes a disabled control.
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    EXPECT_EQ(0, SendMessageW(combo, CB_GETCURSEL, 0, 0));
}

// GW_CHILD, then GW_HWNDNEXT, walks every control of the dialog once, in template order.
TEST(DialogFramework, ChildWindowsAreWalkedOnceInTemplateOrder)
{
    ProbeDialog dialog(IDD_DRVPROP_DIALOG);
    ModalRun run(dialog);
    std::vector<HWND> walked;
    // GW_CHILD gives the first control and GW_HWNDNEXT each next sibling, until nullptr ends the
    // walk.
    for (HWND child = GetWindow(run.Dialog(), GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        ASSERT_EQ(GetParent(child), run.Dialog());
        // A control seen twice would mean the sibling chain loops or repeats.
        ASSERT_EQ(std::count(walked.begin(), walked.end(), child), 0);
        walked.push_back(child);
    }
    ASSERT_GE(walked.size(), 2u);
    EXPECT_EQ(GetDlgCtrlID(walked[1]), IDC_CMB_DEVICE);  // after the template's first frame
    EXPECT_EQ(std::count(walked.begin(), walked.end(), run.Item(IDC_SLD_LATENCY)), 1);
    EXPECT_EQ(std::count(walked.begin(), walked.end(), run.Item(IDC_BTN_CLOSE)), 1);
    EXPECT_EQ(GetWindow(run.Dialog(), GW_HWNDNEXT), nullptr);  // the only top-level window
}

// Escape on a control, WM_CLOSE and SC_CLOSE each reach OnCancel, giving 3. Enter on the combo box
// goes to the default button and so to OnOK; with endOnOk cleared, the dialog stays open.
TEST(DialogFramework, EscapeAndCloseRequestsAreTheCancelCommandEnterTheDefaultButton)
{
    ProbeDialog dialog(IDD_DRVPROP_DIALOG);
    dialog.endOnOk = false;
    ModalRun run(dialog);
    run.Post(run.Item(IDC_CMB_DEVICE), WM_KEYDOWN, VK_ESCAPE);
    run.Post(run.Dialog(), WM_CLOSE);
    run.Post(run.Dialog(), WM_SYSCOMMAND, SC_CLOSE);
    EXPECT_EQ(3, dialog.cancelCount);
    EXPECT_FALSE(run.Done());  // OnCancel decides: this dialog stays

    run.Post(run.Item(IDC_CMB_DEVICE), WM_KEYDOWN, VK_RETURN);
    EXPECT_EQ(1, dialog.okCount);
    // Enter on a focused push button presses that button.
    dialog.GotoDlgCtrl(CWnd::FromHandle(run.Item(IDC_BTN_README)));
    run.Post(run.Item(IDC_BTN_README), WM_KEYDOWN, VK_RETURN);
    EXPECT_EQ(1, dialog.readmeClicks);
    HWND box = run.MessageBoxUp();
    ASSERT_NE(nullptr, box);
    run.Post(box, WM_KEYDOWN, VK_ESCAPE);  // a Yes/No box has no cancel: Escape does nothing
    EXPECT_NE(nullptr, run.MessageBoxUp());
    run.Post(GetDlgItem(box, IDYES), BM_CLICK);
    EXPECT_EQ(IDYES, dialog.boxAnswer);
}

// PreTranslateMessage sees what is posted to any control of the dialog before the control
// does: a filter there keeps the wheel from every control. Without it the list follows the
// wheel and the slider moves and reports, as on Windows.
TEST(DialogFramework, PreTranslateMessageSeesPostedMessagesBeforeTheControls)
{
    // The same wheel input runs once without the filter and once with it, so any difference comes
    // from PreTranslateMessage alone.
    for (bool filter : {false, true}) {
        SCOPED_TRACE(filter ? "filtered" : "not filtered");
        ProbeDialog dialog(IDD_DRVPROP_DIALOG);
        dialog.filterWheel = filter;
        ModalRun run(dialog);
        HWND combo = run.Item(IDC_CMB_DEVICE);
        HWND slider = run.Item(IDC_SLD_LATENCY);
        for (const char16_t* item : {u"BRIXEN", u"BRIXEN(2)", u"BRIXEN(3)"})
            SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        SendMessageW(combo, CB_SETCURSEL, 1, 0);
        SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 9));
        SendMessageW(slider, TBM_SETPOS, TRUE, 5);

        // Wheel down on the combo box moves the selection from 1 to 2; wheel up on the slider
        // moves it from 5 to 4 and sends two WM_HSCROLL messages. With the filter on, none of this
        // happens.
        run.Post(combo, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)));
        run.Post(slider, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA));
        EXPECT_EQ(filter ? 1 : 2, SendMessageW(combo, CB_GETCURSEL, 0, 0));
        EXPECT_EQ(filter ? 0 : 1, dialog.selectionChanges);
        EXPECT_EQ(filter ? 5 : 4, SendMessageW(slider, TBM_GETPOS, 0, 0));
        EXPECT_EQ(filter ? 0 : 2, dialog.scrolls);  // the move and the end of it
    }
}

TEST(DialogFramework, SliderTicksRectanglesAndCoordinates)
{
    ProbeDialog dialog(IDD_DRVPROP_DIALOG);
    ModalRun run(dialog);
    CSliderCtrl slider;
    slider.Attach(run.Item(IDC_SLD_LATENCY));
    slider.SetRange(0, 9, TRUE);
    // 12 is past the range 0 to 9, so the stored position is 9.
    slider.SetPos(12);
    EXPECT_EQ(9, slider.GetPos());  // kept within the range
    slider.ClearTics();
    for (int p = 0; p <= 9; ++p)
        slider.SetTic(p);
    EXPECT_EQ(12u, slider.GetNumTics());  // the ten set and the two end ticks
    int previous = -1;
    for (int i = 0; i < 10; ++i) {
        // The positions of ticks 0 to 9 must rise strictly from left to right.
        int x = slider.GetTicPos(i);
        EXPECT_GT(x, previous);
        previous = x;
    }
    CRect channel;
    slider.GetChannelRect(&channel);
    EXPECT_LE(channel.left, slider.GetTicPos(0));
    EXPECT_GE(channel.right, slider.GetTicPos(9));
    // An index past the ten interior ticks returns -1.
    EXPECT_EQ(-1, slider.GetTicPos(10));

    // A label's window rectangle taken to the dialog's client coordinates and back.
    CWnd* dialogWindow = CWnd::FromHandle(run.Dialog());
    // Control 1050 of the template serves here as the label whose rectangle is mapped.
    CWnd* label = dialogWindow->GetDlgItem(1050);
    CRect screen;
    label->GetWindowRect(&screen);
    CRect client = screen;
    dialogWindow->ScreenToClient(&client);
    EXPECT_EQ(screen.Width(), client.Width());
    // The left edges differ because the dialog's client area does not start at the screen origin;
    // the widths stay the same.
    EXPECT_NE(screen.left, client.left);
    // MoveWindow takes client coordinates of the parent, so moving right by 5 in client terms
    // moves the screen rectangle right by 5 as well.
    label->MoveWindow(client.left + 5, client.top, client.Width(), client.Height());
    CRect moved;
    label->GetWindowRect(&moved);
    EXPECT_EQ(screen.left + 5, moved.left);
    EXPECT_EQ(screen.top, moved.top);
    // Dialog units: template 187 is 228 by 310 of them.
    CRect units(0, 0, 228, 310);
    // MapDialogRect converts dialog units to pixels, so the client area must be exactly the
    // template's size once converted.
    MapDialogRect(run.Dialog(), &units);
    CRect area;
    dialogWindow->GetClientRect(&area);
    EXPECT_EQ(units.Width(), area.Width());
    EXPECT_EQ(units.Height(), area.Height());
    slider.Detach();
}

TEST(DialogFramework, DataExchangeMovesTheCheckBoxBothWays)
{
    ProbeDialog dialog(IDD_DRVPROP_DIALOG);
    ModalRun run(dialog);
    run.Post(run.Item(IDC_CHK_MATCH), BM_CLICK);  // the user ticks it
    // UpdateData(TRUE) reads the control into check; UpdateData(FALSE) below writes check back to
    // the control.
    dialog.UpdateData(TRUE);
    EXPECT_EQ(1, dialog.check);
    dialog.check = 0;
    dialog.UpdateData(FALSE);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(run.Item(IDC_CHK_MATCH), BM_GETCHECK, 0, 0));
    // Hidden controls take no clicks.
    run.Post(run.Item(IDC_CHK_LIGHT), BM_CLICK);
    EXPECT_EQ(BST_UNCHECKED, SendMessageW(run.Item(IDC_CHK_LIGHT), BM_GETCHECK, 0, 0));
}

// EndDialog inside OnInitDialog makes DoModal return that code at once, and m_hWnd is null
// afterwards. No ModalRun is used, so Reset is called directly and DoModal runs on the test
// thread.
TEST(DialogFramework, EndDialogInOnInitDialogNeverShowsTheDialog)
{
    class EndsAtOnce : public ProbeDialog {
    public:
        EndsAtOnce() : ProbeDialog(IDD_NODEV_DIALOG) {}
        BOOL OnInitDialog() override
        {
            EndDialog(IDCANCEL);
            return TRUE;
        }
    } dialog;
    platform_user32::Reset();
    EXPECT_EQ(IDCANCEL, dialog.DoModal());
    EXPECT_EQ(nullptr, dialog.m_hWnd);
}

// Each format takes at most the two integers; b is passed even when the format reads only one.
struct FormatCase {
    const char16_t* format;
    int a;
    int b;
    const char* expected;
};

// A width is a minimum and never truncates: 352800 fills %6d exactly and 1234567 exceeds it. The
// sign counts towards a zero-padded width, so -3 in %04d gives "-003". Replace returns the number
// of replacements, 2, and leaves the other placeholder alone.
TEST(CStringTest, FormatsAsThePlatformDoes)
{
    const FormatCase cases[] = {
        {u"%5d samples (%6d Hz)", 256, 44100, "  256 samples ( 44100 Hz)"},
        {u"%6d Hz", 352800, 0, "352800 Hz"},
        {u"%6d Hz", 44100, 0, " 44100 Hz"},
        {u"%-4d|%04d", 7, -3, "7   |-003"},
        {u"%x %X %%", 255, 171, "ff AB %"},
        {u"%u|%+d", 42, 5, "42|+5"},
        {u"EXTERNAL (%6d Hz)", 1234567, 0, "EXTERNAL (1234567 Hz)"},
    };
    for (const FormatCase& c : cases) {
        CString text;
        text.Format(c.format, c.a, c.b);
        EXPECT_EQ(c.expected, AfxStringToUtf8(text));
    }
    CString device;
    device.Format(u"%s(%d)", u"BRIXEN", 3);
    EXPECT_EQ("BRIXEN(3)", AfxStringToUtf8(device));
    CString line(u"__MODEL__ Driver __VERSION__ (__MODEL__)");
    EXPECT_EQ(2, line.Replace(u"__MODEL__", u"BRIXEN"));
    EXPECT_EQ("BRIXEN Driver __VERSION__ (BRIXEN)", AfxStringToUtf8(line));
}

struct LanguageCase {
    LANGID language;
    const char* readme;
};

// The table of the user's language serves every variant of it; any other language gets
// English (United States).
TEST(CStringTest, LoadsStringsInTheUsersLanguageWithEnglishAsFallback)
{
    // A regional variant uses its language's table: 0x0809 gives EN, 0x0C07 gives DE and 0x0816
    // gives PT. 0x0412 is matched by none of these tables and falls back to English.
    const LanguageCase cases[] = {
        {0x0409, "Readme\\Readme_EN.htm"}, {0x0809, "Readme\\Readme_EN.htm"}, {0x0411, "Readme\\Readme_JP.htm"},
        {0x0407, "Readme\\Readme_DE.htm"}, {0x0C07, "Readme\\Readme_DE.htm"}, {0x0416, "Readme\\Readme_PT.htm"},
        {0x0816, "Readme\\Readme_PT.htm"}, {0x0C0A, "Readme\\Readme_ES.htm"}, {0x0412, "Readme\\Readme_EN.htm"},
        {0x0413, "Readme\\Readme_NL.htm"},
    };
    for (const LanguageCase& c : cases) {
        platform_user32::SetUserUILanguage(c.language);
        CString text;
        EXPECT_TRUE(text.LoadString(IDS_README_NAME)) << c.language;
        EXPECT_EQ(c.readme, AfxStringToUtf8(text)) << c.language;
    }
    // The caption string is the same single space under the Japanese table as under the others.
    platform_user32::SetUserUILanguage(0x0411);
    CString caption;
    EXPECT_TRUE(caption.LoadString(IDS_MSGBOX_CAPTION));
    EXPECT_EQ(" ", AfxStringToUtf8(caption));
    // A failed LoadString returns false and leaves the old contents in place.
    CString missing(u"kept");
    EXPECT_FALSE(missing.LoadString(1));
    EXPECT_EQ("kept", AfxStringToUtf8(missing));
    // Setting 0 hands the choice of language back to the environment, which the next test relies
    // on.
    platform_user32::SetUserUILanguage(0);
}

// On Linux the interface language is the locale of messages, as a Linux program reads it:
// LC_ALL, LC_MESSAGES, LANG in that order, LANGUAGE first unless the locale is C.
TEST(CStringTest, TheUsersLanguageComesFromTheLocaleEnvironment)
{
    struct Environment {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* language;
        LANGID expected;
        const char* readme;
    };
    // An empty LC_ALL or LC_MESSAGES counts as unset, so LANG decides ("nl_NL" gives NL). LANGUAGE
    // is ignored under POSIX or C, but otherwise its first entry wins over LANG ("pt_BR:en" gives
    // PT over en_US). The expected LANGID keeps the region (de_CH gives 0x0807), while the table
    // is chosen by language alone.
    const Environment cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0x0409, "EN"},
        {nullptr, nullptr, "C.UTF-8", nullptr, 0x0409, "EN"},
        {nullptr, nullptr, "POSIX", "de", 0x0409, "EN"},
        {nullptr, nullptr, "ja_JP.UTF-8", nullptr, 0x0411, "JP"},
        {nullptr, nullptr, "de_AT.UTF-8", nullptr, 0x0C07, "DE"},
        {nullptr, nullptr, "de_CH.UTF-8@euro", nullptr, 0x0807, "DE"},
        {nullptr, nullptr, "pt_BR.UTF-8", nullptr, 0x0416, "PT"},
        {nullptr, nullptr, "pt_PT", nullptr, 0x0816, "PT"},
        {nullptr, nullptr, "es_MX.UTF-8", nullptr, 0x080A, "ES"},
        {nullptr, nullptr, "fr_CA.UTF-8", nullptr, 0x0C0C, "FR"},
        {nullptr, nullptr, "nl_BE.UTF-8", nullptr, 0x0813, "NL"},
        {nullptr, nullptr, "it", nullptr, 0x0410, "IT"},
        {nullptr, nullptr, "en_GB.UTF-8", nullptr, 0x0809, "EN"},
        {nullptr, nullptr, "sv_SE.UTF-8", nullptr, 0x0409, "EN"},
        {"fr_FR.UTF-8", "de_DE.UTF-8", "ja_JP.UTF-8", nullptr, 0x040C, "FR"},
        {nullptr, "de_DE.UTF-8", "ja_JP.UTF-8", nullptr, 0x0407, "DE"},
        {"", "", "nl_NL.UTF-8", nullptr, 0x0413, "NL"},
        {nullptr, nullptr, "en_US.UTF-8", "pt_BR:en", 0x0416, "PT"},
    };
    // A null value unsets the variable, so nothing set by an earlier case leaks into the next one.
    auto set = [](const char* name, const char* value) {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    // Clears any language set by a test, so that GetUserDefaultUILanguage reads the environment.
    platform_user32::SetUserUILanguage(0);
    for (const Environment& c : cases) {
        set("LC_ALL", c.lcAll);
        set("LC_MESSAGES", c.lcMessages);
        set("LANG", c.lang);
        set("LANGUAGE", c.language);
        // Builds a label of all four variables, "-" for each unset one, to name the failing case.
        const std::string which = std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcMessages ? c.lcMessages : "-") +
                                  " " + (c.lang ? c.lang : "-") + " " + (c.language ? c.language : "-");
        EXPECT_EQ(c.expected, GetUserDefaultUILanguage()) << which;
        CString text;
        EXPECT_TRUE(text.LoadString(IDS_README_NAME)) << which;
        EXPECT_EQ(std::string("Readme\\Readme_") + c.readme + ".htm", AfxStringToUtf8(text)) << which;
    }
    // The variables are unset afterwards, so later tests do not inherit this locale.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
        unsetenv(name);
}

// Starting the program must record exactly one common-control initialisation, with the flags 0xFF.
// Enter then closes the program, and the test waits up to 1000 ms for it to end.
TEST(StartupTest, RegistersEveryCommonControlClass)
{
    HeadlessDriver driver;
    driver.StartProgram({});
    EXPECT_EQ(std::vector<DWORD>{0xFF}, ui_headless_test::CommonControlInits());
    driver.PressEnter();
    EXPECT_TRUE(driver.WaitProgramEnd(1000));
}

}  // namespace
