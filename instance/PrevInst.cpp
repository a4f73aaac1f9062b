// The single-instance handshake, sending side.
#include "instance/PrevInst.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace PrevInst {

std::uint32_t wm_KTAppGetID = 0x8065;
std::uint32_t wm_KTAppRestore = 0x8066;
std::uint32_t wm_KTAppPrevInstParm = 0x8067;

namespace {

// The check state lives until the process ends.
std::string soughtClassName;
std::int32_t soughtId = 0;
// 0 stands for "no running instance found". CheckPrevInst resets and sets it, and
// HandOverToPrevInst takes its target from it.
desktop::WindowId foundWindow = 0;

bool isRunningInstance(desktop::WindowId window) {
    // A new start has no main window that would have registered the query yet.
    wm_KTAppGetID = desktop::registerWindowMessage(kGetIDName);
    char name[kClassNameBuffer];
    const std::size_t length = desktop::getClassName(window, name, sizeof name);
    // Every window gets the query, whatever its class.
    const std::int64_t answer = desktop::sendMessage(window, wm_KTAppGetID, 0, 0);
    // Both tests must hold. sendMessage gives 0 for a window that is gone or timed out, so such a
    // window cannot match a nonzero id.
    return desktop::equalsIgnoringAsciiCase(std::string_view(name, length), soughtClassName) &&
           answer == soughtId;
}

} // namespace

void CheckPrevInst(std::string_view className, std::int32_t id) {
    soughtClassName = std::string(className);
    soughtId = id;
    // Reset first, so that a repeated check cannot hand over to a window found earlier.
    foundWindow = 0;
    // The visitor returns true to go on. The result of enumWindows is not used, because false can
    // mean a match as well as an unusable bus; foundWindow tells the two apart.
    desktop::enumWindows([](desktop::WindowId window) {
        if (!isRunningInstance(window))
            return true;
        foundWindow = window;
        return false;
    });
    if (foundWindow == 0)
        return;
    HandOverToPrevInst();
    std::fflush(stdout);
    // std::exit does not unwind the stack, so the destructors of the callers' local objects do not
    // run.
    std::exit(0);
}

void HandOverToPrevInst() {
    if (foundWindow == 0)
        return;
    wm_KTAppRestore = desktop::registerWindowMessage(kRestoreName);
    desktop::postMessage(foundWindow, wm_KTAppRestore, 0, 0);

    const std::vector<std::string> arguments = ProgramArguments();
    if (arguments.empty())
        return;
    const std::string text = HandOverText(arguments);
    const desktop::Atom atom = desktop::globalAddAtom(text);
    if (atom == 0)
        desktop::raiseLastOSError();

    wm_KTAppPrevInstParm = desktop::registerWindowMessage(kPrevInstParmName);
    std::int64_t ignored = 0;
    desktop::sendMessageWhileAlive(foundWindow, wm_KTAppPrevInstParm, atom, 0, &ignored);
    // The receiver looks the text up by its atom while it handles the message, so the reference
    // may be dropped only after the send has returned, answered or not.
    desktop::globalDeleteAtom(atom);
}

std::vector<std::string> ProgramArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        // Empty arguments are kept: the bytes "prog", NUL, "a", NUL, NUL give "prog", "a" and "",
        // of which the first is dropped below.
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

std::string HandOverText(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        text += CmdLineSeparator;
        text += argument;
    }
    // For the arguments "a b" and "c " the joined text is " a b c " and the result "a b c"; the
    // receiver cannot tell where one argument ended.
    const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    std::size_t first = 0;
    while (first < text.size() && isBlank(text[first]))
        ++first;
    std::size_t last = text.size();
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

} // namespace PrevInst
