// Writes the long-run alias once per process and hands out copies.
#include "tests/support/LongRunAlias.h"

#include "ffserver/sqlite/DemoAlias.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <mutex>

namespace testing_support {

namespace fs = std::filesystem;

void copyLongRunAlias(const fs::path& dir) {
    // Removed at the process's exit with the rest of the temporary directory.
    static std::mutex mutex;
    static std::unique_ptr<TempDir> written;
    std::lock_guard lock(mutex);
    if (!written) {
        auto fresh = std::make_unique<TempDir>("corvane-long-run");
        ffserver::DemoOptions options;
        options.tables = kLongRunTables;
        options.rows = kLongRunRows;
        ffserver::writeDemoAlias(fresh->path(), options);
        written = std::move(fresh);
    }
    fs::create_directories(dir);
    for (const auto& entry : fs::directory_iterator(written->path()))
        fs::copy_file(entry.path(), dir / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
}

} // namespace testing_support
