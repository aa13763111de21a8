// File search on POSIX: FindFirstFileW for one exact path, as the settings program looks
// for its README. A path written with backslashes names the same file with slashes.
#include "objects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// What a search handle stands for: nothing is left to enumerate after the first entry.
struct FileSearch {
    std::string path;
};

}  // namespace

HANDLE WINAPI FindFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW found)
{
    if (path == nullptr || found == nullptr || path[0] == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string native = nxplat::Utf16ToUtf8(path);
    std::replace(native.begin(), native.end(), '\\', '/');
    struct stat entry;
    if (native.find_first_of("*?") != std::string::npos || stat(native.c_str(), &entry) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::memset(found, 0, sizeof(*found));
    found->dwFileAttributes = S_ISDIR(entry.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    const size_t slash = native.find_last_of('/');
    const std::u16string name = nxplat::Utf8ToUtf16(slash == std::string::npos ? native : native.substr(slash + 1));
    const size_t length = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length), found->cFileName);
    return reinterpret_cast<HANDLE>(new FileSearch{native});
}

BOOL WINAPI FindClose(HANDLE search)
{
    if (search == nullptr || search == INVALID_HANDLE_VALUE)
        return FALSE;
    delete reinterpret_cast<FileSearch*>(search);
    return TRUE;
}
