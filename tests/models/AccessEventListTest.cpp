/*
 * Checks that an event list behaves as a plain value although its copies share storage. Copying a
 * list shares the event objects, and a change made through one list must stay invisible to the
 * others, whether it edits an event, drops entries or adds at either end. The tests compare shared
 * pointers to see what is still shared, and pids to see which entries a list holds and in what
 * order.
 */
#include <gtest/gtest.h>

#include "EventFixtures.h"
#include "models/AccessEventList.h"

namespace qb {
namespace {

// The pid serves as the label by which the tests tell one event from another.
AccessEvent sshRead(int32_t pid) {
    ProcessInfoRecord actor = fixtures::process("ssh", "/usr/bin/ssh");
    actor.pid = pid;
    return fixtures::event(actor, "shell.ssh", "SSH Keys (.ssh)", VaultCategory::shellCredential, "/home/u/.ssh/id_ed25519");
}

TEST(AccessEventListTest, CopiesShareEventsAndWritesNeverReachAnotherHolder) {
    const AccessEventList original{sshRead(1), sshRead(2), sshRead(3)};
    AccessEventList copy = original;
    for (size_t i = 0; i < original.size(); ++i)
        EXPECT_EQ(copy.shared(i).get(), original.shared(i).get()) << "a copy holds the same events";

    // The edit replaces entry 1 of the copy with a changed clone, so the event object that the
    // original also points to is left untouched.
    copy.edit(1, [](AccessEvent& e) { e.isProcessCurrentlyHeld = true; });
    EXPECT_FALSE(original[1].isProcessCurrentlyHeld) << "the writer got its own copy";
    EXPECT_TRUE(copy[1].isProcessCurrentlyHeld);
    EXPECT_TRUE(copy.heldAt(1)) << "the list's own held flag follows the edit";
    EXPECT_FALSE(original.heldAt(1));
    EXPECT_NE(copy.shared(1).get(), original.shared(1).get());
    EXPECT_EQ(copy.shared(0).get(), original.shared(0).get()) << "the others stay shared";

    copy.replace(2, sshRead(9));
    EXPECT_EQ(original[2].actor.pid, 3);
    EXPECT_EQ(copy[2].actor.pid, 9);
}

TEST(AccessEventListTest, EditsKeepOrderAndEqualityComparesEvents) {
    const std::vector<AccessEvent> values{sshRead(1), sshRead(2), sshRead(3), sshRead(4)};
    AccessEventList list = values;
    // The right-hand list is built anew from the values, so its pointers differ and only a
    // comparison of the events themselves can succeed.
    EXPECT_EQ(list, AccessEventList(values)) << "equal events in order, though not shared";
    EXPECT_EQ(std::vector<AccessEvent>(list), values);

    // The later pushFront ends up first, giving pids 1, 4. The empty pointer adds nothing and the
    // append brings 1, 2, 3, 4, so the list reads 1, 4, 1, 2, 3, 4.
    AccessEventList front;
    front.pushFront(list.shared(3));
    front.pushFront(list.shared(0));
    front.push_back(AccessEventList::Shared{});
    front.append(list);
    EXPECT_EQ(front.size(), 6u) << "an empty pointer is left out";
    EXPECT_EQ(front[0].actor.pid, 1);
    EXPECT_EQ(front[1].actor.pid, 4);

    // Pids 2 and 4 go, leaving 1, 3.
    EXPECT_EQ(list.removeIf([](const AccessEvent& e) { return e.actor.pid % 2 == 0; }), 2u);
    // Flags go by index and may be fewer than the entries; those without a flag are kept. Here
    // index 0 (pid 1) goes and pid 3 stays.
    EXPECT_EQ(list.removeAt({true}), 1u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().actor.pid, 3);
    EXPECT_NE(list, AccessEventList(values));

    const auto it = std::find_if(front.begin(), front.end(), [](const AccessEvent& e) { return e.actor.pid == 3; });
    ASSERT_NE(it, front.end());
    // In 1, 4, 1, 2, 3, 4 the first pid 3 stands at index 4.
    EXPECT_EQ(it - front.begin(), 4);
    // Appending shared the event rather than cloning it, and the removals from the source list did
    // not disturb that.
    EXPECT_EQ(it.shared().get(), list.shared(0).get());
}

// A published log and the lists made from it share one buffer: each must keep exactly its own
// entries whatever the others add at either end, drop or edit.
TEST(AccessEventListTest, ListsOnOneBufferNeverSeeEachOthersChanges) {
    AccessEventList log;
    for (int32_t pid = 1; pid <= 3; ++pid) log.pushFront(std::make_shared<const AccessEvent>(sshRead(pid)));
    const auto pids = [](const AccessEventList& list) {
        std::vector<int32_t> out;
        for (const auto& e : list) out.push_back(e.actor.pid);
        return out;
    };
    ASSERT_EQ(pids(log), (std::vector<int32_t>{3, 2, 1}));

    const AccessEventList published = log;
    AccessEventList newer = published;
    AccessEventList rival = published;
    // Thirty entries go in front, pids 10 to 39, so 39 comes first and the three published events
    // move to indexes 30 to 32.
    for (int32_t pid = 10; pid < 40; ++pid) newer.pushFront(std::make_shared<const AccessEvent>(sshRead(pid)));
    // Both ends are already claimed or about to be: the newer list has written in front of the
    // same published entries, so this one must not land on top of them.
    rival.pushFront(std::make_shared<const AccessEvent>(sshRead(99)));
    rival.push_back(std::make_shared<const AccessEvent>(sshRead(98)));
    EXPECT_EQ(pids(published), (std::vector<int32_t>{3, 2, 1})) << "an older list keeps its entries";
    EXPECT_EQ(newer.size(), 33u);
    EXPECT_EQ(newer[0].actor.pid, 39);
    EXPECT_EQ(newer[32].actor.pid, 1);
    EXPECT_EQ(pids(rival), (std::vector<int32_t>{99, 3, 2, 1, 98})) << "a second writer on the same buffer";
    EXPECT_EQ(newer.shared(30).get(), published.shared(0).get()) << "the events themselves are shared";

    // Dropping from the end, then adding again where the dropped ones were.
    AccessEventList trimmed = published;
    EXPECT_EQ(trimmed.removeAt({false, true, true}), 2u);
    // The slot after pid 3 still holds pid 2 for the published and newer lists, so the new entry
    // must not overwrite it.
    trimmed.push_back(std::make_shared<const AccessEvent>(sshRead(7)));
    EXPECT_EQ(pids(trimmed), (std::vector<int32_t>{3, 7}));
    EXPECT_EQ(pids(published), (std::vector<int32_t>{3, 2, 1}));
    EXPECT_EQ(pids(newer).back(), 1);

    // An edit and a removal inside the list leave the others as they were.
    AccessEventList edited = newer;
    // Index 31 holds pid 2. Removing pid 20, which sits at index 19, then moves the edited entry
    // down to index 30.
    edited.edit(31, [](AccessEvent& e) { e.actor.pid = 200; });
    EXPECT_EQ(edited.removeIf([](const AccessEvent& e) { return e.actor.pid == 20; }), 1u);
    EXPECT_EQ(edited.size(), 32u);
    EXPECT_EQ(edited[30].actor.pid, 200);
    EXPECT_EQ(newer[31].actor.pid, 2);
    EXPECT_EQ(newer.size(), 33u);
    EXPECT_EQ(edited.removeIf([](const AccessEvent&) { return true; }), 32u);
    EXPECT_TRUE(edited.empty());
    EXPECT_EQ(edited.begin(), edited.end());
}

}  // namespace
}  // namespace qb
