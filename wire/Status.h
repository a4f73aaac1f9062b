// A result code with the reason behind it: what a server layer hands to the layer above.
#pragma once

#include "wire/ResultCodes.h"

#include <ostream>
#include <string>
#include <utility>

namespace wire {

// A result code (kOk: success) and, for a failure, the reason in words: what it concerns and
// why, e.g. "alias Sales, table orders: PostgreSQL: must be owner of table orders". The reason
// is for a person; it never holds a password or a connection string that holds one. Made
// from a bare code wherever a layer has nothing to add, so `return kNoSuchTable;` still reads
// as it did. Cheap to copy; never throws but for memory. In a conditional expression with a
// bare code, make the code a Status (the two convert both ways).
class Status {
public:
    Status(ResultCode code = kOk) : code_(code) {} // NOLINT: a bare code is a Status
    Status(ResultCode code, std::string reason) : code_(code), reason_(std::move(reason)) {}

    ResultCode code() const { return code_; }
    // Reads as its code where only the code matters (a test's comparison, a counter); code
    // that passes a failure on keeps the Status, so that the reason goes with it.
    operator ResultCode() const { return code_; } // NOLINT: deliberately implicit
    bool ok() const { return code_ == kOk; }
    // "" when nothing was said beyond the code.
    const std::string& reason() const { return reason_; }

    // The same code with `what` (e.g. "alias Sales, table orders") put before the reason;
    // a success stays as it is.
    Status about(const std::string& what) const {
        if (ok() || what.empty())
            return *this;
        return Status(code_, reason_.empty() ? what : what + ": " + reason_);
    }

    friend bool operator==(const Status& status, ResultCode code) { return status.code_ == code; }
    friend std::ostream& operator<<(std::ostream& out, const Status& status) {
        out << status.code_;
        if (!status.reason_.empty())
            out << " (" << status.reason_ << ")";
        return out;
    }

private:
    ResultCode code_;
    std::string reason_;
};

} // namespace wire
