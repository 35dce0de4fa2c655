// A manager's reply read as it is parsed, for the large ones (a tail of 1,000 lines, a status
// of every channel): the elements of one array of the result are handed over one at a time and
// not kept, so that no document of the whole reply is built, copied or freed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/ManagerReply.h"

namespace ctl {

// Which array is handed over, and how.
struct Streamed {
    // The result's member whose elements are handed over; the result keeps it, empty.
    std::string member;
    // Each element as it is read, in order, built with only the members `kept` (all when
    // empty) when it is an object.
    std::function<void(const json&)> each;
    std::vector<std::string> kept;
};

// Why a reading stopped before the end of a text that no manager sends.
enum class Oversize {
    None,
    TooDeep,  // arrays and objects nested over DeepestReply
    TooMany,  // more than MostValuesInAReply values
};

// Reads the JSON text `text` as json::parse does, its objects made with room for their members
// first. A text past the bounds of a reply ends the reading with `oversize` set; text that is
// not JSON gives a discarded value.
json ReadJson(const std::string& text, Oversize& oversize);

// Reads the JSON text `line` as ReadJson does, the elements of result.<streamed.member>
// handed to streamed.each when the reply's "id" is `id`.
json ReadReply(const std::string& line, long long id, const Streamed& streamed, Oversize& oversize);

}  // namespace ctl
