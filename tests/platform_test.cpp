// The platform layer's own failures, where a caller could not otherwise see them.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// A descriptor number nothing has open: above any limit on open files.
constexpr int NotOpen = 1 << 30;

struct UnplaceableCase {
    const char* label;
    bool input;    // the child's input, else its output, is the descriptor not open
    bool batched;  // started as one of a batch, which resets the signals in its own way
};
void PrintTo(const UnplaceableCase& c, std::ostream* os) { *os << c.label; }

class UnplaceableDescriptor : public ::testing::TestWithParam<UnplaceableCase> {};

// A child that cannot put a descriptor in place never runs the program: the start fails with
// the reason, rather than a program that reads or writes where nobody meant it to.
TEST_P(UnplaceableDescriptor, FailsTheStartAndRunsNothing) {
    testing_support::ScopedTempFolder folder;
    const std::string marker = folder.Path() + "/ran";
    platform::SpawnOptions options;
    if (GetParam().input) {
        options.input = platform::Stdio::Fd;
        options.inputFd = NotOpen;
    } else {
        options.output = platform::Stdio::Fd;
        options.outputFd = NotOpen;
    }
    std::error_code error;
    platform::SpawnBatch batch;
    if (GetParam().batched) {
        batch = platform::SpawnBatch::Prepare({}, {}, error);
        ASSERT_FALSE(error) << error.message();
        options.batch = &batch;
    }
    auto process = platform::Process::Spawn("/usr/bin/touch", {marker}, options, error);
    EXPECT_EQ(error, std::errc::bad_file_descriptor) << error.message();
    EXPECT_FALSE(process);
    if (process) process.WaitFor(20s);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Streams, UnplaceableDescriptor,
                         ::testing::Values(UnplaceableCase{"Input", true, false},
                                           UnplaceableCase{"Output", false, false},
                                           UnplaceableCase{"OutputInABatch", false, true}),
                         [](const auto& row) { return std::string(row.param.label); });

}  // namespace
