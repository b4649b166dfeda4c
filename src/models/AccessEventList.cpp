#include "models/AccessEventList.h"

#include <algorithm>

namespace qb {

AccessEventList::AccessEventList(std::initializer_list<AccessEvent> events) {
    events_.reserve(events.size());
    for (const auto& e : events) events_.push_back(std::make_shared<const AccessEvent>(e));
}

AccessEventList::AccessEventList(const std::vector<AccessEvent>& events) {
    events_.reserve(events.size());
    for (const auto& e : events) events_.push_back(std::make_shared<const AccessEvent>(e));
}

AccessEventList::AccessEventList(std::vector<Shared> events) : events_(std::move(events)) {
    std::erase(events_, nullptr);
}

AccessEvent& AccessEventList::mutableAt(size_t i) {
    // A fresh copy: whoever else holds the old event keeps it as it was.
    auto fresh = std::make_shared<AccessEvent>(*events_.at(i));
    AccessEvent& writable = *fresh;
    events_[i] = std::move(fresh);
    return writable;
}

void AccessEventList::push_back(AccessEvent event) {
    events_.push_back(std::make_shared<const AccessEvent>(std::move(event)));
}

void AccessEventList::push_back(Shared event) {
    if (event) events_.push_back(std::move(event));
}

void AccessEventList::pushFront(Shared event) {
    if (event) events_.insert(events_.begin(), std::move(event));
}

void AccessEventList::append(const AccessEventList& other) {
    events_.insert(events_.end(), other.events_.begin(), other.events_.end());
}

void AccessEventList::replace(size_t i, AccessEvent event) {
    events_.at(i) = std::make_shared<const AccessEvent>(std::move(event));
}

size_t AccessEventList::removeAt(const std::vector<bool>& drop) {
    size_t index = 0;
    return std::erase_if(events_, [&](const Shared&) {
        const bool gone = index < drop.size() && drop[index];
        ++index;
        return gone;
    });
}

std::vector<AccessEvent> AccessEventList::copies() const {
    std::vector<AccessEvent> out;
    out.reserve(events_.size());
    for (const auto& e : events_) out.push_back(*e);
    return out;
}

bool operator==(const AccessEventList& a, const AccessEventList& b) {
    return std::equal(a.events_.begin(), a.events_.end(), b.events_.begin(), b.events_.end(),
                      [](const AccessEventList::Shared& x, const AccessEventList::Shared& y) {
                          return x == y || *x == *y;
                      });
}

}  // namespace qb
