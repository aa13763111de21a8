// The driver allocates its class factory and driver objects with the nothrow operator new;
// this test program replaces that operator so that a test can make the next one fail.
#pragma once

namespace allocation_faults {

// The next nothrow allocation in the process (the driver's only kind) returns null.
void FailNextNothrowNew();

}  // namespace allocation_faults
