// The headless driver's failed checks, as GoogleTest failures of the running test.
#include "headless_driver.h"

#include <gtest/gtest.h>

void HeadlessDriver::Fail(const char* file, int line, const std::string& message)
{
    ADD_FAILURE_AT(file, line) << message;
}
