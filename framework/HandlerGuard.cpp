// Reporting an exception that a guarded handler let go.
#include "framework/HandlerGuard.h"

#include "framework/TApplication.h"

#include <cstdio>

namespace framework {

void ReportException(std::exception_ptr error) noexcept {
    if (TApplication* app = TApplication::Instance()) {
        app->ShowException(error);
        return;
    }
    const QByteArray text = ExceptionMessage(error).toUtf8();
    std::fprintf(stderr, "%s\n", text.constData());
}

} // namespace framework
