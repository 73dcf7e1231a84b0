/*
 * Implements port I/O for both backends. The real one calls the kernel directly. The simulated one
 * keeps a table of attached models and a per-port grant bitmap under one mutex. An access that
 * misses the thread's Recent block goes through routeTo, which counts ungranted ports, finds the
 * model and caches its block. Every table change calls forget, which bumps the generation so that
 * cached blocks on all threads stop matching.
 */
#include "platform/PortIO.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sys/io.h>
#include <unistd.h>

namespace platform {

namespace {

// A model's block covers ports first to first + count - 1; a null device marks a free slot.
struct Attachment {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    PortDevice* device = nullptr;
};

constexpr std::size_t MAX_ATTACHMENTS = 16;
// The x86 I/O space, and the kernel's permission bitmap over it.
constexpr std::uint32_t PORTS = 0x10000;
constexpr std::uint32_t WORD_BITS = 64;

std::atomic<PortIO::Backend> selected{PortIO::Backend::Real};
std::array<Attachment, MAX_ATTACHMENTS> attachments;
// One bit per port, 1024 words of 64 bits: port p is bit p % 64 of word p / 64.
std::array<std::uint64_t, PORTS / WORD_BITS> grants{};
std::atomic<std::uint64_t> ungranted{0};
// Guards the tables below the accesses' fast path: attachments, grants and failures.
std::mutex tables;
int iopermFailure = 0;

Attachment* find(std::uint32_t port)
{
    // The unsigned subtraction also rejects ports below first, since they wrap to a large offset.
    for (auto& a : attachments)
        if (a.device && port - a.first < a.count)
            return &a;
    return nullptr;
}

bool isGranted(std::uint32_t port)
{
    return port < PORTS && (grants[port / WORD_BITS] >> (port % WORD_BITS) & 1u) != 0;
}

bool grantedThroughout(const Attachment& a)
{
    for (std::uint32_t port = a.first; port - a.first < a.count; ++port)
        if (!isGranted(port))
            return false;
    return true;
}

// Where the real backend would fault, the simulation keeps count.
Attachment* route(std::uint32_t port, std::uint32_t width)
{
    // Only the first and last byte of the access are checked, so a 4-byte access at 0x300 checks
    // 0x300 and 0x303.
    if (!isGranted(port) || !isGranted(port + width - 1))
        ++ungranted;
    return find(port);
}

int simulatedIoperm(std::uint32_t first, std::uint32_t count, bool on)
{
    if (iopermFailure != 0) {
        errno = iopermFailure;
        return -1;
    }
    // The kernel's own range check.
    if (count == 0 || first >= PORTS || count > PORTS - first) {
        errno = EINVAL;
        return -1;
    }
    // The range check above guarantees first + count is at most PORTS, so this bound cannot wrap.
    for (std::uint32_t port = first; port < first + count; ++port) {
        const std::uint64_t bit = std::uint64_t{1} << (port % WORD_BITS);
        if (on)
            grants[port / WORD_BITS] |= bit;
        else
            grants[port / WORD_BITS] &= ~bit;
    }
    return 0;
}

// Raises the effective id around the request; a process already running with effective id 0 goes
// on even if seteuid fails.
int realIoperm(std::uint32_t first, std::uint32_t count, bool on)
{
    // The port request needs root; the rest of the process keeps the real user id.
    if (seteuid(0) != 0 && geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    int result = ::ioperm(first, count, on ? 1 : 0);
    // Saved before seteuid below can overwrite errno.
    int error = errno;
    if (seteuid(getuid()) != 0) {
        // Keeping root would be worse than losing the port access.
        ::ioperm(first, count, 0);
        errno = EPERM;
        return -1;
    }
    errno = error;
    return result;
}

} // namespace

void PortIO::use(Backend backend)
{
    forget();
    selected.store(backend);
}

PortIO::Backend PortIO::backend()
{
    return selected.load();
}

int PortIO::ioperm(std::uint32_t first, std::uint32_t count, bool on)
{
    if (backend() == Backend::Real)
        return realIoperm(first, count, on);
    // Every grant request, even a refused one, starts a new generation, so no thread keeps using a
    // block whose grants may have changed.
    std::lock_guard lock(tables);
    forget();
    return simulatedIoperm(first, count, on);
}

void PortIO::forget()
{
    generation.fetch_add(1, std::memory_order_acq_rel);
    // Only the calling thread's block is cleared directly; other threads see the new generation on
    // their next access.
    recent = Recent{};
}

PortDevice* PortIO::routeTo(std::uint32_t port, std::uint32_t width, std::uint32_t& offset)
{
    std::lock_guard lock(tables);
    Attachment* a = route(port, width);
    if (!a)
        return nullptr;
    // A block with any ungranted port is never cached, so each access there keeps being counted.
    // longs marks the last offset where a 4-byte access still fits: count 8 gives longs 5, for
    // offsets 0 to 4.
    if (grantedThroughout(*a))
        recent = Recent{a->device, a->first, a->count, a->count >= 4 ? a->count - 3 : 0,
                        generation.load(std::memory_order_acquire)};
    offset = port - a->first;
    return a->device;
}

std::uint8_t PortIO::routedInb(std::uint32_t port)
{
    if (backend() == Backend::Real)
        return ::inb(static_cast<unsigned short>(port));
    std::uint32_t offset = 0;
    PortDevice* device = routeTo(port, 1, offset);
    // A port with no model reads all ones, as an empty bus slot does.
    return device ? device->inb(offset) : 0xFF;
}

void PortIO::routedOutb(std::uint32_t port, std::uint8_t value)
{
    if (backend() == Backend::Real) {
        ::outb(value, static_cast<unsigned short>(port));
        return;
    }
    std::uint32_t offset = 0;
    if (PortDevice* device = routeTo(port, 1, offset))
        device->outb(offset, value);
}

std::uint32_t PortIO::routedInl(std::uint32_t port)
{
    if (backend() == Backend::Real)
        return ::inl(static_cast<unsigned short>(port));
    std::uint32_t offset = 0;
    PortDevice* device = routeTo(port, 4, offset);
    return device ? device->inl(offset) : 0xFFFFFFFF;
}

void PortIO::routedOutl(std::uint32_t port, std::uint32_t value)
{
    if (backend() == Backend::Real) {
        ::outl(value, static_cast<unsigned short>(port));
        return;
    }
    std::uint32_t offset = 0;
    if (PortDevice* device = routeTo(port, 4, offset))
        device->outl(offset, value);
}

bool PortIO::attach(std::uint32_t first, std::uint32_t count, PortDevice& device)
{
    std::lock_guard lock(tables);
    forget();
    for (auto& a : attachments)
        if (!a.device) {
            a = Attachment{first, count, &device};
            return true;
        }
    return false;
}

void PortIO::detach(PortDevice& device)
{
    std::lock_guard lock(tables);
    forget();
    for (auto& a : attachments)
        if (a.device == &device)
            a = Attachment{};
}

void PortIO::failIoperm(int errorNumber)
{
    std::lock_guard lock(tables);
    iopermFailure = errorNumber;
}

bool PortIO::granted(std::uint32_t port)
{
    std::lock_guard lock(tables);
    return isGranted(port);
}

std::uint64_t PortIO::ungrantedAccesses()
{
    return ungranted.load();
}

void PortIO::resetGrants()
{
    std::lock_guard lock(tables);
    forget();
    grants.fill(0);
    ungranted = 0;
    iopermFailure = 0;
}

} // namespace platform
