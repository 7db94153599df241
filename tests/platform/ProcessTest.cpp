// The process itself and the calendar clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "host/process.h"

namespace {

TEST(Os, ExecutablePathNamesThisProgram) {
    EXPECT_EQ(std::filesystem::path(host::executablePath()).filename(), "platform_tests");
    EXPECT_EQ(host::currentProcessId(), static_cast<std::uint32_t>(::getpid()));
}

TEST(Os, MillisecondClockIsTheCalendarClock) {
    // The seconds clock may lag the finer one by a tick, never lead it.
    const std::int64_t before = host::calendarTime();
    const std::int64_t ms = host::calendarTimeMilliseconds();
    const std::int64_t after = host::calendarTime();
    EXPECT_GE(ms / 1000, before);
    EXPECT_LE(ms / 1000, after + 1);
}

}  // namespace
