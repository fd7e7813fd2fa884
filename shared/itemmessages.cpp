// Messages of pool work items, kept per item and printed in item order.
#include "itemmessages.h"

#include <cstdarg>
#include <cstdio>

// One pointer per thread, so pool workers can record into their own lists without a lock.
static thread_local item_messages_t* t_itemmessages = nullptr;

// The old target is saved before the body overwrites it, so scopes nest and must end in reverse
// order.
ItemMessageScope::ItemMessageScope(item_messages_t* list) : m_previous(t_itemmessages)
{
    t_itemmessages = list;
}

ItemMessageScope::~ItemMessageScope()
{
    t_itemmessages = m_previous;
}

item_messages_t* CurrentItemMessages()
{
    return t_itemmessages;
}

// Formats the localised message and records it, or prints it at once
// outside a scope.
static void Emit(item_message_kind_e kind, assume_msgs id, const char* format, va_list args)
{
    char text[MAX_ERROR_TEXT];
    // Longer texts are cut to MAX_ERROR_TEXT - 1 characters.
    vsnprintf(text, sizeof text, Localize(format), args);
    if (t_itemmessages) {
        t_itemmessages->push_back({kind, id, text});
        return;
    }
    // Takes the same path as recorded messages, so an error outside a scope reaches Error at once.
    item_messages_t once{{kind, id, text}};
    PrintItemMessages(once);
}

// A macro because va_start must stand in the variadic function itself. The assume_first passed for
// other kinds is a filler; printing reads id only for fatal messages.
#define EMIT(kind, id, format)              \
    do {                                    \
        va_list args;                       \
        va_start(args, format);             \
        Emit(kind, id, format, args);       \
        va_end(args);                       \
    } while (0)

void ItemLog(const char* format, ...)
{
    EMIT(ITEM_MESSAGE_LOG, assume_first, format);
}

void ItemVerbose(const char* format, ...)
{
    if (g_verbose)
        EMIT(ITEM_MESSAGE_LOG, assume_first, format);
}

void ItemDeveloper(developer_level_e level, const char* format, ...)
{
    if (level <= g_developer)
        EMIT(ITEM_MESSAGE_LOG, assume_first, format);
}

void ItemWarning(const char* format, ...)
{
    EMIT(ITEM_MESSAGE_WARNING, assume_first, format);
}

void ItemFatal(assume_msgs id, const char* format, ...)
{
    EMIT(ITEM_MESSAGE_FATAL, id, format);
}

void ItemError(const char* format, ...)
{
    EMIT(ITEM_MESSAGE_ERROR, assume_first, format);
}

bool ItemMessagesFailed(const item_messages_t& list)
{
    for (const item_message_t& m : list)
        if (m.kind == ITEM_MESSAGE_ERROR)
            return true;
    return false;
}

bool PrintItemMessages(item_messages_t& list, std::string* error)
{
    for (const item_message_t& m : list) {
        switch (m.kind) {
        case ITEM_MESSAGE_LOG: WriteLog(m.text.c_str()); break;
        // The text is already formatted; "%s" keeps a percent sign in it from being read as a new
        // conversion.
        case ITEM_MESSAGE_WARNING: Warning("%s", m.text.c_str()); break;
        case ITEM_MESSAGE_FATAL: Fatal(m.id, "%s", m.text.c_str()); break;
        case ITEM_MESSAGE_ERROR:
            if (!error) {
                // Copied because clearing the list destroys m. The list is emptied before Error,
                // which may throw, so printed messages cannot appear twice.
                const std::string text = m.text;
                list.clear();
                Error("%s", text.c_str());
            }
            *error = m.text;
            list.clear();
            return false;
        }
    }
    list.clear();
    return true;
}
