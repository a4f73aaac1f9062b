// The result code texts that users read in the client's messages.
#include "wire/ResultCodes.h"

#include <gtest/gtest.h>

namespace wire {

// Checks resultText from two sides: exact wording for chosen codes, including numbers that must
// fall back to "Unknown error.", and a walk over a range of codes that must not.
TEST(ResultCodes, TextsUsersRead) {
    const struct {
        ResultCode code;
        const char* text;
    } cases[] = {
        {kObjectNotFound, "Could not find object."},
        {8712, "Could not find object."},
        {kTableReadOnly, "Table is read only."},
        {kUnknownUserOrPassword, "Unknown user name or password."},
        {kCannotConnect, "Cannot locate or connect to network server."},
        {kTableLocked, "Table is in use by another client."},
        {99999, "Unknown error."},
        {-1, "Unknown error."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resultText(c.code), c.text) << c.code;
}

// Stepping by number also visits values between the named codes, so a gap in the numbering fails
// here.
TEST(ResultCodes, EveryDeclaredCodeHasItsOwnText) {
    for (ResultCode code = kObjectNotFound; code <= kTooManyConnections; ++code)
        EXPECT_NE(resultText(code), "Unknown error.") << code;
}

} // namespace wire
