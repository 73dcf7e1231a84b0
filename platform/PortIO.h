#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// A device model behind a block of I/O ports, for the simulated backend. Offsets are
// relative to the block's first port. Ports that a model does not decode read all ones,
// as an empty slot on the bus does.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual std::uint8_t inb(std::uint32_t offset)
    {
        (void)offset;
        return 0xFF;
    }
    virtual void outb(std::uint32_t offset, std::uint8_t value)
    {
        (void)offset;
        (void)value;
    }
    virtual std::uint32_t inl(std::uint32_t offset)
    {
        (void)offset;
        return 0xFFFFFFFF;
    }
    virtual void outl(std::uint32_t offset, std::uint32_t value)
    {
        (void)offset;
        (void)value;
    }
};

// x86 port I/O from user space. The real backend uses <sys/io.h>; the simulated one
// routes each port to the model attached at it. The backend is chosen at run time and
// the drivers never know which one runs. Attach and detach models while no driver does
// port I/O: a port access takes no lock, no system call and no allocation. Threads may
// reach different models at once, as drivers of different cards do.
class PortIO {
public:
    enum class Backend { Real, Simulated };

    static void use(Backend backend);
    static Backend backend();

    // Grants (on) or revokes access to count ports from first, with the effective user
    // id raised to 0 only for the request. Returns 0, or -1 with errno set.
    static int ioperm(std::uint32_t first, std::uint32_t count, bool on);

    static std::uint8_t inb(std::uint32_t port);
    static void outb(std::uint32_t port, std::uint8_t value);
    static std::uint32_t inl(std::uint32_t port);
    static void outl(std::uint32_t port, std::uint32_t value);

    // Simulated backend. The model must outlive its attachment.
    static bool attach(std::uint32_t first, std::uint32_t count, PortDevice& device);
    static void detach(PortDevice& device);
    // The next ioperm requests fail with this error number (0: they are granted).
    static void failIoperm(int errorNumber);
    // Ports granted and not revoked through ioperm, on the simulated backend. As in the
    // kernel, grants are per port: a revocation clears every port of its range.
    static bool granted(std::uint32_t port);
    // Accesses to ports without a grant since the last clear, on the simulated backend:
    // the real backend would have killed the process. They still reach the model.
    static std::uint64_t ungrantedAccesses();
    // Revokes every simulated grant, clears the count above and lets requests succeed.
    static void resetGrants();

private:
    // The block of this thread's last simulated access, when attached and granted
    // throughout: further accesses inside it go straight to its model. Every change of
    // backend, grants or attachments starts a new generation, which invalidates the
    // blocks of all threads. Byte accesses fit from first to first + bytes - 1, 32-bit
    // ones to first + longs - 1 (no device: both 0).
    struct Recent {
        PortDevice* device = nullptr;
        std::uint32_t first = 0;
        std::uint32_t bytes = 0;
        std::uint32_t longs = 0;
        std::uint64_t generation = 0;
    };
    static thread_local Recent recent;
    static std::atomic<std::uint64_t> generation;
    static bool current(const Recent& r) { return r.generation == generation.load(std::memory_order_acquire); }
    static void forget();
    // The model at port (null: none) and the offset into its block, remembered as the
    // recent block when it is granted throughout; counts an access without a grant.
    static PortDevice* routeTo(std::uint32_t port, std::uint32_t width, std::uint32_t& offset);

    static std::uint8_t routedInb(std::uint32_t port);
    static void routedOutb(std::uint32_t port, std::uint8_t value);
    static std::uint32_t routedInl(std::uint32_t port);
    static void routedOutl(std::uint32_t port, std::uint32_t value);
};

inline thread_local PortIO::Recent PortIO::recent{};
inline std::atomic<std::uint64_t> PortIO::generation{1};

inline std::uint8_t PortIO::inb(std::uint32_t port)
{
    const Recent& r = recent;
    const std::uint32_t offset = port - r.first;
    return offset < r.bytes && current(r) ? r.device->inb(offset) : routedInb(port);
}

inline void PortIO::outb(std::uint32_t port, std::uint8_t value)
{
    const Recent& r = recent;
    const std::uint32_t offset = port - r.first;
    if (offset < r.bytes && current(r))
        r.device->outb(offset, value);
    else
        routedOutb(port, value);
}

inline std::uint32_t PortIO::inl(std::uint32_t port)
{
    const Recent& r = recent;
    const std::uint32_t offset = port - r.first;
    return offset < r.longs && current(r) ? r.device->inl(offset) : routedInl(port);
}

inline void PortIO::outl(std::uint32_t port, std::uint32_t value)
{
    const Recent& r = recent;
    const std::uint32_t offset = port - r.first;
    if (offset < r.longs && current(r))
        r.device->outl(offset, value);
    else
        routedOutl(port, value);
}

// Selects a backend for a scope and restores the previous one.
class PortIOBackendScope {
public:
    explicit PortIOBackendScope(PortIO::Backend backend) : previous(PortIO::backend()) { PortIO::use(backend); }
    ~PortIOBackendScope() { PortIO::use(previous); }
    PortIOBackendScope(const PortIOBackendScope&) = delete;
    PortIOBackendScope& operator=(const PortIOBackendScope&) = delete;

private:
    PortIO::Backend previous;
};

} // namespace platform
