// The desktop bus's calls: registered messages, atoms, enumeration, send and post.
#include "platform/Desktop.h"

#include "platform/DesktopChannel.h"
#include "platform/DesktopDirectory.h"
#include "platform/DesktopRegistry.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace desktop {

namespace {

using Kind = RegistryEntry::Kind;

// Checked before the registry is opened, so a bad name costs no lock. Because empty names never
// get past this point, globalGetAtomName can take an empty string to mean "no such atom".
bool validName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) {
        setLastError(EINVAL);
        return false;
    }
    return true;
}

// Runs `body` on this desktop's registry; false with the last error set when that fails.
bool withRegistry(const std::function<bool(RegistryTable&)>& body) noexcept {
    try {
        DesktopRegistry(desktopDirectory()).update(body);
        return true;
    } catch (const OSError& e) {
        // A failure without a system code is reported as EIO, so that the last error is never left
        // at 0 after a false result.
        setLastError(e.code() != 0 ? e.code() : EIO);
    } catch (const std::exception&) {
        setLastError(ENOMEM);
    }
    return false;
}

// Finds or adds `name` in one registry update, so two processes adding the same name at once end
// up with one number. The body returns true only where it has changed the table. Atoms count their
// users: two adds give references 2, and two deletes remove the entry. Messages are stored with 0
// references and are not counted.
std::uint32_t addName(Kind kind, std::string_view name) noexcept {
    if (!validName(name))
        return 0;
    std::uint32_t number = 0;
    int error = 0;
    const bool ok = withRegistry([&](RegistryTable& table) {
        if (RegistryEntry* entry = table.find(kind, name)) {
            number = entry->number;
            // A message that is already registered needs no change to the table; its number has
            // been picked up above.
            if (kind == Kind::Message)
                return false;
            ++entry->references;
            return true;
        }
        const auto free = table.freeNumber();
        if (!free) {
            // Returning false from the body is not a failure to withRegistry, which still returns
            // true. The full table is therefore carried out in `error` and set as the last error
            // below.
            error = ENOSPC;
            return false;
        }
        table.entries.push_back({kind, *free, kind == Kind::Atom ? 1u : 0u, std::string(name)});
        number = *free;
        return true;
    });
    // The body may have set `number` before the update failed. That number is discarded, and
    // withRegistry has already set the last error.
    if (!ok)
        return 0;
    if (number == 0)
        setLastError(error);
    return number;
}

// Needs size of at least 1, since size - 1 would wrap around at 0; both callers check this. A text
// of 40 bytes with size 30 gives 29 bytes and a NUL at index 29. The cut counts bytes, so it can
// split a multi-byte character.
std::size_t copyOut(const std::string& text, char* buffer, std::size_t size) {
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n;
}

// Shared by all threads of the process, hence atomic; the first number given out is 1.
std::uint32_t nextSeq() {
    static std::atomic<std::uint32_t> seq{0};
    return ++seq;
}

// Reads the window's record before building the socket path, so a window without a record fails
// here with ENOENT and nothing is sent. The window can still go away between this check and the
// send.
std::optional<std::filesystem::path> endpointOf(WindowId window) {
    try {
        const auto dir = desktopDirectory();
        if (!readWindowRecord(dir, window)) {
            setLastError(ENOENT);
            return std::nullopt;
        }
        return windowSocketPath(dir, window);
    } catch (const OSError& e) {
        setLastError(e.code());
    } catch (const std::exception&) {
        setLastError(ENOMEM);
    }
    return std::nullopt;
}

// Sends and posts alike carry this process's activation token, so that the receiver can bring its
// window forward on behalf of the sender.
Frame makeFrame(Frame::Kind kind, WindowId window, std::uint32_t msg, std::uint64_t wParam,
                std::int64_t lParam) {
    return Frame{kind, nextSeq(), window, msg, wParam, lParam, ownActivationToken()};
}

} // namespace

std::uint32_t registerWindowMessage(std::string_view name) noexcept {
    return addName(Kind::Message, name);
}

Atom globalAddAtom(std::string_view name) noexcept {
    return static_cast<Atom>(addName(Kind::Atom, name));
}

