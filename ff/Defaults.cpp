// The automatic client and session, made before main runs, and the lookups by name.
#include "ff/Defaults.h"

#include "ff/EffDatabaseError.h"
#include "ff/Registry.h"
#include "ff/TffClient.h"
#include "ff/TffSession.h"
#include "util/Util.h"

namespace ff {

Registry& registry() {
    // Never destroyed: components with static lifetime may unregister after it would be.
    static Registry* r = new Registry;
    return *r;
}

bool SameName(const std::string& a, const std::string& b) {
    return util::equalsIgnoringAsciiCase(a, b);
}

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
    std::lock_guard lock(registry().mutex);
    for (TffClient* c : registry().clients) {
        if (!c->IsDefault())
            continue;
        for (TffSession* s : registry().sessions)
            if (s->IsDefault() && SameName(s->ClientName(), c->ClientName()))
                return *s;
    }
    throw EffDatabaseError::ForComponent(kAutomaticName, "No default session");
}

TffClient* FindClient(const std::string& name) {
    std::lock_guard lock(registry().mutex);
    for (TffClient* c : registry().clients)
        if (SameName(c->ClientName(), name))
            return c;
    return nullptr;
}

TffSession* FindSession(const std::string& name) {
    std::lock_guard lock(registry().mutex);
    for (TffSession* s : registry().sessions)
        if (SameName(s->SessionName(), name))
            return s;
    return nullptr;
}

namespace {

// Makes the automatic client and session while static objects are initialised, so that
// they exist before main runs, as the window code expects.
const bool automaticComponentsMade = [] {
    AutomaticSession();
    return true;
}();

} // namespace

} // namespace ff
