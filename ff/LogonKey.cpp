// Reading, writing and holding the logon key of a program without a terminal.
#include "ff/LogonKey.h"

#include "util/Util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ff {

namespace {

std::mutex& keyMutex() {
    static std::mutex m;
    return m;
}

std::optional<LogonKey>& heldKey() {
    static std::optional<LogonKey> key;
    return key;
}

bool readKey(const std::string& hex, wire::Key& key) {
    const auto bytes = util::fromHex(hex);
    if (!bytes || bytes->size() != key.size())
        return false;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return true;
}

} // namespace

std::string FormatLogonKey(const LogonKey& key) {
    const auto& k = key.keys;
    return "corvane-logon-key 1\nuser " + key.userName + "\nclient-key " +
           util::toHex(k.clientKey.data(), k.clientKey.size()) + "\nstored-key " +
           util::toHex(k.storedKey.data(), k.storedKey.size()) + "\nserver-key " +
           util::toHex(k.serverKey.data(), k.serverKey.size()) + "\n";
}

LogonKey ReadLogonKeyFile(const std::filesystem::path& file) {
    const auto failure = [&](const std::string& why) {
        return std::runtime_error("logon key " + file.string() + ": " + why);
    };
    // Opened without blocking (a FIFO in its place would hang the program) and checked on the
    // descriptor, so that what is checked is what is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw failure(std::strerror(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeLater{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw failure(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw failure("not a regular file");
    if ((info.st_mode & 077) != 0)
        throw failure("others may read or change it; make it readable by its owner alone "
                      "(chmod 600)");
    // A key file is a few hundred bytes: a larger one is not one, and is not read whole.
    std::string text(kMaxLogonKeyFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw failure(std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    struct Wipe {
        std::string& text;
        ~Wipe() { sodium_memzero(text.data(), text.size()); }
    } wipeText{text};
    if (got > kMaxLogonKeyFileBytes)
        throw failure("larger than " + std::to_string(kMaxLogonKeyFileBytes / 1024) +
                      " KiB, so not a logon key (written by `ffserver user key`)");
    std::vector<std::string> lines;
    std::string_view rest(text.data(), got);
    while (lines.size() < 6 && !rest.empty()) {
        const auto end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    LogonKey key;
    const auto value = [&](std::size_t i, const char* word) -> std::string {
        const std::string prefix = std::string(word) + " ";
        if (i >= lines.size() || lines[i].rfind(prefix, 0) != 0)
            throw failure("malformed (no " + std::string(word) + " line)");
        return lines[i].substr(prefix.size());
    };
    if (lines.empty() || lines[0] != "corvane-logon-key 1")
        throw failure("not a logon key (written by `ffserver user key`)");
    key.userName = value(1, "user");
    wire::Key check{};
    const bool ok = readKey(value(2, "client-key"), key.keys.clientKey) &&
                    readKey(value(3, "stored-key"), key.keys.storedKey) &&
                    readKey(value(4, "server-key"), key.keys.serverKey);
    // The stored key is the hash of the client key: a key file that was cut or mixed up
    // fails here, not as a refused logon.
    crypto_hash_sha256(check.data(), key.keys.clientKey.data(), key.keys.clientKey.size());
    if (!ok || key.userName.empty() || !wire::keysEqual(check, key.keys.storedKey)) {
        sodium_memzero(&key.keys, sizeof key.keys);
        throw failure("malformed keys");
    }
    return key;
}

void SetLogonKey(std::optional<LogonKey> key) {
    std::lock_guard lock(keyMutex());
    if (heldKey())
        sodium_memzero(&heldKey()->keys, sizeof heldKey()->keys);
    heldKey() = std::move(key);
}

std::optional<LogonKey> CurrentLogonKey() {
    std::lock_guard lock(keyMutex());
    return heldKey();
}

} // namespace ff
