// An event of the core with any number of listeners, as Qt's signals or libuv's handles have
// them: the window, the control socket and the tests each listen for themselves, and nobody has
// to look again and again whether something happened.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Keeps a listener connected for as long as it lives; a listener that outlives its signal, or a
// signal that outlives its listener, is no harm either way.
class Connection {
public:
    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            Disconnect();
            Drop = std::move(other.Drop);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { Disconnect(); }

    void Disconnect() {
        if (auto drop = std::exchange(Drop, nullptr)) drop();
    }

private:
    template <class...>
    friend class Signal;
    explicit Connection(std::function<void()> drop) : Drop(std::move(drop)) {}
    std::function<void()> Drop;
};

template <class... Args>
class Signal {
public:
    using Listener = std::function<void(Args...)>;

    Signal() : Listeners(std::make_shared<List>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Calls `listener` at every Emit until the connection goes.
    [[nodiscard]] Connection Connect(Listener listener) {
        const std::uint64_t id = ++Listeners->Last;
        Listeners->Entries.push_back({id, std::make_shared<Listener>(std::move(listener))});
        return Connection([weak = std::weak_ptr<List>(Listeners), id] {
            if (auto list = weak.lock())
                std::erase_if(list->Entries, [id](const Entry& entry) { return entry.Id == id; });
        });
    }

    // Calls every listener connected now; one that a listener disconnects on the way is not
    // called any more, and one connected on the way is called from the next time on.
    void Emit(Args... args) const {
        // Held here: a listener may end the signal's owner on the way.
        const auto list = Listeners;
        const auto entries = list->Entries;
        for (const auto& entry : entries) {
            const bool still = std::any_of(list->Entries.begin(), list->Entries.end(),
                                           [&](const Entry& now) { return now.Id == entry.Id; });
            if (still) (*entry.Call)(args...);
        }
    }

private:
    struct Entry {
        std::uint64_t Id;
        std::shared_ptr<Listener> Call;
    };
    struct List {
        std::vector<Entry> Entries;
        std::uint64_t Last = 0;
    };
    std::shared_ptr<List> Listeners;
};
