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

// Reads the JSON text `text` as json::parse does, its objects made with room for their members
// first. Arrays and objects nested over `deepest` end the reading with `tooDeep` set; text that
// is not JSON gives a discarded value.
json ReadJson(const std::string& text, int deepest, bool& tooDeep);

// Reads the JSON text `line` as ReadJson does, the elements of result.<streamed.member>
// handed to streamed.each when the reply's "id" is `id`. Arrays and objects nested over
// `deepest` end the reading with `tooDeep` set; text that is not JSON gives a discarded value.
json ReadReply(const std::string& line, long long id, const Streamed& streamed, int deepest,
               bool& tooDeep);

}  // namespace ctl
