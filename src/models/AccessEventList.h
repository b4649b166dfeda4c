#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "models/AccessEvent.h"

namespace qb {

// A list of logged events that shares its events: an event in a list is immutable, so copying the
// list (a published log announcing a new value while it keeps the old one) copies pointers, never
// events, and two lists, rows or alerts naming one event hold the same one. Writing to an entry
// through the list puts a copy of that event in its place first.
class AccessEventList {
public:
    using Shared = std::shared_ptr<const AccessEvent>;
    using value_type = AccessEvent;
    using size_type = std::size_t;
    using reference = const AccessEvent&;
    using const_reference = const AccessEvent&;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = AccessEvent;
        using difference_type = std::ptrdiff_t;
        using pointer = const AccessEvent*;
        using reference = const AccessEvent&;

        const_iterator() = default;
        explicit const_iterator(std::vector<Shared>::const_iterator at) : at_(at) {}

        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        reference operator[](difference_type n) const { return *at_[n]; }
        // The shared event this position holds.
        const Shared& shared() const { return *at_; }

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
        std::vector<Shared>::const_iterator at_;
    };
    using iterator = const_iterator;

    AccessEventList() = default;
    AccessEventList(std::initializer_list<AccessEvent> events);
    // Each event is copied once into the list.
    AccessEventList(const std::vector<AccessEvent>& events);  // NOLINT(google-explicit-constructor)
    // Empty pointers are left out.
    explicit AccessEventList(std::vector<Shared> events);

    size_t size() const { return events_.size(); }
    bool empty() const { return events_.empty(); }
    const AccessEvent& operator[](size_t i) const { return *events_[i]; }
    // Reads an entry of a list that is not const without copying it, as operator[] would.
    const AccessEvent& at(size_t i) const { return *events_.at(i); }
    const AccessEvent& front() const { return *events_.front(); }
    const AccessEvent& back() const { return *events_.back(); }
    const_iterator begin() const { return const_iterator(events_.cbegin()); }
    const_iterator end() const { return const_iterator(events_.cend()); }

    const Shared& shared(size_t i) const { return events_[i]; }
    const std::vector<Shared>& sharedEvents() const { return events_; }

    // A writable entry: a copy of the event takes its place, so nobody sharing it sees it change.
    // Every call copies; read with at() or through a const list.
    AccessEvent& operator[](size_t i) { return mutableAt(i); }
    AccessEvent& mutableAt(size_t i);

    void reserve(size_t count) { events_.reserve(count); }
    void push_back(AccessEvent event);
    void push_back(Shared event);
    void pushFront(Shared event);
    // Appends the events of another list, sharing them.
    void append(const AccessEventList& other);
    void replace(size_t i, AccessEvent event);
    void clear() { events_.clear(); }

    // Removes the entries the predicate (taking a const AccessEvent&) holds for; how many went.
    template <class Predicate>
    size_t removeIf(Predicate&& predicate) {
        return std::erase_if(events_, [&](const Shared& e) { return predicate(*e); });
    }
    // Removes the entries whose flag is set, by position.
    size_t removeAt(const std::vector<bool>& drop);

    // A value copy of every event, for callers that keep plain records.
    std::vector<AccessEvent> copies() const;
    operator std::vector<AccessEvent>() const { return copies(); }  // NOLINT(google-explicit-constructor)

    // Equal events in the same order, shared or not.
    friend bool operator==(const AccessEventList& a, const AccessEventList& b);

private:
    std::vector<Shared> events_;
};

}  // namespace qb
