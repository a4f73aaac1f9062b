// The leftovers of our failed concurrent rebuilds, and the file that keeps them.
//
// The file holds one line per leftover: the table's oid, the index's name in hexadecimal (a
// PostgreSQL name may hold any byte but NUL) and the oids of the invalid indexes that were
// there before, separated by commas; the three fields by tabs.
#include "ffserver/postgres/PostgresLeftovers.h"

#include "util/RegularFile.h"
#include "util/Util.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace ffserver {

bool PostgresLeftover::isOurs(const std::string& oid, const std::string& name) const {
    if (invalidBefore.count(oid))
        return false;
    for (const char* suffix : {"_ccnew", "_ccold"}) {
        const std::string stem = index + suffix;
        if (name.size() >= stem.size() && name.compare(0, stem.size(), stem) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

PostgresLeftovers::PostgresLeftovers(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty())
        return;
    // Read through a descriptor that never blocks: a FIFO in the file's place is not waited on.
    std::string text;
    if (const int fd = util::openRegularFile(file_, O_RDONLY, 0, util::Links::Refuse); fd >= 0) {
        char buffer[8192];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
    }
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string table, hexName, before;
        if (!std::getline(fields, table, '\t') || !std::getline(fields, hexName, '\t'))
            continue;
        std::getline(fields, before);
        const auto name = util::fromHex(hexName);
        if (table.empty() || !name || name->empty())
            continue;
        PostgresLeftover leftover;
        leftover.index.assign(name->begin(), name->end());
        std::istringstream oids(before);
        for (std::string oid; std::getline(oids, oid, ',');)
            if (!oid.empty())
                leftover.invalidBefore.insert(oid);
        byTable_[table].push_back(std::move(leftover));
    }
}

void PostgresLeftovers::add(const std::string& tableOid, const PostgresLeftover& leftover) {
    std::lock_guard lock(mutex_);
    byTable_[tableOid].push_back(leftover);
    saveLocked();
}

std::vector<PostgresLeftover> PostgresLeftovers::take(const std::string& tableOid) {
    std::lock_guard lock(mutex_);
    const auto it = byTable_.find(tableOid);
    if (it == byTable_.end())
        return {};
    auto taken = std::move(it->second);
    byTable_.erase(it);
    saveLocked();
    return taken;
}

void PostgresLeftovers::putBack(const std::string& tableOid,
                                const std::vector<PostgresLeftover>& leftovers) {
    if (leftovers.empty())
        return;
    std::lock_guard lock(mutex_);
    auto& list = byTable_[tableOid];
    list.insert(list.end(), leftovers.begin(), leftovers.end());
    saveLocked();
}

void PostgresLeftovers::forget(const std::string& tableOid, const std::string& index) {
    std::lock_guard lock(mutex_);
    const auto it = byTable_.find(tableOid);
    if (it == byTable_.end())
        return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const PostgresLeftover& left) { return left.index == index; }),
               list.end());
    if (list.empty())
        byTable_.erase(it);
    saveLocked();
}

bool PostgresLeftovers::isNoted(const std::string& tableOid, const std::string& oid,
                                const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = byTable_.find(tableOid);
    return it != byTable_.end() &&
           std::any_of(it->second.begin(), it->second.end(),
                       [&](const PostgresLeftover& left) { return left.isOurs(oid, name); });
}

std::vector<std::string> PostgresLeftovers::tables() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [table, list] : byTable_)
        found.push_back(table);
    return found;
}

void PostgresLeftovers::saveLocked() const {
    if (file_.empty())
        return;
    std::string text;
    for (const auto& [table, list] : byTable_) {
        for (const auto& left : list) {
            text += table + "\t" +
                    util::toHex(reinterpret_cast<const std::uint8_t*>(left.index.data()),
                                left.index.size()) +
                    "\t";
            bool first = true;
            for (const auto& oid : left.invalidBefore) {
                text += (first ? "" : ",") + oid;
                first = false;
            }
            text += "\n";
        }
    }
    try {
        std::error_code ignored;
        if (text.empty()) {
            std::filesystem::remove(file_, ignored);
            return;
        }
        std::filesystem::create_directories(file_.parent_path(), ignored);
        util::replaceFileContents(file_, text);
    } catch (const std::exception&) {
        // The memory copy still holds them: this server drops them while it runs.
    }
}

} // namespace ffserver
