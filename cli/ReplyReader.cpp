#include "cli/ReplyReader.h"

#include <algorithm>

namespace ctl {

namespace {

// An object grows a member at a time, and each growth copies its members, values and all, since
// its members' keys are const: a status whose channels come first was copied whole four times
// as its object grew, which doubled the time it took to read. So an object is made with room
// for 16 members (a status has 12, a channel 13), but only the first 4,096 of a reply, more
// than any reply of a manager has: room made ahead costs a reply of many small objects no more
// than 3 MiB.
constexpr std::size_t RoomOfAnObject = 16;
constexpr std::size_t ObjectsWithRoom = 4096;

// Builds the document as nlohmann's own parser does, a container at a time, but hands over the
// streamed array's elements as each is complete and skips the members they need not keep.
class ReplySax final : public nlohmann::json_sax<json> {
public:
    ReplySax(long long id, const Streamed& streamed) : id_(id), streamed_(streamed) {}

    json Root;
    Oversize Refused = Oversize::None;

    bool null() override { return Value(nullptr); }
    bool boolean(bool value) override { return Value(value); }
    bool number_integer(number_integer_t value) override { return Value(value); }
    bool number_unsigned(number_unsigned_t value) override { return Value(value); }
    bool number_float(number_float_t value, const string_t&) override { return Value(value); }
    // Copied, not moved, so that the lexer's own buffer keeps its room for the next string. An
    // element of the streamed array that is a string (tail's plain lines) is handed over in one
    // value kept for all of them, neither placed nor freed.
    bool string(string_t& value) override {
        if (!InStreamed()) return Value(value);
        text_.get_ref<string_t&>().assign(value);
        streamed_.each(text_);
        return true;
    }
    bool binary(binary_t& value) override { return Value(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return Open(json::object()); }
    bool start_array(std::size_t) override { return Open(json::array()); }
    bool key(string_t& key) override {
        key_ = std::move(key);
        return true;
    }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    std::size_t Depth() const { return open_.size() + skipping_; }

    // Whether the value about to come is an element of the streamed array, or a member of one
    // that it need not keep.
    bool InStreamed() const { return streaming_ && open_.size() == 3 && open_.back()->is_array(); }
    bool Skipped() const {
        if (skipping_ > 0) return true;
        if (!streaming_ || open_.size() != 4 || !open_.back()->is_object()) return false;
        const auto& kept = streamed_.kept;
        return !kept.empty() && std::find(kept.begin(), kept.end(), key_) == kept.end();
    }

    // Places `value` where the parse stands; the container it becomes, when it is one.
    json* Place(json value) {
        if (open_.empty()) {
            Root = std::move(value);
            return &Root;
        }
        json& parent = *open_.back();
        if (parent.is_array())
            return &parent.get_ref<json::array_t&>().emplace_back(std::move(value));
        // The reply's id, as a manager writes it, comes before its result.
        if (open_.size() == 1 && key_ == "id") idSeen_ = value == id_;
        // result.<member>, an array, in the reply to the request asked.
        if (open_.size() == 2 && !streamed_.member.empty())
            streaming_ =
                idSeen_ && value.is_array() && key_ == streamed_.member && &parent == ResultOf();
        return &(parent[key_] = std::move(value));
    }
    json* ResultOf() {
        const auto found = Root.find("result");
        return found == Root.end() ? nullptr : &*found;
    }

    // One more value: false past the most a reply may keep. The streamed array's elements are
    // handed over and not kept, and do not count.
    bool Counted() {
        if ((streaming_ && open_.size() >= 3) || ++values_ <= MostValuesInAReply) return true;
        Refused = Oversize::TooMany;
        return false;
    }

    bool Value(json value) {
        if (!Counted()) return false;
        if (Skipped()) return true;
        Place(std::move(value));
        if (InStreamed()) HandOver();
        return true;
    }
    bool Open(json container) {
        if (Depth() >= static_cast<std::size_t>(DeepestReply)) {
            Refused = Oversize::TooDeep;
            return false;
        }
        if (!Counted()) return false;
        if (Skipped()) {
            ++skipping_;
            return true;
        }
        json* placed = Place(std::move(container));
        if (placed->is_object() && objectsWithRoom_ < ObjectsWithRoom) {
            placed->get_ref<json::object_t&>().reserve(RoomOfAnObject);
            ++objectsWithRoom_;
        }
        open_.push_back(placed);
        return true;
    }
    bool Close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        const bool streamedArray = streaming_ && open_.size() == 3;
        open_.pop_back();
        if (streamedArray) {
            streaming_ = false;
        } else if (InStreamed()) {
            HandOver();
        }
        return true;
    }
    // The streamed array's last element is complete: handed over, and not kept.
    void HandOver() {
        auto& elements = open_.back()->get_ref<json::array_t&>();
        streamed_.each(elements.back());
        elements.pop_back();
    }

    const long long id_;
    const Streamed& streamed_;
    std::vector<json*> open_;  // the containers the parse is in, outermost first
    std::size_t objectsWithRoom_ = 0;
    std::size_t values_ = 0;
    std::size_t skipping_ = 0;  // how deep in a value that is not kept
    string_t key_;
    json text_ = string_t();
    bool idSeen_ = false;
    bool streaming_ = false;
};

}  // namespace

json ReadJson(const std::string& text, Oversize& oversize) {
    const Streamed nothing;
    ReplySax sax(0, nothing);
    const bool whole = json::sax_parse(text, &sax);
    oversize = sax.Refused;
    return whole ? std::move(sax.Root) : json(json::value_t::discarded);
}

json ReadReply(const std::string& line, long long id, const Streamed& streamed,
               Oversize& oversize) {
    ReplySax sax(id, streamed);
    const bool whole = json::sax_parse(line, &sax);
    oversize = sax.Refused;
    if (!whole) return json(json::value_t::discarded);
    // A reply whose id came after its result: its elements were kept, and are handed over now.
    json& reply = sax.Root;
    if (Field(reply, "id") == id && Field(reply, "result").is_object())
        if (json& elements = reply["result"][streamed.member]; elements.is_array()) {
            for (const json& element : elements) streamed.each(element);
            elements.clear();
        }
    return std::move(reply);
}

}  // namespace ctl
