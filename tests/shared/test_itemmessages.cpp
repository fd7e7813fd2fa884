/*
 * Checks that messages logged while working on an item are kept in that item's list and printed
 * later, in item order, however many threads did the work. An ItemMessageScope directs the Item
 * calls of its thread to a list; with no list they print at once. PrintItemMessages then replays a
 * list and empties it, and a recorded error stops the replay. The fixture saves and restores the
 * global message settings that the tests change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "itemmessages.h"
#include "messages.h"
#include "runcapture.h"
#include "threads.h"

using kztest::Capture;
using kztest::ExpectExit;

namespace {

class ItemMessagesTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_threads = g_numthreads;
        m_verbose = g_verbose;
        m_developer = g_developer;
        m_log = g_log;
        // Logging is off during each test; TearDown puts the saved value back.
        g_log = false;
    }
    void TearDown() override
    {
        g_numthreads = m_threads;
        g_verbose = m_verbose;
        g_developer = m_developer;
        g_log = m_log;
        ResetMessagesForTest();
    }

private:
    int m_threads = 1;
    bool m_verbose = false;
    developer_level_e m_developer = DEVELOPER_LEVEL_ALWAYS;
    bool m_log = false;
};

// Shared by the pool without a lock: each item writes only its own element, and the vector must
// not be resized while workers run.
std::vector<item_messages_t> s_lists;

// Every kind of message; items of several lines so that an interleaving
// would show.
void Worker(int item)
{
    ItemMessageScope scope(&s_lists[item]);
    ItemLog("item %d begins\n", item);
    if (item % 3 == 0)
        ItemWarning("item %d warns", item);
    ItemVerbose("item %d verbose\n", item);
    ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "item %d developer\n", item);
    ItemDeveloper(DEVELOPER_LEVEL_SPAM, "item %d spam\n", item);
    ItemLog("item %d ends\n", item);
}

std::string RunItems(int threads, int count)
{
    g_numthreads = threads;
    s_lists.assign((size_t)count, {});
    std::string pool = Capture([&] { RunThreadsOnIndividual(count, false, Worker); });
    // Anything found here was printed by a worker instead of being kept in its list.
    EXPECT_EQ(pool.find("item "), std::string::npos) << "printed while the pool ran";
    // Printing starts once the pool is done, and walks the lists by index, which gives the item
    // order.
    return Capture([] {
        for (item_messages_t& list : s_lists)
            EXPECT_TRUE(PrintItemMessages(list));
    });
}

TEST_F(ItemMessagesTest, PrintedInItemOrderWhateverTheThreadCount)
{
    g_verbose = true;
    // This level lets the developer line through but not the spam line, so the expected text has
    // no "spam" at all.
    g_developer = DEVELOPER_LEVEL_MESSAGE;
    std::string expected;
    for (int i = 0; i < 40; i++) {
        expected += "item " + std::to_string(i) + " begins\n";
        if (i % 3 == 0)
            expected += "Warning: item " + std::to_string(i) + " warns\n";
        expected += "item " + std::to_string(i) + " verbose\n";
        expected += "item " + std::to_string(i) + " developer\n";
        expected += "item " + std::to_string(i) + " ends\n";
    }
    for (int threads : {1, 8})
        EXPECT_EQ(RunItems(threads, 40), expected) << threads << " threads";

    // Filtered when recorded: no verbose or developer lines at the defaults.
    g_verbose = false;
    g_developer = DEVELOPER_LEVEL_ALWAYS;
    const std::string quiet = RunItems(4, 2);
    EXPECT_EQ(quiet, "item 0 begins\nWarning: item 0 warns\nitem 0 ends\nitem 1 begins\nitem 1 ends\n");
}

TEST_F(ItemMessagesTest, OutsideAScopeMessagesPrintAtOnce)
{
    item_messages_t list;
    std::string out = Capture([&] {
        ItemWarning("now %d", 1);
        {
            ItemMessageScope outer(&list);
            ItemLog("kept\n");
            {
                // A null list suspends the outer one, so "direct" prints at once. When this scope
                // ends, the outer list is current again.
                ItemMessageScope none(nullptr);
                ItemLog("direct\n");
            }
            EXPECT_EQ(CurrentItemMessages(), &list);
            ItemLog("kept again\n");
        }
        EXPECT_EQ(CurrentItemMessages(), nullptr);
    });
    EXPECT_EQ(out, "Warning: now 1\ndirect\n");
    // Only "kept" and "kept again" were recorded.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(ItemMessagesFailed(list));

    out = ExpectExit([] { ItemError("stops %s", "here"); });
    EXPECT_NE(out.find("stops here"), std::string::npos) << out;
}

TEST_F(ItemMessagesTest, ErrorEndsTheRunAfterTheMessagesBeforeIt)
{
    item_messages_t list;
    {
        ItemMessageScope scope(&list);
        ItemLog("before\n");
        // Within a scope the error is only recorded and the call returns, so the "after" line
        // still runs.
        ItemError("item failed: %d", 7);
        ItemLog("after\n");
    }
    EXPECT_TRUE(ItemMessagesFailed(list));
    // Printing empties a list, and both ways of handling the error need a full one.
    item_messages_t copy = list;

    // Handed back: the messages before it are printed, the rest dropped.
    std::string error;
    // With a string to fill, the error text goes there and the call returns false. Without one, as
    // below, the run ends.
    std::string out = Capture([&] { EXPECT_FALSE(PrintItemMessages(copy, &error)); });
    EXPECT_EQ(out, "before\n");
    EXPECT_EQ(error, "item failed: 7");
    EXPECT_TRUE(copy.empty());

    out = ExpectExit([&] { PrintItemMessages(list); });
    EXPECT_EQ(out.find("before\n"), 0u) << out;
    EXPECT_NE(out.find("item failed: 7"), std::string::npos) << out;
    EXPECT_EQ(out.find("after"), std::string::npos) << out;
}

TEST_F(ItemMessagesTest, FatalKeepsItsAssumeMessageAndTheRunGoesOn)
{
    item_messages_t list;
    {
        ItemMessageScope scope(&list);
        ItemFatal(assume_NoMemory, "brush %d", 3);
    }
    const std::string out = Capture([&] { EXPECT_TRUE(PrintItemMessages(list)); });
    EXPECT_NE(out.find("brush 3"), std::string::npos) << out;
    EXPECT_NE(out.find(GetAssume(assume_NoMemory)->title), std::string::npos) << out;
    // Replaying the message sets this global flag, which is cleared again so that it does not leak
    // into later tests.
    EXPECT_TRUE(fatal);
    fatal = false;
}

}  // namespace
