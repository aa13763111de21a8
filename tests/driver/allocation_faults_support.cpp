// The nothrow operator new of this test program, which the driver library loaded into it
// uses as well: it allocates through the ordinary operator new (so the sanitizers' matching
// delete applies) and fails once when a test asks for it.
#include "allocation_faults.h"

#include <atomic>
#include <new>

namespace {

std::atomic<bool> failNext{false};

}  // namespace

void allocation_faults::FailNextNothrowNew()
{
    failNext = true;
}

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    if (failNext.exchange(false))
        return nullptr;
    try {
        return ::operator new(bytes);
    } catch (...) {
        return nullptr;
    }
}
