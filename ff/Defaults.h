// The automatic client and session "[automatic]", and the lookups by name.
#pragma once

#include <string>

namespace ff {

class TffClient;
class TffSession;

// The name of the client and session that exist from program start.
inline constexpr const char* kAutomaticName = "[automatic]";

// The automatic client and session, both named "[automatic]" and both IsDefault. They are
// made while the program's static objects are initialised, before main runs, and live
// until the program ends (their connection is closed then). Never throw.
TffClient& AutomaticClient();
TffSession& AutomaticSession();

// The default-session lookup: the session marked IsDefault of the client marked IsDefault.
// Does not block. Throws EffDatabaseError "FlashFiler: [automatic]: No default session
// [no error code]" when there is none.
TffSession& DefaultSession();

// The living client or session of that name (ignoring case), or nullptr. Do not block.
TffClient* FindClient(const std::string& name);
TffSession* FindSession(const std::string& name);

} // namespace ff
