#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "models/AccessEvent.h"

namespace qb {

// A list of logged events that shares its events and its storage: an event in a list is immutable,
// and a copy of a list is a view of the same buffer, so publishing a log with a few new events at
// its head and a few old ones gone from its end costs those events, not the log's length. Every
// holder still sees its own list unchanged: a slot is written by the one list that claimed it, and
// an edit in the middle is made in place only by a list that holds its buffer alone; otherwise the
// list moves to a buffer of its own first.
class AccessEventList {
public:
    using Shared = std::shared_ptr<const AccessEvent>;
    using value_type = AccessEvent;
    using size_type = std::size_t;
    using reference = const AccessEvent&;
    using const_reference = const AccessEvent&;

private:
    // The time and held flag sit beside the pointer: retention reads them without the events.
    struct Entry {
        Shared event;
        Date timestamp;
        bool held = false;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = AccessEvent;
        using difference_type = std::ptrdiff_t;
        using pointer = const AccessEvent*;
        using reference = const AccessEvent&;

        const_iterator() = default;
        explicit const_iterator(const Entry* at) : at_(at) {}

        reference operator*() const { return *at_->event; }
        pointer operator->() const { return at_->event.get(); }
        reference operator[](difference_type n) const { return *at_[n].event; }
        // The shared event this position holds.
        const Shared& shared() const { return at_->event; }

        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { auto old = *this; ++at_; return old; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { auto old = *this; --at_; return old; }
        const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;
        friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

    private:
        const Entry* at_ = nullptr;
    };
    using iterator = const_iterator;

    AccessEventList() = default;
    AccessEventList(std::initializer_list<AccessEvent> events);
    // Each event is copied once into the list.
    AccessEventList(const std::vector<AccessEvent>& events);  // NOLINT(google-explicit-constructor)
    // Empty pointers are left out.
    explicit AccessEventList(std::vector<Shared> events);

    size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    const AccessEvent& operator[](size_t i) const { return *entry(i).event; }
    const AccessEvent& at(size_t i) const;
    const AccessEvent& front() const { return *entry(0).event; }
    const AccessEvent& back() const { return *entry(size() - 1).event; }
    const_iterator begin() const { return const_iterator(empty() ? nullptr : &entry(0)); }
    const_iterator end() const { return const_iterator(empty() ? nullptr : &entry(0) + size()); }

    const Shared& shared(size_t i) const { return entry(i).event; }
    Date timestampAt(size_t i) const { return entry(i).timestamp; }
    bool heldAt(size_t i) const { return entry(i).held; }

    // Changes entry i in a copy of its event that takes its place, so nobody sharing it sees it change.
    template <class Change>
    void edit(size_t i, Change&& change) {
        AccessEvent copy = at(i);
        change(copy);
        replace(i, std::move(copy));
    }
    void replace(size_t i, AccessEvent event);

    void reserve(size_t count);
    void push_back(AccessEvent event);
    void push_back(Shared event);
    void pushFront(Shared event);
    // Appends the events of another list, sharing them.
    void append(const AccessEventList& other);
    void clear();

    // Removes the entries the predicate (taking a const AccessEvent&) holds for; how many went.
    template <class Predicate>
    size_t removeIf(Predicate&& predicate) {
        std::vector<bool> drop(size());
        for (size_t i = 0; i < drop.size(); ++i) drop[i] = predicate(*entry(i).event);
        return removeAt(drop);
    }
    // Removes the entries whose flag is set, by position. Entries going from the end cost nothing.
    size_t removeAt(const std::vector<bool>& drop);

    // A value copy of every event, for callers that keep plain records.
    std::vector<AccessEvent> copies() const;
    operator std::vector<AccessEvent>() const { return copies(); }  // NOLINT(google-explicit-constructor)

    // Equal events in the same order, shared or not.
    friend bool operator==(const AccessEventList& a, const AccessEventList& b);

private:
    // Slots of fixed number that never move; the claimed ones are [low, high).
    struct Buffer {
        explicit Buffer(size_t capacity, size_t start) : slots(capacity), low(start), high(start) {}
        std::vector<Entry> slots;
        std::atomic<size_t> low;
        std::atomic<size_t> high;
    };

    static Entry entryOf(Shared event);
    const Entry& entry(size_t i) const { return buffer_->slots[begin_ + i]; }
    Entry& slot(size_t i) { return buffer_->slots[begin_ + i]; }
    // Moves the list into a buffer of its own with that many free slots before and after it.
    void placeIn(size_t frontRoom, size_t backRoom);
    // Whether this list may write its own entries in place: nobody else holds its buffer.
    bool ownsBuffer() const { return buffer_ && buffer_.use_count() == 1; }

    std::shared_ptr<Buffer> buffer_;
    size_t begin_ = 0;  // the list's slots in the buffer
    size_t end_ = 0;
};

}  // namespace qb
