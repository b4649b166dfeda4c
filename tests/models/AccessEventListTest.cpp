#include <gtest/gtest.h>

#include "EventFixtures.h"
#include "models/AccessEventList.h"

namespace qb {
namespace {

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

    copy[1].isProcessCurrentlyHeld = true;
    EXPECT_FALSE(original[1].isProcessCurrentlyHeld) << "the writer got its own copy";
    EXPECT_TRUE(copy[1].isProcessCurrentlyHeld);
    EXPECT_NE(copy.shared(1).get(), original.shared(1).get());
    EXPECT_EQ(copy.shared(0).get(), original.shared(0).get()) << "the others stay shared";

    copy.replace(2, sshRead(9));
    EXPECT_EQ(original[2].actor.pid, 3);
    EXPECT_EQ(copy[2].actor.pid, 9);
}

TEST(AccessEventListTest, EditsKeepOrderAndEqualityComparesEvents) {
    const std::vector<AccessEvent> values{sshRead(1), sshRead(2), sshRead(3), sshRead(4)};
    AccessEventList list = values;
    EXPECT_EQ(list, AccessEventList(values)) << "equal events in order, though not shared";
    EXPECT_EQ(std::vector<AccessEvent>(list), values);

    AccessEventList front;
    front.pushFront(list.shared(3));
    front.pushFront(list.shared(0));
    front.push_back(AccessEventList::Shared{});
    front.append(list);
    EXPECT_EQ(front.size(), 6u) << "an empty pointer is left out";
    EXPECT_EQ(front[0].actor.pid, 1);
    EXPECT_EQ(front[1].actor.pid, 4);

    EXPECT_EQ(list.removeIf([](const AccessEvent& e) { return e.actor.pid % 2 == 0; }), 2u);
    EXPECT_EQ(list.removeAt({true}), 1u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().actor.pid, 3);
    EXPECT_NE(list, AccessEventList(values));

    const auto it = std::find_if(front.begin(), front.end(), [](const AccessEvent& e) { return e.actor.pid == 3; });
    ASSERT_NE(it, front.end());
    EXPECT_EQ(it - front.begin(), 4);
    EXPECT_EQ(it.shared().get(), list.shared(0).get());
}

}  // namespace
}  // namespace qb
