// Finds a message box shown by another process, reports it and answers it:
//   nx_message_box answer "TEXT" [SECONDS]
// Waits (bounded, default 60 s) for a visible top-level dialog window whose static text is
// TEXT, prints its caption, owner, buttons and process, presses its OK button and waits for
// it to close. Exit status 0 when the box was found with exactly one button and closed; 1 with
// the reason otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string ClassOf(HWND window)
{
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string TextOf(HWND window)
{
    char text[512] = {};
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    return text;
}

struct Children {
    std::vector<HWND> statics;
    std::vector<HWND> buttons;
};

BOOL CALLBACK CollectChild(HWND child, LPARAM context)
{
    Children* children = reinterpret_cast<Children*>(context);
    if (!IsWindowVisible(child))
        return TRUE;
    const std::string kind = ClassOf(child);
    if (_stricmp(kind.c_str(), "Static") == 0 && !TextOf(child).empty())
        children->statics.push_back(child);
    else if (_stricmp(kind.c_str(), "Button") == 0)
        children->buttons.push_back(child);
    return TRUE;
}

Children ChildrenOf(HWND window)
{
    Children children;
    EnumChildWindows(window, &CollectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

struct Search {
    std::string text;
    HWND found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM context)
{
    Search* search = reinterpret_cast<Search*>(context);
    if (!IsWindowVisible(window) || ClassOf(window) != "#32770")
        return TRUE;
    for (HWND text : ChildrenOf(window).statics) {
        if (TextOf(text) == search->text) {
            search->found = window;
            return FALSE;
        }
    }
    return TRUE;
}

template <typename Condition> bool PollUntil(Condition condition, DWORD boundMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount() - start >= boundMs)
            return false;
        Sleep(50);
    }
}

int Answer(const std::string& text, DWORD boundMs)
{
    Search search = {text, nullptr};
    if (!PollUntil([&] {
            search.found = nullptr;
            EnumWindows(&FindBox, reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        }, boundMs)) {
        std::fprintf(stderr, "nx_message_box: no message box with the text \"%s\"\n", text.c_str());
        return 1;
    }
    HWND box = search.found;
    DWORD pid = 0;
    GetWindowThreadProcessId(box, &pid);
    HWND owner = GetWindow(box, GW_OWNER);
    const Children children = ChildrenOf(box);
    std::printf("text=%s\n", text.c_str());
    std::printf("caption=%s\n", TextOf(box).c_str());
    std::printf("owner=%s\n", owner == nullptr ? "none" : "a window");
    std::string buttons;
    for (HWND button : children.buttons)
        buttons += (buttons.empty() ? "" : ",") + TextOf(button);
    std::printf("buttons=%s\n", buttons.c_str());
    std::printf("pid=%lu\n", static_cast<unsigned long>(pid));
    std::fflush(stdout);
    if (children.buttons.size() != 1) {
        std::fprintf(stderr, "nx_message_box: %zu buttons, not one\n", children.buttons.size());
        return 1;
    }
    // The OK button's own click, as a user's: the box ends with IDOK.
    PostMessageA(children.buttons[0], BM_CLICK, 0, 0);
    if (!PollUntil([&] { return !IsWindow(box); }, boundMs)) {
        std::fprintf(stderr, "nx_message_box: the box did not close after OK\n");
        return 1;
    }
    std::printf("closed=1\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "answer") != 0) {
        std::fprintf(stderr, "usage: nx_message_box answer \"TEXT\" [SECONDS]\n");
        return 2;
    }
    const DWORD seconds = argc > 3 ? static_cast<DWORD>(std::atoi(argv[3])) : 60;
    return Answer(argv[2], seconds * 1000);
}
