// Room for a pack's copy on the database's file systems.
#include "ffserver/postgres/PostgresDiskCheck.h"

#include "ffserver/postgres/PostgresConnection.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace ffserver {

namespace {

// Where the server is and what it writes the WAL with: wal_level, whether it is on this
// machine (a Unix socket has no server address; else a loopback one), its address, and its
// data directory ("" when the role may not read it: only a superuser or a member of
// pg_read_all_settings may).
constexpr const char* kServer =
    "SELECT current_setting('wal_level'), "
    "(inet_server_addr() IS NULL OR inet_server_addr() <<= '127.0.0.0/8'::inet "
    "OR inet_server_addr() = '::1'::inet), coalesce(host(inet_server_addr()), ''), "
    "CASE WHEN r.rolsuper OR pg_has_role(current_user, 'pg_read_all_settings', 'USAGE') "
    "THEN current_setting('data_directory') ELSE '' END "
    "FROM pg_roles r WHERE r.rolname = current_user";

// The table (heap, TOAST and their small forks) and each index, with the tablespace each is
// in and its location ("" for the data directory's own tablespaces), measured from the
// files: the statistics collector's counts say nothing after a reset.
constexpr const char* kRelations =
    "SELECT x.what, x.name, coalesce(t.spcname, ''), "
    "coalesce(pg_tablespace_location(t.oid), ''), x.bytes "
    "FROM (SELECT 0 AS ord, 'table' AS what, c.relname::text AS name, c.reltablespace AS spc, "
    "pg_table_size(c.oid) AS bytes FROM pg_class c WHERE c.oid = $1::oid "
    "UNION ALL SELECT 1, 'index', ci.relname::text, ci.reltablespace, pg_relation_size(ci.oid) "
    "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid WHERE i.indrelid = $1::oid) x "
    "LEFT JOIN pg_tablespace t ON t.oid = CASE WHEN x.spc = 0 THEN (SELECT dattablespace "
    "FROM pg_database WHERE datname = current_database()) ELSE x.spc END "
    "ORDER BY x.ord, x.name";

const char* const kTurnOff = "set alias-disk-check to off for this alias to pack without the "
                             "check (and make sure yourself that there is room)";

// A file system, told by its device: two directories on one add their needs up.
bool deviceOf(const std::string& directory, dev_t& device) {
    // stat follows symbolic links, so a linked directory counts for the file system it leads to.
    // On failure `device` is left as it was.
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0)
        return false;
    device = st.st_dev;
    return true;
}

std::string percentText(double percent) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g%%", percent);
    return shown;
}

} // namespace

// Gives -1 when the space can't be read, which callers must tell apart from 0, a full file system.
// f_bavail leaves out the blocks kept for privileged users, and it is counted in units of
// f_frsize.
std::int64_t freeSpaceOf(const std::string& directory) {
    struct statvfs fs {};
    if (directory.empty() || ::statvfs(directory.c_str(), &fs) != 0)
        return -1;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

// Megabytes here are decimal, while readDiskMargin reads MB as 1024 * 1024 bytes: a margin of
// 256MB is shown as 268.4 MB (268435456 bytes). The exact count beside it settles any doubt.
std::string bytesText(std::int64_t bytes) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return std::string(shown) + " (" + std::to_string(bytes) + " bytes)";
}

