// The desktop's registry file on disk, read and changed under an exclusive flock.
#pragma once

#include "platform/DesktopRegistryFile.h"

#include <filesystem>
#include <functional>

namespace desktop {

class DesktopRegistry {
public:
    // Works on <dir>/registry, guarded by <dir>/registry.lock. `dir` must be the checked
    // desktop directory. Does no I/O.
    explicit DesktopRegistry(std::filesystem::path dir);

    // Locks the registry, reads it, runs `change` on the table and, when `change` returns true,
    // writes the table back through a temporary file and a rename, so that a crash leaves the old
    // or the new file, never half of one. Blocks while another process holds the lock (each
    // holder keeps it only for one read and write). Throws OSError on an I/O failure; what
    // `change` throws passes through, leaving the file as it was.
    void update(const std::function<bool(RegistryTable&)>& change);

private:
    std::filesystem::path dir_;
};

} // namespace desktop
