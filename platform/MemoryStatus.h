// The machine's memory status: six byte counts for physical memory, commit space and the
// process's address space, read from the Linux kernel.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// Six figures in bytes, all true 64-bit counts (never capped at 4 GiB).
//   Phys:     physical memory (MemTotal; MemAvailable, or an estimate on kernels without it).
//   PageFile: commit space, physical memory plus swap (MemTotal + SwapTotal;
//             available MemAvailable + SwapFree).
//   Virtual:  this process's address space (the RLIMIT_AS soft limit, or the user address
//             space of the architecture when unlimited or larger; available is that less
//             the process's VmSize, never below 0).
struct MemoryStatus {
    std::uint64_t TotalPhys = 0;
    std::uint64_t AvailPhys = 0;
    std::uint64_t TotalPageFile = 0;
    std::uint64_t AvailPageFile = 0;
    std::uint64_t TotalVirtual = 0;
    std::uint64_t AvailVirtual = 0;
};

// Takes the memory status of the machine and of this process now, from /proc/meminfo,
// getrlimit(RLIMIT_AS) and /proc/self/status. Blocks only for the file reads.
// Throws std::runtime_error naming the file and what was missing when a file cannot be read
// or lacks a figure that is needed.
MemoryStatus GlobalMemoryStatus();

// The pure step behind GlobalMemoryStatus: computes the figures from the text of
// /proc/meminfo, the text of /proc/self/status and the address-space limit in bytes
// (0 or a value above the architecture's user address space means "no limit").
// Throws std::runtime_error when MemTotal is missing or a figure does not fit 64 bits.
MemoryStatus MemoryStatusFromText(std::string_view meminfo, std::string_view selfStatus,
                                  std::uint64_t addressSpaceLimit);

// The size of a process's user address space on this architecture, in bytes.
std::uint64_t UserAddressSpaceSize();

} // namespace platform