// Adds up the parts between plus signs, percentages and bytes apart: "10% + 256MB" gives 10
// percent and 268435456 bytes. Returns "" on success, else the reason as text.
std::string readDiskMargin(const std::string& text, PostgresDiskSettings& settings) {
    double percent = 0;
    std::int64_t bytes = 0;
    bool anyPart = false;
    std::size_t start = 0;
    const auto bad = [&](const std::string& why) {
        return "alias-disk-margin \"" + text + "\": " + why +
               " (write e.g. \"10% + 256MB\", \"20%\", \"1GB\" or \"0\")";
    };
    // The bound includes text.size() so that an empty text, or one ending in a plus sign, still
    // enters the loop with an empty part and is refused there. The last part leaves by the break
    // at the end.
    while (start <= text.size()) {
        const std::size_t plus = std::min(text.find('+', start), text.size());
        std::string part = text.substr(start, plus - start);
        start = plus + 1;
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
            part.erase(part.begin());
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
            part.pop_back();
        if (part.empty())
            return bad("a part is empty");
        double value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars also accepts "inf" and "nan", hence the test for a finite value. It reads a
        // point as the decimal sign whatever the locale.
        if (ec != std::errc() || value < 0 || !std::isfinite(value))
            return bad("\"" + part + "\" is no number of percent or bytes");
        // The unit is whatever follows the number, with the spaces between them dropped, so "256
        // MB" and "256MB" read alike.
        std::string unit(end, static_cast<const char*>(part.data() + part.size()));
        while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.front())))
            unit.erase(unit.begin());
        if (unit == "%") {
            if (value > 1000)
                return bad("more than 1000%");
            percent += value;
        } else {
            // Units are matched by exact case, so "mb" is refused, and a bare number means bytes.
            // Each step is 1024: "1GB" is 1073741824 bytes.
            static const std::map<std::string, double> units = {
                {"", 1},
                {"B", 1},
                {"kB", 1024.0},
                {"MB", 1024.0 * 1024},
                {"GB", 1024.0 * 1024 * 1024},
                {"TB", 1024.0 * 1024 * 1024 * 1024}};
            const auto found = units.find(unit);
            if (found == units.end())
                return bad("unknown unit \"" + unit + "\" (B, kB, MB, GB, TB or %)");
            const double scaled = value * found->second;
            // Tested before the cast, because converting a double beyond the range of int64 (about
            // 9.2e18) is undefined.
            if (scaled > 1e18)
                return bad("too large");
            bytes += static_cast<std::int64_t>(scaled);
        }
        anyPart = true;
        if (plus == text.size())
            break;
    }
    if (!anyPart)
        return bad("it is empty");
    // Written only after every part has been read, so a refused text leaves the old margin in
    // force.
    settings.marginPercent = percent;
    settings.marginBytes = bytes;
    return {};
}

