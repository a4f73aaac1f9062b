// Reporting an exception that ends the start-up sequence, where a person started from a launcher
// sees it.
#pragma once

#include <QString>
#include <exception>

namespace framework {

// Reports `error`, which ended the start-up sequence: on stderr as "<program>: <message>", and in
// the error box, captioned `title`. The box is the application object's when there is one;
// before it exists (a failure of the instance check) one is made for the box alone, when the
// desktop can be reached. No box on a platform nobody sees (offscreen), where it could never be
// closed. Blocks until the box is closed. The caller then ends the process with exit code 1.
// Throws nothing.
void ReportStartupFailure(std::exception_ptr error, const char* program, const QString& title,
                          int& argc, char** argv) noexcept;

} // namespace framework
