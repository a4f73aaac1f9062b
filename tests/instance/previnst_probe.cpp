// Test helper: a second start that runs only the start-up check. The class name and identifier
// sought come from PROBE_CLASS and PROBE_ID (default "TFrmPXMain" and AppID), so that the
// arguments are exactly those to hand over. Exits 0 after a hand-over, 3 when no instance was
// found, and 1 with the message on stderr when the check fails, as the program's main block does.
#include "instance/PrevInst.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main() {
    const char* cls = std::getenv("PROBE_CLASS");
    const char* id = std::getenv("PROBE_ID");
    try {
        PrevInst::CheckPrevInst(cls != nullptr ? cls : "TFrmPXMain",
                                id != nullptr
                                    ? static_cast<std::int32_t>(std::stoll(id, nullptr, 0))
                                    : PrevInst::AppID);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("no instance\n");
    return 3;
}
