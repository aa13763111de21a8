// Stands in for the user's document viewer in the Wine scenarios' prefix, where it is
// registered as the program that opens .htm documents: appends the document it was asked
// to open (its first argument) as a UTF-8 line to the file NX_OPEN_LOG names, and ends.
// A GUI program, as viewers are: the shell's wait for a new program to be ready for input
// ends when it ends, and no console is made for it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    wchar_t logPath[MAX_PATH];
    if (GetEnvironmentVariableW(L"NX_OPEN_LOG", logPath, MAX_PATH) == 0)
        return 1;
    const std::wstring document = argc > 1 ? argv[1] : L"";
    const int size = WideCharToMultiByte(CP_UTF8, 0, document.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string line(static_cast<size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, document.c_str(), -1, &line[0], size, nullptr, nullptr);
    line.resize(line.size() - 1);
    line += "\n";
    // One write of the whole line: a reader never sees half of it.
    FILE* log = _wfopen(logPath, L"ab");
    if (log == nullptr)
        return 1;
    std::fwrite(line.data(), 1, line.size(), log);
    return std::fclose(log) == 0 ? 0 : 1;
}
