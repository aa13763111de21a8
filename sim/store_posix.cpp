// The shared store on Linux: a file in /dev/shm mapped by every process, a robust
// process-shared mutex inside it (a process that dies holding it hands it on as
// EOWNERDEAD), flock(2) on the file for the attach and the discard, and a futex on the
// header's wake counter for the watchers.
#include "shared_store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace nxsim {

struct StoreOs::Os {
    std::string path;
    int fd = -1;
};

namespace {

// Returns /dev/shm only when it exists as a directory this process may write to; otherwise TMPDIR
// when it is set and not empty, else /tmp.
std::string StoreDirectory()
{
    struct stat info;
    if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

// The robust mutex lives in the header's lock bytes, so every process that maps the file sees the
// same mutex; the static_assert stops the build if pthread_mutex_t outgrows them.
pthread_mutex_t* MutexOf(Store* store)
{
    static_assert(sizeof(pthread_mutex_t) <= sizeof(StoreHeader::lock), "mutex fits the header");
    return reinterpret_cast<pthread_mutex_t*>(store->header.lock);
}

// Zeroes the whole store, then sets up the mutex as process-shared and robust, so that a holder
// that dies hands it on as EOWNERDEAD. The counters start at 1. It returns false only when the
// mutex cannot be initialised, and the header is written either way.
bool LayOut(Store* store)
{
    std::memset(store, 0, sizeof(Store));
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const bool ok = pthread_mutex_init(MutexOf(store), &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    store->header.magic = kStoreMagic;
    store->header.version = kStoreVersion;
    store->header.size = sizeof(Store);
    store->header.nextInstance = 1;
    store->header.nextSequence = 1;
    store->header.nextStatusOrder = 1;
    // Written last with release order: a reader whose acquire load in Defect sees 1 also sees
    // every field above. A creator that ends before this line leaves ready at 0, and the next
    // opener lays the store out again.
    __atomic_store_n(&store->header.ready, 1u, __ATOMIC_RELEASE);
    return ok;
}

// Why a mapped store cannot be used as it is; empty when it can.
std::string Defect(const Store& store)
{
    if (store.header.magic != kStoreMagic || store.header.version != kStoreVersion)
        return "it belongs to another version of the simulator";
    if (store.header.size != sizeof(Store))
        return "it has another size";
    if (__atomic_load_n(&store.header.ready, __ATOMIC_ACQUIRE) != 1)
        return "its creator ended before laying it out";
    return std::string();
}

}  // namespace

// The exclusive flock taken here is still held on success, since only the failure paths close the
// descriptor. The caller therefore holds the attach lock on return and gives it up with
// ReleaseAttachLock.
StoreOs* StoreOs::Open(const std::string& name, std::string* error, bool* fresh)
{
    const std::string path = StoreDirectory() + "/" + name + ".store";
    int fd = -1;
    struct stat opened;
    for (int attempt = 0;; ++attempt) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || attempt > 100) {
            *error = "cannot open the shared store '" + path + "': " + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        // Retried only on EINTR; any other flock failure falls through to the inode check.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // A process that left as the last one may have removed the file meanwhile.
        struct stat named;
        // Between open and flock, a departing last process may have unlinked the file. A matching
        // inode and device prove that the locked file is still the one under the name; otherwise
        // the loop closes and reopens it. It gives up with an error once attempt exceeds 100, that
        // is on the 102nd open.
        if (fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
            opened.st_dev == named.st_dev)
            break;
        close(fd);
    }
    bool ok = true;
    // A wrong size is wiped by truncating to 0 and then extending, so the whole file reads as
    // zeros before LayOut.
    const bool sized = opened.st_size == static_cast<off_t>(sizeof(Store));
    if (!sized)
        ok = ftruncate(fd, 0) == 0 && ftruncate(fd, sizeof(Store)) == 0;
    void* memory = ok ? mmap(nullptr, sizeof(Store), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (memory == MAP_FAILED) {
        *error = "cannot map the shared store '" + path + "': " + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    Store* store = static_cast<Store*>(memory);
    *fresh = false;
    // A size of 0 means this call created the file; it is laid out without a warning. A correct
    // size goes through Defect, and any other size is replaced with a message.
    const std::string defect = sized ? Defect(*store) : (opened.st_size == 0 ? "new" : "it has another size");
    if (!defect.empty()) {
        if (defect != "new")
            std::fprintf(stderr, "nxkd_sim: replacing the shared store '%s': %s\n", path.c_str(), defect.c_str());
        // This runs while the flock is held, so no other opener can map a half-written store.
        if (!LayOut(store)) {
            *error = "cannot lay out the shared store '" + path + "'";
            munmap(memory, sizeof(Store));
            close(fd);
            return nullptr;
        }
        *fresh = true;
    }
    StoreOs* result = new StoreOs;
    result->store = store;
    result->os = new Os{path, fd};
    return result;
}

// Closing the descriptor also drops the flock if this object still holds it.
StoreOs::~StoreOs()
{
    munmap(store, sizeof(Store));
    close(os->fd);
    delete os;
}

void StoreOs::TakeAttachLock()
{
    while (flock(os->fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void StoreOs::ReleaseAttachLock() { flock(os->fd, LOCK_UN); }

// EOWNERDEAD still hands the mutex to this caller. pthread_mutex_consistent makes it usable again;
// without it the mutex would become unrecoverable at the next unlock. recovered tells the caller
// that the store may have been left mid-update.
void StoreOs::Lock(bool* recovered)
{
    *recovered = false;
    const int result = pthread_mutex_lock(MutexOf(store));
    if (result == EOWNERDEAD) {
        pthread_mutex_consistent(MutexOf(store));
        *recovered = true;
    }
}

void StoreOs::Unlock() { pthread_mutex_unlock(MutexOf(store)); }

// Only the name goes away: processes that have the file mapped keep using it, and a concurrent
// Open notices the removal through its inode check.
void StoreOs::Discard() { unlink(os->path.c_str()); }

std::uint32_t StoreOs::CurrentPid() { return static_cast<std::uint32_t>(getpid()); }

// Returns 0 when no such process is running, and otherwise a nonzero value tied to that process's
// start time. A reused pid with a later start therefore gives a different stamp.
std::uint64_t StoreOs::ProcessStamp(std::uint32_t pid)
{
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return 0;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) {
        // No /proc: the signal test is all there is.
        if (std::ifstream("/proc/self/stat"))
            return 0;
        // Without /proc, signal 0 only tests existence: EPERM still means a process of another
        // user exists, and 1 is the best stamp available.
        return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? 1 : 0;
    }
    // After the command in parentheses: state, then 18 fields, then the start time.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X" || state == "x")
        return 0;  // ended, not yet reaped
    std::string field;
    for (int i = 0; i < 18; ++i)
        fields >> field;
    unsigned long long start = 0;
    fields >> start;
    // The +1 keeps a start time of 0 from reading as "gone".
    return start + 1;
}

// This platform has no cross-process event delivery: Deliver and Release do nothing, and Hold
// always returns 0.
bool StoreOs::DeliversEvents() { return false; }

void StoreOs::Deliver(std::uint32_t, NxHandle64) {}

NxHandle64 StoreOs::Hold(std::uint32_t, NxHandle64) { return 0; }

void StoreOs::Release(NxHandle64) {}

// The counter is bumped before FUTEX_WAKE. A watcher that read the old value but has not yet slept
// gets an immediate return from FUTEX_WAIT, because the value no longer matches, and so cannot
// miss the wake.
void StoreOs::Wake()
{
    __atomic_add_fetch(&store->header.wakeSerial, 1u, __ATOMIC_ACQ_REL);
    syscall(SYS_futex, &store->header.wakeSerial, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps only if wakeSerial still equals seen; the timeout is relative. For example, 1500 ms
// becomes 1 s plus 500000000 ns. A wake, a timeout, a signal and a mismatch all return alike, so
// callers must reread the counter.
void StoreOs::WaitWake(std::uint32_t seen, unsigned timeoutMs)
{
    struct timespec timeout;
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    syscall(SYS_futex, &store->header.wakeSerial, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

// realpath resolves symlinks and '..' only for paths that exist. For other paths, an absolute one
// is returned as given and a relative one is prefixed with the working directory, or left
// unchanged if getcwd fails.
std::string StoreOs::FullPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
        std::string full = resolved;
        std::free(resolved);
        return full;
    }
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) + "/" + path : path;
}

// The uid keeps each user's stores apart, the version gives a new layout its own file, and the
// 16-hex-digit path hash gives one store per full path.
std::string StoreNameFor(const std::string& fullPath)
{
    char name[96];
    std::snprintf(name, sizeof(name), "nxkd-sim-%u-v%u-%016llx", static_cast<unsigned>(getuid()), kStoreVersion,
                  static_cast<unsigned long long>(HashText(fullPath)));
    return name;
}

}  // namespace nxsim