// Measures what the copy will write, then compares each file system with its free space.
// `dbFailed` is true only when a query gave no usable answer, and the status then carries no text;
// every other refusal leaves it false and explains itself in the message. Where the check is on
// but can't be made, the answer is a refusal, not a pass.
Status checkDiskRoom(PostgresConnection& db, const std::string& tableOid, const std::string& doing,
                     const PostgresDiskSettings& settings, PostgresDiskNeed& need, bool& dbFailed) {
    dbFailed = false;
    need = PostgresDiskNeed{};
    const auto fail = [&] {
        dbFailed = true;
        return Status(kTaskFailed);
    };
    const auto server = db.query(kServer);
    if (!server || server->size() != 1)
        return fail();
    const auto relations = db.query(kRelations, {tableOid});
    if (!relations)
        return fail();
    const bool walLogged = server->text(0, 0) != "minimal";
    // The conditional picks which total the row's bytes are added to: the row marked "table" goes
    // to tableBytes, each index row to indexBytes.
    for (int r = 0; r < relations->size(); ++r)
        (relations->text(r, 0) == "table" ? need.tableBytes : need.indexBytes) +=
            parseInteger(relations->text(r, 4));
    // The log is taken to record the whole copy once more: a table of 800 MB with 200 MB of
    // indexes needs another 1000 MB for it, or nothing under wal_level minimal.
    need.walBytes = walLogged ? need.tableBytes + need.indexBytes : 0;
    // Comes after the measuring, so the sizes in `need` are filled in even when the check is off;
    // only `places` stays empty.
    if (!settings.check) {
        need.notMade = "alias-disk-check is off";
        return kOk;
    }

    const std::string cannot = "cannot " + doing +
                               ": the free disk space it needs could not be "
                               "checked, because ";
    const bool local = server->text(0, 1) == "t";
    const std::string dataDirectory = server->text(0, 3);
    std::error_code ec;
    // Must come before any look at the data directory: a path reported by another machine means
    // nothing on this one, even if a directory of that name exists here.
    if (!local)
        return Status(kTaskFailed, cannot + "the database server is on another machine (" +
                                       server->text(0, 2) + "): " + kTurnOff);
    if (dataDirectory.empty())
        return Status(kTaskFailed, cannot +
                                       "the alias's role may not read where the data directory "
                                       "is (only a superuser or a member of "
                                       "pg_read_all_settings may): grant it pg_read_all_settings, "
                                       "or " +
                                       kTurnOff);
    // A loopback address alone doesn't prove that the server is here, since a tunnel's far end
    // also connects over loopback. The overload with `ec` reports an unreadable path as false
    // instead of throwing.
    if (!std::filesystem::is_directory(dataDirectory, ec))
        return Status(kTaskFailed, cannot + "the data directory " + dataDirectory +
                                       " is not on this machine (or not visible to this "
                                       "server): " +
                                       kTurnOff);

    // The places written, in the order first met: the table's, the indexes', the WAL's.
    struct Place {
        // Identifies the place; the directory in `shown` is merely the first one met on that
        // device.
        dev_t device{};
        PostgresDiskPlace shown;
    };
    std::vector<Place> places;
    // The settings may supply their own probe; like freeSpaceOf, it has to answer with a negative
    // number when the space can't be read.
    const FreeSpaceProbe probe = settings.freeSpace ? settings.freeSpace : freeSpaceOf;
    // Needs are summed by device, because checking directories one by one would count the same
    // free space several times. A table of 800 MB, indexes of 200 MB and 1000 MB of log on one
    // disk make a single place that needs 2000 MB.
    const auto add = [&](const std::string& where, const std::string& directory,
                         std::int64_t bytes) -> Status {
        dev_t device{};
        if (!deviceOf(directory, device))
            return Status(kTaskFailed, cannot + "the directory " + directory + " of " + where +
                                           " cannot be looked at from this server: " + kTurnOff);
        for (auto& place : places)
            if (place.device == device) {
                place.shown.needBytes += bytes;
                // Several indexes often share a tablespace, so its name is added only when the
                // text doesn't hold it yet.
                if (place.shown.where.find(where) == std::string::npos)
                    place.shown.where += " and " + where;
                return kOk;
            }
        Place place;
        place.device = device;
        place.shown.where = where;
        place.shown.directory = directory;
        place.shown.needBytes = bytes;
        places.push_back(place);
        return kOk;
    };
    for (int r = 0; r < relations->size(); ++r) {
        const std::string location = relations->text(r, 3);
        // An empty location stands for the tablespaces inside the data directory itself.
        const std::string directory = location.empty() ? dataDirectory : location;
        const std::string where = "tablespace " + relations->text(r, 2) + " (" + directory + ")";
        if (Status rc = add(where, directory, parseInteger(relations->text(r, 4))); !rc.ok())
            return rc;
    }
    if (walLogged) {
        // pg_wal may be a link to another file system (initdb --waldir). Where its link cannot
        // be read (the data directory is the server's alone), it is taken as where it is.
        const std::filesystem::path link = std::filesystem::path(dataDirectory) / "pg_wal";
        // canonical resolves the link and fails if any part of the path is missing or closed to
        // this process; it also clears `ec` on success, so the test below sees this call's result
        // alone.
        std::string walDirectory = std::filesystem::canonical(link, ec).string();
        if (ec)
            walDirectory = dataDirectory;
        if (Status rc = add("pg_wal (" + walDirectory + ")", walDirectory, need.walBytes); !rc.ok())
            return rc;
    }

    std::string lacking;
    for (auto& place : places) {
        PostgresDiskPlace& shown = place.shown;
        // The margin applies to each file system separately, with the percentage rounded up to a
        // whole byte: for 1000000000 bytes, "10% + 256MB" gives 100000000 + 268435456 = 368435456.
        shown.marginBytes =
            static_cast<std::int64_t>(
                std::ceil(static_cast<double>(shown.needBytes) * settings.marginPercent / 100.0)) +
            settings.marginBytes;
        shown.freeBytes = probe(shown.directory);
        // Recorded before the verdict, so the caller sees the figures of a place that fails too.
        need.places.push_back(shown);
        if (shown.freeBytes < 0)
            return Status(kTaskFailed, cannot + "the free space of " + shown.where +
                                           " cannot be read: " + kTurnOff);
        // Exactly enough space passes. A shortage doesn't end the loop, so that one message can
        // name every file system that lacks room.
        if (shown.freeBytes >= shown.needBytes + shown.marginBytes)
            continue;
        lacking += (lacking.empty() ? "" : "; ") + std::string("on the file system of ") +
                   shown.where + " it needs " + bytesText(shown.needBytes + shown.marginBytes) +
                   " (" + bytesText(shown.needBytes) + " written and a margin of " +
                   percentText(settings.marginPercent) + " plus " +
                   bytesText(settings.marginBytes) + "), but only " + bytesText(shown.freeBytes) +
                   " is free there";
    }
    if (!lacking.empty())
        return Status(kTaskFailed,
                      "not enough free disk space to " + doing + ": " + lacking +
                          ". The pack writes a full copy of the table (heap and TOAST " +
                          bytesText(need.tableBytes) + ") and of its indexes (" +
                          bytesText(need.indexBytes) + ")" +
                          (walLogged ? ", and the write-ahead log records it all ("
                                       "wal_level " +
                                           server->text(0, 0) + ")"
                                     : std::string()) +
                          ": free some space first");
    return kOk;
}

} // namespace ffserver
