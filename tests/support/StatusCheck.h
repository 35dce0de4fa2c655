// Checks texts read from the board against what workers post: empty, or the status text of
// the slot's own channel and kind, with a count that never goes backwards.
#pragma once

#include <array>
#include <string>

namespace testing_support {

// "[CH 005]ARS Wait...." for channel 5: the status text up to its count.
std::string StatusPrefix(int channel);

class StatusCheck {
public:
    // With `allowRestarts`, a count may go back, as when a new worker takes the channel (and
    // a reader may miss its first texts): then only the form of each text is checked.
    explicit StatusCheck(bool allowRestarts = false) : allowRestarts_(allowRestarts) {
        lastCount_.fill(-1);
    }

    // One text read from `channel`'s slot.
    void See(int channel, const std::string& text);
    // One line of a listing: "N:" and the text of slot N, at position `index` of the listing.
    void SeeLine(int index, const std::string& line);

    long long Texts() const { return texts_; }
    long long Empty() const { return empty_; }
    long long Malformed() const { return malformed_; }
    long long Backwards() const { return backwards_; }
    long long Problems() const { return malformed_ + backwards_; }
    const std::string& FirstProblem() const { return firstProblem_; }

private:
    void Problem(long long& counter, const std::string& what);

    bool allowRestarts_;
    std::array<long long, 200> lastCount_{};
    long long texts_ = 0, empty_ = 0, malformed_ = 0, backwards_ = 0;
    std::string firstProblem_;
};

}  // namespace testing_support
