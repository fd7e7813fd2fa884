// Messages printed in item order: the messages of work items run on the
// thread pool are kept per item while the pool runs and printed afterwards
// (or as soon as every earlier item is done) in item order, so the output
// and the log are the same whatever the thread count and the timing.
//
// Use:
//   std::vector<item_messages_t> lists(count);     // one list per item
//   void Worker(int item)                         // on the pool
//   {
//       ItemMessageScope scope(&lists[item]);     // this thread's messages go to the item
//       ...
//       ItemWarning("Entity %i, Brush %i: ...", e, b);
//       ItemDeveloper(DEVELOPER_LEVEL_MESSAGE, "...");
//       if (bad) {
//           ItemError("...");   // recorded; the item must stop its work itself
//           return;
//       }
//   }
//   RunThreadsOnIndividual(count, g_estimate, Worker);
//   for (item_messages_t& list : lists)           // main thread, item order
//       PrintItemMessages(list);                  // an error ends the run here
//
// Outside a scope (on one thread, or code shared with single-threaded
// callers) the Item* functions print at once, as Warning, Log, Fatal and
// Error do. Texts are formatted (and localised) when recorded; verbose and
// developer messages are filtered then too.
#pragma once
#include <string>
#include <vector>

#include "messages.h"

enum item_message_kind_e {
    ITEM_MESSAGE_LOG,      // plain text to the log (verbose, developer and log lines)
    ITEM_MESSAGE_WARNING,  // printed through Warning
    ITEM_MESSAGE_FATAL,    // printed through Fatal with the assume message
    ITEM_MESSAGE_ERROR,    // ends the run when printed
};

struct item_message_t {
    item_message_kind_e kind;
    assume_msgs id;  // ITEM_MESSAGE_FATAL only
    std::string text;
};
typedef std::vector<item_message_t> item_messages_t;

// While it lives, the Item* functions of this thread record into `list`
// (null: print at once); the previous target comes back when it ends.
class ItemMessageScope {
public:
    explicit ItemMessageScope(item_messages_t* list);
    ~ItemMessageScope();
    ItemMessageScope(const ItemMessageScope&) = delete;
    ItemMessageScope& operator=(const ItemMessageScope&) = delete;

private:
    item_messages_t* m_previous;
};

// The list this thread records into, or null.
item_messages_t* CurrentItemMessages();

void ItemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ItemVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ItemDeveloper(developer_level_e level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ItemWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ItemFatal(assume_msgs id, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Recorded inside a scope (the caller then stops the item's work); outside
// one it ends the run at once.
void ItemError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when the list holds an error.
bool ItemMessagesFailed(const item_messages_t& list);

// Prints the list in order and empties it. An error ends the run after the
// messages before it; with `error` given, it is handed back there instead
// (the messages after it are dropped) and the result is false.
bool PrintItemMessages(item_messages_t& list, std::string* error = nullptr);
