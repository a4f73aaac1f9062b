// The living components, by kind, and the relations between them.
#include "ff/Registry.h"

#include "ff/TffBaseTable.h"
#include "ff/TffClient.h"
#include "ff/TffDatabase.h"
#include "ff/TffSession.h"
#include "ff/Transport.h"
#include "util/Util.h"

#include <algorithm>
#include <mutex>

namespace ff {

namespace {

// Keeps one list for each kind of component and answers lookups over them by name. A Registration
// adds its component's pointer when it is constructed and takes it out when it is destroyed, and
// the lists own none of the components. The lists are reached through lists(), and one mutex in
// the same object is held around each use of them. Lookups return copied lists or single pointers,
// so the lock is already released when the caller works with the result.
struct Lists {
    // Recursive: a relation may be asked for from inside another one's callee.
    std::recursive_mutex mutex;
    std::vector<TffClient*> clients;
    std::vector<TffSession*> sessions;
    std::vector<TffDatabase*> databases;
    std::vector<TffBaseTable*> tables;
};

// The language initialises a local static once, even when two threads make the first call
// together, so the first component can register from any of them.
Lists& lists() {
    // Never destroyed: components with static lifetime may unregister after it would be.
    static Lists* l = new Lists;
    return *l;
}

// The argument serves only to pick the overload: the pointer's type selects the list at compile
// time, which lets the Registration template serve every kind with the same code.
std::vector<TffClient*>& listOf(TffClient*) {
    return lists().clients;
}
std::vector<TffSession*>& listOf(TffSession*) {
    return lists().sessions;
}
std::vector<TffDatabase*>& listOf(TffDatabase*) {
    return lists().databases;
}
std::vector<TffBaseTable*>& listOf(TffBaseTable*) {
    return lists().tables;
}

} // namespace

template <class Component>
Registration<Component>::Registration(Component* component) : component_(component) {
    std::lock_guard lock(lists().mutex);
    listOf(component_).push_back(component_);
}

template <class Component> Registration<Component>::~Registration() {
    std::lock_guard lock(lists().mutex);
    auto& list = listOf(component_);
    // Erasing, rather than swapping with the last entry, keeps the others in the order they were
    // made, which the lookups that return the first match rely on.
    if (auto it = std::find(list.begin(), list.end(), component_); it != list.end())
        list.erase(it);
}

// The members are defined only in this file, and the header declares these instantiations extern.
// A new kind needs a list, a listOf overload, and a line both here and there.
template class Registration<TffClient>;
template class Registration<TffSession>;
template class Registration<TffDatabase>;
template class Registration<TffBaseTable>;

bool SameName(const std::string& a, const std::string& b) {
    return util::equalsIgnoringAsciiCase(a, b);
}

// ---- The living components ----

std::vector<TffClient*> Clients() {
    std::lock_guard lock(lists().mutex);
    return lists().clients;
}

std::vector<TffSession*> Sessions() {
    std::lock_guard lock(lists().mutex);
    return lists().sessions;
}

// ---- Owners and what depends on them ----

std::vector<TffDBListItem*> SessionsOfClient(const std::string& clientName) {
    std::vector<TffDBListItem*> found;
    std::lock_guard lock(lists().mutex);
    for (TffSession* s : lists().sessions)
        if (SameName(s->ClientName(), clientName))
            found.push_back(s);
    return found;
}

std::vector<TffDBListItem*> DatabasesOfSession(const std::string& sessionName) {
    std::vector<TffDBListItem*> found;
    std::lock_guard lock(lists().mutex);
    for (TffDatabase* d : lists().databases)
        if (SameName(d->SessionName(), sessionName))
            found.push_back(d);
    return found;
}

TffDatabase* FindDatabaseOfSession(const std::string& sessionName,
                                   const std::string& databaseName) {
    std::lock_guard lock(lists().mutex);
    for (TffDatabase* d : lists().databases)
        if (!d->IsTemporary() && SameName(d->SessionName(), sessionName) &&
            SameName(d->DatabaseName(), databaseName))
            return d;
    return nullptr;
}

std::string ListedIndexName(const TffDatabase& database, const std::string& tableName,
                            std::int32_t indexNumber) {
    if (indexNumber <= 0)
        return {};
    std::lock_guard lock(lists().mutex);
    for (TffBaseTable* t : lists().tables) {
        // Session and database names match in any letter case, but the table name must match
        // exactly after the component's name is cut to kMaxTableNameLength. A longer `tableName`
        // therefore matches nothing.
        if (!SameName(t->SessionName(), database.SessionName()) ||
            !SameName(t->DatabaseName(), database.DatabaseName()) ||
            t->TableName().substr(0, TffDatabase::kMaxTableNameLength) != tableName)
            continue;
        const TffIndexDefs& defs = t->IndexDefs();
        // A component whose definitions are not up to date could give an old name for the number,
        // so the search goes on to the next one.
        if (!defs.Updated())
            continue;
        for (const auto& def : defs)
            if (def.Number == indexNumber)
                return def.Name;
    }
    return {};
}

void CloseTablesOpenThrough(const TffDatabase* database) {
    std::vector<TffBaseTable*> tables;
    {
        std::lock_guard lock(lists().mutex);
        for (TffBaseTable* t : lists().tables)
            if (t->OpenDatabase() == database)
                tables.push_back(t);
    }
    // The lock is released by now, and the loop walks its own copy, so a table that changes the
    // registry while closing does not disturb it.
    for (TffBaseTable* t : tables)
        t->DatabaseClosing();
}

void ClearDefaultClientMarks() {
    std::lock_guard lock(lists().mutex);
    for (TffClient* c : lists().clients)
        c->SetIsDefault(false);
}

void ClearDefaultSessionMarks(const std::string& clientName) {
    std::lock_guard lock(lists().mutex);
    for (TffSession* s : lists().sessions)
        if (SameName(s->ClientName(), clientName))
            s->SetIsDefault(false);
}

TffClient& OpenSessionForDatabase(TffSession& session) {
    TffClient& client = session.Client();
    // This must come before Open: only a client that is active and has a broken connection is
    // closed, and a working one is left as it is.
    if (client.Active() && client.Connection().broken())
        client.Close(); // reconnects below, closing what used the broken connection
    session.Open();
    return client;
}

} // namespace ff
