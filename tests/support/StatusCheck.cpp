/*
 * Judges status texts read from the board and tallies what is wrong with them. A listing line
 * loses its slot number and then takes the path of a single text: its form is checked first, and
 * only a well-formed count is compared with the last one kept for that channel.
 */
#include "support/StatusCheck.h"

#include <cstdio>

namespace testing_support {

std::string StatusPrefix(int channel) {
    char text[32];
    std::snprintf(text, sizeof text, "[CH %03d]%s Wait....", channel,
                  channel < 100 ? "ARS" : "FAX");
    return text;
}

namespace {

// The text as it can be shown in a report: unprintable bytes as \xNN.
std::string Printable(const std::string& text) {
    std::string shown;
    // As a signed char, 0xe9 would be sign-extended and print as \xffffffe9, too long for the
    // buffer.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '|') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace

void StatusCheck::Problem(long long& counter, const std::string& what) {
    ++counter;
    if (firstProblem_.empty()) firstProblem_ = what;
}

void StatusCheck::See(int channel, const std::string& text) {
    ++texts_;
    if (text.empty()) {
        ++empty_;
        return;
    }
    const std::string prefix = StatusPrefix(channel);
    const std::string digits = text.size() > prefix.size() ? text.substr(prefix.size()) : "";
    // For channel 5, "[CH 005]ARS Wait....12" leaves "12". Ten digits at most, and nothing else,
    // mean that std::stoll below can neither throw nor overflow.
    bool wellFormed = text.compare(0, prefix.size(), prefix) == 0 && !digits.empty() &&
                      digits.size() <= 10 && (digits == "0" || digits[0] != '0');
    for (char c : digits) wellFormed = wellFormed && c >= '0' && c <= '9';
    if (!wellFormed) {
        Problem(malformed_,
                "channel " + std::to_string(channel) + " read \"" + Printable(text) + "\"");
        return;
    }
    const long long count = std::stoll(digits);
    // The starting -1 lets a first count of 0 pass, and an equal count is no problem. A lower
    // count becomes the new mark, so 9, 3, 4 is one step back, not two.
    auto& last = lastCount_[static_cast<std::size_t>(channel)];
    if (count < last && !allowRestarts_)
        Problem(backwards_, "channel " + std::to_string(channel) + " went from " +
                                std::to_string(last) + " back to " + std::to_string(count));
    last = count;
}

void StatusCheck::SeeLine(int index, const std::string& line) {
    const std::string number = std::to_string(index) + ":";
    if (line.compare(0, number.size(), number) != 0) {
        ++texts_;
        Problem(malformed_, "line " + std::to_string(index) + " is \"" + Printable(line) + "\"");
        return;
    }
    See(index, line.substr(number.size()));
}

}  // namespace testing_support
