#include "product_texts.h"

#include "strings/string_ids.h"

const WCHAR kProductName[] = _T("BRIXEN");

CString LoadWindowTitle()
{
    CString title;
    title.LoadString(IDS_STR_TITLE);
    title.Replace(_T("__MODEL__"), kProductName);
    return title;
}

namespace {

// The key the driver package's installation writes: the package folder (default value),
// the version and the copyright texts.
const WCHAR kPackageKeyClsid[] = _T("{D47F0E2B-3C95-4e61-8B0A-5F16E2C9A7D8}");
const WCHAR kPackageKeyName[] = _T("NXKY0650");
// Values are read into a buffer of this size; a larger value counts as missing.
constexpr DWORD kPackageValueBytes = 360;

// Reads one string value of the package key; false when the key or the value is missing
// or the value does not fit the buffer.
bool ReadPackageValue(const WCHAR* name, CString* value)
{
    CString subKey;
    subKey.Format(_T("%s\\%s\\%s"), _T("CLSID"), kPackageKeyClsid, kPackageKeyName);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    bool read = false;
    DWORD size = 0;
    // The size first: a value that would not fit is not read at all.
    if (RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        size < kPackageValueBytes) {
        WCHAR buffer[kPackageValueBytes / sizeof(WCHAR) + 1] = {};
        DWORD bufferSize = kPackageValueBytes;
        if (RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bufferSize) ==
            ERROR_SUCCESS) {
            buffer[kPackageValueBytes / sizeof(WCHAR)] = 0;  // a value stored without its terminator
            *value = buffer;
            read = true;
        }
    }
    RegCloseKey(key);
    return read;
}

}  // namespace

CString LoadVersionLine()
{
    CString version;
    CString line;
    if (!ReadPackageValue(_T("version"), &version) || !line.LoadString(IDS_PROP_VER))
        return CString();
    line.Replace(_T("__MODEL__"), kProductName);
    line.Replace(_T("__VERSION__"), version);
    return line;
}

bool LoadCopyrightLine(CString* line)
{
    if (ReadPackageValue(_T("copyright"), line))
        return true;
    return line->LoadString(IDS_PROP_COPYR) != FALSE;
}

CString ReadmePath()
{
    CString folder;
    CString name;
    if (!ReadPackageValue(nullptr, &folder) || folder.IsEmpty() || !name.LoadString(IDS_README_NAME))
        return CString();
    CString path;
    path.Format(_T("%s\\%s"), folder.GetString(), name.GetString());
    return path;
}

bool ReadmeExists()
{
    const CString path = ReadmePath();
    if (path.IsEmpty())
        return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void OpenReadme()
{
    if (!ReadmeExists())
        return;
    ShellExecuteW(nullptr, _T("open"), ReadmePath(), _T(""), _T(""), SW_SHOW);
}
