/*
 * Implements each list as a window, [begin_, end_), on a buffer that several lists may share.
 * Adding at either end first claims the neighbouring slot through the buffer's atomic bounds; when
 * that slot is taken or does not exist, placeIn gives the list a fresh buffer. Removals at the end
 * only shrink the window, while changes further inside write to a buffer no other list holds.
 */
#include "models/AccessEventList.h"

#include <algorithm>
#include <stdexcept>

namespace qb {

namespace {

// Free slots a list gets when it outgrows its buffer: as many as it holds, so filling them again
// costs one copy of the list per that many new entries.
size_t growthRoom(size_t size) { return size + 8; }

}  // namespace

AccessEventList::AccessEventList(std::initializer_list<AccessEvent> events) {
    reserve(events.size());
    for (const auto& e : events) push_back(e);
}

AccessEventList::AccessEventList(const std::vector<AccessEvent>& events) {
    reserve(events.size());
    for (const auto& e : events) push_back(e);
}

AccessEventList::AccessEventList(std::vector<Shared> events) {
    reserve(events.size());
    for (auto& e : events) push_back(std::move(e));
}

// The time and flag are read before the pointer is moved into the entry. The event must not be
// null; the adding methods return early on null pointers.
AccessEventList::Entry AccessEventList::entryOf(Shared event) {
    const Date timestamp = event->timestamp;
    const bool held = event->isProcessCurrentlyHeld;
    return Entry{.event = std::move(event), .timestamp = timestamp, .held = held};
}

const AccessEvent& AccessEventList::at(size_t i) const {
    if (i >= size()) throw std::out_of_range("AccessEventList::at");
    return *entry(i).event;
}

// Order matters: entry() and size() depend on begin_ and end_, so the copying comes first, then
// end_, and begin_ last. Setting begin_ earlier would make size() wrong for the lines after it.
void AccessEventList::placeIn(size_t frontRoom, size_t backRoom) {
    auto fresh = std::make_shared<Buffer>(frontRoom + size() + backRoom, frontRoom);
    for (size_t i = 0; i < size(); ++i) fresh->slots[frontRoom + i] = entry(i);
    fresh->high = frontRoom + size();
    end_ = frontRoom + size();
    begin_ = frontRoom;
    buffer_ = std::move(fresh);
}

void AccessEventList::reserve(size_t count) {
    if (count <= size()) return;
    const size_t wanted = count - size();
    // Free slots help only if this list ends where the claimed range ends; otherwise another list
    // has taken the next slot.
    if (buffer_ && end_ == buffer_->high && buffer_->slots.size() - end_ >= wanted) return;
    placeIn(0, wanted);
}

void AccessEventList::push_back(AccessEvent event) {
    push_back(std::make_shared<const AccessEvent>(std::move(event)));
}

void AccessEventList::push_back(Shared event) {
    if (!event) return;
    // Say two copies both end at 5 and high is 5. The first to add raises high to 6; the second
    // still expects 5, fails the exchange and moves to its own buffer.
    size_t expected = end_;
    // A slot is claimed before it is written, so two lists on one buffer never write the same one.
    if (!buffer_ || end_ == buffer_->slots.size() || !buffer_->high.compare_exchange_strong(expected, end_ + 1)) {
        placeIn(0, growthRoom(size()));
        // The buffer is new and known to this list alone, so the claim cannot fail and needs no
        // exchange.
        buffer_->high = end_ + 1;
    }
    buffer_->slots[end_++] = entryOf(std::move(event));
}

void AccessEventList::pushFront(Shared event) {
    if (!event) return;
    size_t expected = begin_;
    if (!buffer_ || begin_ == 0 || !buffer_->low.compare_exchange_strong(expected, begin_ - 1)) {
        // A list of 10 gets 18 free slots in front, starts at slot 18 and then claims 17.
        placeIn(growthRoom(size()), 0);
        buffer_->low = begin_ - 1;
    }
    buffer_->slots[--begin_] = entryOf(std::move(event));
}

void AccessEventList::append(const AccessEventList& other) {
    reserve(size() + other.size());
    for (auto it = other.begin(); it != other.end(); ++it) push_back(it.shared());
}

void AccessEventList::clear() {
    buffer_.reset();
    begin_ = end_ = 0;
}

void AccessEventList::replace(size_t i, AccessEvent event) {
    if (i >= size()) throw std::out_of_range("AccessEventList::replace");
    if (!ownsBuffer()) placeIn(growthRoom(size()), 0);
    slot(i) = entryOf(std::make_shared<const AccessEvent>(std::move(event)));
}

// With six entries and flags on 1, 4 and 5, the window first shrinks to four, then the three kept
// move to a new buffer, and 3 is returned.
size_t AccessEventList::removeAt(const std::vector<bool>& drop) {
    const auto dropped = [&](size_t i) { return i < drop.size() && drop[i]; };
    size_t kept = size();
    while (kept > 0 && dropped(kept - 1)) --kept;
    const size_t fromEnd = size() - kept;
    end_ = begin_ + kept;
    size_t inside = 0;
    for (size_t i = 0; i < kept; ++i) inside += dropped(i);
    if (inside == kept) clear();
    if (inside == 0 || inside == kept) return fromEnd + inside;
    // The kept entries move to a buffer of this list's own: the others sharing this one keep theirs.
    AccessEventList rest;
    rest.buffer_ = std::make_shared<Buffer>(growthRoom(kept - inside) + kept - inside, growthRoom(kept - inside));
    rest.begin_ = rest.end_ = rest.buffer_->low;
    for (size_t i = 0; i < kept; ++i)
        if (!dropped(i)) rest.buffer_->slots[rest.end_++] = entry(i);
    rest.buffer_->high = rest.end_;
    *this = std::move(rest);
    return fromEnd + inside;
}

std::vector<AccessEvent> AccessEventList::copies() const {
    std::vector<AccessEvent> out;
    out.reserve(size());
    for (const auto& e : *this) out.push_back(e);
    return out;
}

bool operator==(const AccessEventList& a, const AccessEventList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AccessEvent& x, const AccessEvent& y) {
        // Lists often share events, so the same address settles equality without comparing fields.
        return &x == &y || x == y;
    });
}

}  // namespace qb
