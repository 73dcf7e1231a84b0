#include "platform/PciBus.h"

#include <atomic>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <pci/pci.h>
}

namespace platform {

namespace {

std::atomic<PciBus::Backend> selected{PciBus::Backend::Real};

std::mutex simulatedMutex;
std::vector<std::pair<int, PciDevice>> simulated; // guarded by simulatedMutex
int nextToken = 1;                                // guarded by simulatedMutex

// libpci's own error handler ends the process (e.g. when no access method works); ours
// jumps back into the scan, which reports an empty bus instead.
thread_local std::jmp_buf* scanEscape = nullptr;
thread_local char scanError[256];

__attribute__((noreturn)) void onPciError(char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(scanError, sizeof scanError, format, args);
    va_end(args);
    std::longjmp(*scanEscape, 1);
}

void onPciWarning(char*, ...) {}

// No object with a destructor lives in this frame: the error handler may leave it by
// longjmp.
bool realScan(std::vector<PciDevice>& found)
{
    std::jmp_buf escape;
    scanEscape = &escape;
    scanError[0] = '\0';
    pci_access* volatile access = nullptr;
    if (setjmp(escape) != 0) {
        scanEscape = nullptr;
        // A failed initialisation leaves the structure half built; freeing it is not safe.
        return false;
    }
    access = pci_alloc();
    access->error = onPciError;
    access->warning = onPciWarning;
    access->debug = onPciWarning;
    pci_init(access);
    pci_scan_bus(access);
    for (pci_dev* dev = access->devices; dev; dev = dev->next) {
        pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_BASES);
        found.push_back(PciDevice{dev->vendor_id, dev->device_id, static_cast<std::uint64_t>(dev->base_addr[0])});
    }
    pci_cleanup(access);
    scanEscape = nullptr;
    return true;
}

} // namespace

void PciBus::use(Backend backend)
{
    selected.store(backend);
}

PciBus::Backend PciBus::backend()
{
    return selected.load();
}

std::vector<PciDevice> PciBus::scan(std::string* error)
{
    std::vector<PciDevice> found;
    if (error)
        error->clear();
    if (backend() == Backend::Simulated) {
        std::lock_guard<std::mutex> lock(simulatedMutex);
        for (const auto& entry : simulated)
            found.push_back(entry.second);
        return found;
    }
    found.reserve(64);
    if (!realScan(found)) {
        found.clear();
        if (error)
            *error = scanError;
    }
    return found;
}

int PciBus::plugIn(const PciDevice& device)
{
    std::lock_guard<std::mutex> lock(simulatedMutex);
    simulated.emplace_back(nextToken, device);
    return nextToken++;
}

void PciBus::unplug(int token)
{
    std::lock_guard<std::mutex> lock(simulatedMutex);
    std::erase_if(simulated, [token](const auto& entry) { return entry.first == token; });
}

} // namespace platform
