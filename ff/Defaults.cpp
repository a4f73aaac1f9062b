// The automatic client and session, made before main runs.
#include "ff/Defaults.h"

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

// DefaultSession, FindClient and FindSession read the registry's lists: see Registry.cpp.

namespace {

// Makes the automatic client and session while static objects are initialised, so that
// they exist before main runs, as the window code expects.
const bool automaticComponentsMade = [] {
    AutomaticSession();
    return true;
}();

} // namespace

} // namespace ff
