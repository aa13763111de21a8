// nx_window_probe: looks at another program's dialog from outside, as a user sees it, for the
// package test under Wine. The window is the visible top-level window whose title begins
// with TITLE; controls are named by their dialog control id.
//
//   nx_window_probe wait TITLE MS        wait up to MS ms for the window; prints its handle
//   nx_window_probe count TITLE          how many such windows there are
//   nx_window_probe text TITLE ID        the control's text (UTF-8)
//   nx_window_probe selected TITLE ID    the text of a drop-down list's selected entry
//   nx_window_probe enabled TITLE ID     1 when the control is enabled, else 0
//   nx_window_probe click TITLE ID       clicks a push button (posted: a click that opens a
//                                        message box must not wait for it)
//   nx_window_probe foreground TITLE MS  wait up to MS ms until the window is the foreground one
//   nx_window_probe close TITLE          asks the window to close (as its close box does)
// Exit status 0 when the window (and control) was found and the condition holds, 1 otherwise,
// 2 for a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const DWORD kSendTimeoutMs = 5000;
const DWORD kPollMs = 50;

std::wstring Wide(const char* text)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], length);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string Utf8(const std::wstring& text)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length > 0 ? length : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &narrow[0], length, nullptr, nullptr);
    narrow.resize(narrow.size() - 1);
    return narrow;
}

struct Search {
    std::wstring prefix;
    std::vector<HWND> found;
};

BOOL CALLBACK Collect(HWND window, LPARAM param)
{
    Search* search = reinterpret_cast<Search*>(param);
    if (!IsWindowVisible(window))
        return TRUE;
    wchar_t title[515] = {};
    GetWindowTextW(window, title, 515);
    if (std::wstring(title).compare(0, search->prefix.size(), search->prefix) == 0)
        search->found.push_back(window);
    return TRUE;
}

std::vector<HWND> WindowsTitled(const std::wstring& prefix)
{
    Search search{prefix, {}};
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForWindow(const std::wstring& prefix, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        std::vector<HWND> found = WindowsTitled(prefix);
        if (!found.empty())
            return found.front();
        if (GetTickCount() - start >= timeoutMs)
            return nullptr;
        Sleep(kPollMs);
    }
}

std::wstring TextOf(HWND control)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &length))
        return std::wstring();
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                        kSendTimeoutMs, &copied);
    text.resize(copied);
    return text;
}

int Usage()
{
    std::fputs("usage: nx_window_probe wait|count|text|selected|enabled|click|foreground|close TITLE [ID|MS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::wstring title = Wide(argv[2]);
    const long number = argc > 3 ? std::strtol(argv[3], nullptr, 10) : -1;

    if (command == "count") {
        std::printf("%u\n", static_cast<unsigned>(WindowsTitled(title).size()));
        return 0;
    }
    if (command == "wait") {
        if (number < 0)
            return Usage();
        HWND window = WaitForWindow(title, static_cast<DWORD>(number));
        if (window == nullptr) {
            std::printf("no window titled '%s' within %ld ms\n", argv[2], number);
            return 1;
        }
        std::printf("window %p\n", static_cast<void*>(window));
        return 0;
    }
    HWND window = WaitForWindow(title, 0);
    if (window == nullptr) {
        std::printf("no window titled '%s'\n", argv[2]);
        return 1;
    }
    if (command == "foreground") {
        if (number < 0)
            return Usage();
        const DWORD start = GetTickCount();
        while (GetForegroundWindow() != window) {
            if (GetTickCount() - start >= static_cast<DWORD>(number)) {
                std::printf("not in the foreground\n");
                return 1;
            }
            Sleep(kPollMs);
        }
        std::printf("foreground %p\n", static_cast<void*>(window));
        return 0;
    }
    if (command == "close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    }
    if (number < 0)
        return Usage();
    HWND control = GetDlgItem(window, static_cast<int>(number));
    if (control == nullptr) {
        std::printf("no control %ld\n", number);
        return 1;
    }
    if (command == "text") {
        std::printf("%s\n", Utf8(TextOf(control)).c_str());
        return 0;
    }
    if (command == "selected") {
        DWORD_PTR index = 0, length = 0;
        if (!SendMessageTimeoutW(control, CB_GETCURSEL, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &index) ||
            static_cast<LRESULT>(index) == CB_ERR ||
            !SendMessageTimeoutW(control, CB_GETLBTEXTLEN, index, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &length) ||
            static_cast<LRESULT>(length) == CB_ERR) {
            std::printf("no selection\n");
            return 1;
        }
        std::wstring text(length + 1, L'\0');
        SendMessageTimeoutW(control, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(&text[0]), SMTO_ABORTIFHUNG,
                            kSendTimeoutMs, &length);
        text.resize(length);
        std::printf("%s\n", Utf8(text).c_str());
        return 0;
    }
    if (command == "enabled") {
        std::printf("%d\n", IsWindowEnabled(control) ? 1 : 0);
        return 0;
    }
    if (command == "click") {
        PostMessageW(control, BM_CLICK, 0, 0);
        return 0;
    }
    return Usage();
}
