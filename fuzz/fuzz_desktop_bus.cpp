// Fuzz target: the desktop bus's decoders of bytes from other processes, the message frame and
// answer and the registry file. Each must refuse what it does not understand without a crash,
// and what it accepts must survive a round trip.
#include "platform/DesktopFrame.h"
#include "platform/DesktopRegistryFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    desktop::Frame frame;
    std::size_t consumed = 0;
    if (desktop::decodeFrame(bytes, frame, consumed) == desktop::DecodeStatus::Good) {
        if (consumed > size)
            std::abort();
        desktop::Frame again;
        std::size_t consumedAgain = 0;
        if (desktop::decodeFrame(desktop::encodeFrame(frame), again, consumedAgain) !=
                desktop::DecodeStatus::Good ||
            again.seq != frame.seq || again.wParam != frame.wParam ||
            again.activationToken != frame.activationToken)
            std::abort();
    }
    desktop::Answer answer;
    desktop::decodeAnswer(bytes, answer);

    const desktop::RegistryTable table = desktop::parseRegistry(bytes);
    const desktop::RegistryTable back = desktop::parseRegistry(desktop::formatRegistry(table));
    if (back.entries.size() != table.entries.size() || back.nextWindowId != table.nextWindowId)
        std::abort();
    for (std::size_t i = 0; i < table.entries.size(); ++i)
        if (back.entries[i].name != table.entries[i].name ||
            back.entries[i].number != table.entries[i].number)
            std::abort();
    return 0;
}
