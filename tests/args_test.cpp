// The worker's reading of a channel number, including numbers at and past the 32-bit limits.
#include <gtest/gtest.h>

#include "worker/ChannelArgs.h"

namespace {

// Runs ParseChannelNumber over a table of texts, checking both the value it returns and the flag
// it sets through its second argument, then checks how ParseChannelArgs fills the kind and channel
// and which kinds StatusFormat has a text for.
struct NumberCase {
    const char* text;
    long long value;
    bool fits;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ChannelNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ChannelNumberTest, ReadsLikeTheCLibrary) {
    // Starts false, so a true seen afterwards must have been set by the call.
    bool fits = false;
    EXPECT_EQ(ParseChannelNumber(GetParam().text, fits), GetParam().value);
    EXPECT_EQ(fits, GetParam().fits);
}

// Text without leading digits reads as 0 and still fits. Past 32 bits the value stays wide and
// only the flag turns false: 4294967301 is 2^32 + 5, which would pass for channel 5 if it were cut
// to 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ChannelNumberTest,
    ::testing::Values(NumberCase{"5", 5, true}, NumberCase{"", 0, true}, NumberCase{"x", 0, true},
                      NumberCase{"12x", 12, true}, NumberCase{"  \t\n+7", 7, true},
                      NumberCase{"-3", -3, true}, NumberCase{"- 3", 0, true},
                      NumberCase{"+-3", 0, true}, NumberCase{"007", 7, true},
                      NumberCase{"2147483647", 2147483647LL, true},
                      NumberCase{"2147483648", 2147483648LL, false},
                      NumberCase{"-2147483648", -2147483648LL, true},
                      NumberCase{"-2147483649", -2147483649LL, false},
                      NumberCase{"4294967301", 4294967301LL, false},
                      NumberCase{"99999999999999999999999999", 1LL << 40, false}));

TEST(ChannelArgs, DefaultsAndKinds) {
    const char* none[] = {"Lintack"};
    auto args = ParseChannelArgs(1, none);
    EXPECT_EQ(args.ChannelKind, 'A');
    EXPECT_EQ(args.Channel, 0);

    // An empty first argument differs from a missing one: the kind becomes '\0' instead of the
    // default 'A', and no status text belongs to it.
    const char* empty[] = {"Lintack", "", "5"};
    args = ParseChannelArgs(3, empty);
    EXPECT_EQ(args.ChannelKind, '\0');
    EXPECT_EQ(args.Channel, 5);
    EXPECT_FALSE(StatusFormat(args.ChannelKind));

    EXPECT_STREQ(*StatusFormat('A'), "[CH %03d]ARS Wait....%d");
    EXPECT_STREQ(*StatusFormat('F'), "[CH %03d]FAX Wait....%d");
    EXPECT_FALSE(StatusFormat('a'));
    EXPECT_FALSE(StatusFormat('f'));
}

}  // namespace
