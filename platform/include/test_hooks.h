// What tests and tools may read and set of the POSIX platform layer (Linux builds only).
#pragma once

#include "win32.h"

#include <string>
#include <vector>

namespace platform_test {

// Kernel-object style handles (events, threads, mutexes) created and not yet closed.
int LiveHandleCount();
// Threads started with CreateThread whose routine has not returned yet.
int LiveThreadCount();

struct MessageBoxRecord {
    HWND owner;
    std::string text;
    bool hasCaption;  // false when the caption pointer was null
    std::string caption;
    UINT type;
};
// MessageBoxA calls are recorded (and answered IDOK); tools may also print them.
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();

// WinExec command lines, in call order, with the value each call returned.
struct WinExecRecord {
    std::string commandLine;
    UINT show;
    UINT result;
};
std::vector<WinExecRecord> WinExecCalls();
void ClearWinExecCalls();

// ShellExecuteW calls, in call order: what was asked, the path handed to the document
// opener (the file with '/' separators; empty for a verb other than "open"), the value
// returned and the caller's COM apartment.
struct ShellExecuteRecord {
    std::string verb, file, parameters, directory;
    int show;
    std::string native;
    UINT result;
    std::string apartment;  // the calling thread's COM apartment: "STA", "MTA", "" for none
};
std::vector<ShellExecuteRecord> ShellExecutes();
void ClearShellExecutes();
// The program "open" hands documents to: "xdg-open" unless set. Empty: documents that exist
// are taken as opened without starting anything (for tests that only look at the records).
void SetDocumentOpener(const std::string& program);

// The in-process registry: emptied, or loaded from / saved to a file.
void ResetRegistry();
bool LoadRegistry(const std::string& path);
bool SaveRegistry(const std::string& path);

// What GetSystemDirectoryA reports; default "C:\Windows\system32".
void SetSystemDirectory(const std::string& directory);

// Platform calls a test can make fail, as a system short of resources refuses them: the
// call returns null (CreateFile: the invalid handle value) with GetLastError() set.
// CreateEvent counts CreateEventA and CreateEventW; CreateFileA and CreateFileW are the
// device I/O seam's opens.
enum class PlatformCall { CreateEvent, CreateThread, GlobalAlloc, GlobalLock, CreateFileA, CreateFileW };
constexpr int kPlatformCallKinds = 6;
const char* PlatformCallName(PlatformCall call);

// The n-th call of that kind from now on (1: the next one) fails; 0 disarms. One armed
// failure per kind at a time.
void FailNthCall(PlatformCall call, int n);
// Calls of that kind since the last ClearPlatformFaults, the failed one included.
int PlatformCallCount(PlatformCall call);
// Disarms every failure and zeroes the counts.
void ClearPlatformFaults();
// Counts one call of that kind and tells whether it is to fail: called at the entry of
// each of those calls.
bool PlatformCallFails(PlatformCall call);

// Called with each request code at the device I/O seam before the backend gets the request
// (from the thread that sends it); null removes it.
using DeviceRequestObserver = void (*)(DWORD code, void* context);
void SetDeviceRequestObserver(DeviceRequestObserver observer, void* context);
void ObserveDeviceRequest(DWORD code);

// Called at the device I/O seam after the backend answered a request, with the output
// buffer as the backend left it and its result: a test may rewrite any reply word, or the
// result (a pending mapping's block is the output too). Null removes it.
using DeviceReplyFilter = void (*)(DWORD code, void* out, DWORD outSize, BOOL* result, void* context);
void SetDeviceReplyFilter(DeviceReplyFilter filter, void* context);
void FilterDeviceReply(DWORD code, void* out, DWORD outSize, BOOL* result);

}  // namespace platform_test
