// nx_window_probe: looks at another program's dialog from outside, as a user sees it, for the
// package test and the Windows demo under Wine. The window is the visible top-level window
// whose title begins with TITLE, counted only once its start has returned (see
// wineauto::Settled): before that, its lists may still be empty. Controls are named by their
// dialog control id.
//
//   nx_window_probe wait TITLE MS        wait up to MS ms for the window; prints its handle
//   nx_window_probe count TITLE          how many such windows there are
//   nx_window_probe text TITLE ID [WANT MS]      the control's text (UTF-8)
//   nx_window_probe selected TITLE ID [WANT MS]  the text of a drop-down list's selected entry
//   nx_window_probe enabled TITLE ID [WANT MS]   1 when the control is enabled, else 0
//   nx_window_probe click TITLE ID       clicks a push button (posted: a click that opens a
//                                        message box must not wait for it)
//   nx_window_probe foreground TITLE MS  wait up to MS ms until the window is the foreground one
//   nx_window_probe close TITLE          asks the window to close (as its close box does)
// With WANT and MS, a reading waits up to MS ms until it gives WANT (the program changes its
// controls on its own time) and prints the last reading.
// Exit status 0 when the window (and control) was found and the condition holds, 1 otherwise,
// 2 for a usage error.
#include "win_automation.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// How long a command other than `wait` gives a window it finds to finish its start.
const DWORD kSettleMs = 10000;

HWND FirstTitled(const std::wstring& prefix)
{
    for (HWND window : wineauto::TopLevelWindows(0, true)) {
        if (wineauto::TextOf(window).compare(0, prefix.size(), prefix) == 0)
            return window;
    }
    return nullptr;
}

// The selected entry's text; false when the list has no selection.
bool SelectedText(HWND combo, std::wstring* text)
{
    LRESULT index = 0, length = 0;
    if (!wineauto::Send(combo, CB_GETCURSEL, 0, 0, &index) || index == CB_ERR ||
        !wineauto::Send(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0, &length) || length == CB_ERR)
        return false;
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    LRESULT copied = 0;
    if (!wineauto::Send(combo, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer.data()),
                        &copied) ||
        copied == CB_ERR)
        return false;
    text->assign(buffer.data(), static_cast<size_t>(copied));
    return true;
}

int Usage()
{
    std::fputs("usage: nx_window_probe wait|count|foreground|close TITLE [MS]\n"
               "       nx_window_probe text|selected|enabled TITLE ID [WANT MS]\n"
               "       nx_window_probe click TITLE ID\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string command = argv[1];
    const std::wstring title = wineauto::Wide(argv[2]);
    const long number = argc > 3 ? std::strtol(argv[3], nullptr, 10) : -1;
    auto find = [&] { return FirstTitled(title); };

    if (command == "count") {
        unsigned count = 0;
        for (HWND window : wineauto::TopLevelWindows(0, true))
            count += wineauto::TextOf(window).compare(0, title.size(), title) == 0 ? 1 : 0;
        std::printf("%u\n", count);
        return 0;
    }
    if (command == "wait") {
        if (number < 0)
            return Usage();
        HWND window = wineauto::WaitForSettledWindow(find, static_cast<DWORD>(number));
        if (window == nullptr) {
            std::printf("no window titled '%s' within %ld ms\n", argv[2], number);
            return 1;
        }
        std::printf("window %p\n", static_cast<void*>(window));
        return 0;
    }
    HWND window = wineauto::WaitForSettledWindow(find, kSettleMs);
    if (window == nullptr) {
        std::printf("no window titled '%s'\n", argv[2]);
        return 1;
    }
    if (command == "foreground") {
        if (number < 0)
            return Usage();
        if (!wineauto::PollUntil([&] { return GetForegroundWindow() == window; }, static_cast<DWORD>(number))) {
            std::printf("not in the foreground\n");
            return 1;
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
    if (command == "click") {
        PostMessageW(control, BM_CLICK, 0, 0);
        return 0;
    }

    std::function<bool(std::string*)> read;
    if (command == "text") {
        read = [&](std::string* out) {
            *out = wineauto::Utf8(wineauto::TextOf(control));
            return true;
        };
    } else if (command == "selected") {
        read = [&](std::string* out) {
            std::wstring text;
            const bool selected = SelectedText(control, &text);
            *out = selected ? wineauto::Utf8(text) : "no selection";
            return selected;
        };
    } else if (command == "enabled") {
        read = [&](std::string* out) {
            *out = IsWindowEnabled(control) ? "1" : "0";
            return true;
        };
    } else {
        return Usage();
    }
    std::string seen;
    bool ok = false;
    if (argc == 4) {
        ok = read(&seen);
    } else if (argc == 6) {
        const std::string want = argv[4];
        const DWORD bound = static_cast<DWORD>(std::strtoul(argv[5], nullptr, 10));
        ok = wineauto::PollUntilSettled([&] { return read(&seen) && seen == want; }, [&] { return window; }, bound);
    } else {
        return Usage();
    }
    std::printf("%s\n", seen.c_str());
    return ok ? 0 : 1;
}