bool globalDeleteAtom(Atom atom) noexcept {
    bool found = false;
    const bool ok = withRegistry([&](RegistryTable& table) {
        for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
            // Messages and atoms share one table, so the kind is compared too; a message's number
            // passed as an atom is not found.
            if (it->kind != Kind::Atom || it->number != atom)
                continue;
            found = true;
            // Erasing invalidates the iterator, which is why the loop is left at once in either
            // case.
            if (--it->references == 0)
                table.entries.erase(it);
            return true;
        }
        return false;
    });
    // When the update itself failed, its own error stays in place; ENOENT is set only after a
    // successful look at the table.
    if (ok && !found)
        setLastError(ENOENT);
    return ok && found;
}

std::size_t globalGetAtomName(Atom atom, char* buffer, std::size_t size) noexcept {
    if (buffer == nullptr || size == 0) {
        setLastError(EINVAL);
        return 0;
    }
    // Terminated before the lookup, so the caller has an empty string after a failure too.
    buffer[0] = '\0';
    std::string name;
    const bool ok = withRegistry([&](RegistryTable& table) {
        if (const RegistryEntry* entry = table.find(Kind::Atom, static_cast<std::uint32_t>(atom)))
            name = entry->name;
        return false;
    });
    if (!ok)
        return 0;
    if (name.empty()) {
        setLastError(ENOENT);
        return 0;
    }
    return copyOut(name, buffer, size);
}

// Not noexcept, because `visit` is the caller's code and its exceptions pass through.
bool enumWindows(const std::function<bool(WindowId)>& visit) {
    std::filesystem::path dir;
    try {
        dir = desktopDirectory();
    } catch (const OSError& e) {
        setLastError(e.code());
        return false;
    }
    return forEachLiveWindow(dir, [&](const WindowRecord& record) { return visit(record.id); });
}

std::size_t getClassName(WindowId window, char* buffer, std::size_t size) noexcept {
    if (buffer == nullptr || size == 0) {
        setLastError(EINVAL);
        return 0;
    }
    buffer[0] = '\0';
    try {
        const auto record = readWindowRecord(desktopDirectory(), window);
        if (!record) {
            setLastError(ENOENT);
            return 0;
        }
        return copyOut(record->className, buffer, size);
    } catch (const OSError& e) {
        setLastError(e.code());
    } catch (const std::exception&) {
        setLastError(ENOMEM);
    }
    return 0;
}

bool sendMessageTimeout(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                        std::int64_t lParam, std::chrono::milliseconds timeout,
                        std::int64_t* result) noexcept {
    try {
        const auto endpoint = endpointOf(window);
        if (!endpoint)
            return false;
        const auto answer = sendFrame(
            *endpoint, makeFrame(Frame::Kind::Send, window, msg, wParam, lParam), timeout);
        // Success is reported apart from the answer, since 0 is a valid answer. On failure
        // `*result` keeps its old value.
        if (!answer)
            return false;
        if (result != nullptr)
            *result = *answer;
        return true;
    } catch (const std::exception&) {
        setLastError(ENOMEM);
        return false;
    }
}

bool sendMessageWhileAlive(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                           std::int64_t lParam, std::int64_t* result) noexcept {
    // The negative timeout stands for a wait without a clock.
    return sendMessageTimeout(window, msg, wParam, lParam, std::chrono::milliseconds(-1), result);
}

std::int64_t sendMessage(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                         std::int64_t lParam) noexcept {
    std::int64_t result = 0;
    // A real answer of 0 and a failure look the same here; callers that must tell them apart use
    // sendMessageTimeout.
    return sendMessageTimeout(window, msg, wParam, lParam, kSendTimeout, &result) ? result : 0;
}

bool postMessage(WindowId window, std::uint32_t msg, std::uint64_t wParam,
                 std::int64_t lParam) noexcept {
    try {
        const auto endpoint = endpointOf(window);
        return endpoint &&
               postFrame(*endpoint, makeFrame(Frame::Kind::Post, window, msg, wParam, lParam));
    } catch (const std::exception&) {
        setLastError(ENOMEM);
        return false;
    }
}

} // namespace desktop
