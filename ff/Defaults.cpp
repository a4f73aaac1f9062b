// The automatic client and session, made before main runs, and the lookups by name.
#include "ff/Defaults.h"

#include "ff/EffDatabaseError.h"
#include "ff/Registry.h"
#include "ff/TffClient.h"
#include "ff/TffSession.h"

namespace ff {

TffClient& AutomaticClient() {
    static TffClient client(kAutomaticName);
    static const bool marked = (client.SetIsDefault(true), true);
    (void)marked;
    return client;
}

TffSession& AutomaticSession() {
    AutomaticClient(); // made first, so that it is destroyed after its session
    static TffSession session(kAutomaticName, kAutomaticName);
    static const bool marked = (session.SetIsDefault(true), true);
    (void)marked;
    return session;
}

TffSession& DefaultSession() {
    const std::vector<TffSession*> sessions = Sessions();
    for (TffClient* c : Clients()) {
        if (!c->IsDefault())
            continue;
        for (TffSession* s : sessions)
            if (s->IsDefault() && SameName(s->ClientName(), c->ClientName()))
                return *s;
    }
    throw EffDatabaseError::ForComponent(kAutomaticName, "No default session");
}

TffClient* FindClient(const std::string& name) {
    for (TffClient* c : Clients())
        if (SameName(c->ClientName(), name))
            return c;
    return nullptr;
}

TffSession* FindSession(const std::string& name) {
    for (TffSession* s : Sessions())
        if (SameName(s->SessionName(), name))
            return s;
    return nullptr;
}

namespace {

// Makes the automatic client and session while static objects are initialised, so that
// they exist before main runs, as the window code expects. The lookups above live in this file
// so that every program that finds a component by name links this too.
const bool automaticComponentsMade = [] {
    AutomaticSession();
    return true;
}();

} // namespace

} // namespace ff
