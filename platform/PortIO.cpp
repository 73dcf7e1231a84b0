#include "platform/PortIO.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <sys/io.h>
#include <unistd.h>

namespace platform {

namespace {

struct Attachment {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    PortDevice* device = nullptr;
};

struct Grant {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

constexpr std::size_t MAX_ATTACHMENTS = 16;

std::atomic<PortIO::Backend> selected{PortIO::Backend::Real};
std::array<Attachment, MAX_ATTACHMENTS> attachments;
std::array<Grant, MAX_ATTACHMENTS> grants;
int iopermFailure = 0;

Attachment* find(std::uint32_t port)
{
    for (auto& a : attachments)
        if (a.device && port - a.first < a.count)
            return &a;
    return nullptr;
}

int simulatedIoperm(std::uint32_t first, std::uint32_t count, bool on)
{
    if (iopermFailure != 0) {
        errno = iopermFailure;
        return -1;
    }
    if (count == 0 || first > 0xFFFF || count > 0x10000 - first) {
        errno = EINVAL;
        return -1;
    }
    if (!on) {
        for (auto& g : grants)
            if (g.first == first && g.count == count)
                g = Grant{};
        return 0;
    }
    for (auto& g : grants)
        if (g.count == 0) {
            g = Grant{first, count};
            return 0;
        }
    errno = ENOMEM;
    return -1;
}

int realIoperm(std::uint32_t first, std::uint32_t count, bool on)
{
    // The port request needs root; the rest of the process keeps the real user id.
    if (seteuid(0) != 0 && geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    int result = ::ioperm(first, count, on ? 1 : 0);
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

void PortIO::use(Backend backend) { selected.store(backend); }

PortIO::Backend PortIO::backend() { return selected.load(); }

int PortIO::ioperm(std::uint32_t first, std::uint32_t count, bool on)
{
    return backend() == Backend::Simulated ? simulatedIoperm(first, count, on) : realIoperm(first, count, on);
}

std::uint8_t PortIO::inb(std::uint32_t port)
{
    if (backend() == Backend::Real)
        return ::inb(static_cast<unsigned short>(port));
    Attachment* a = find(port);
    return a ? a->device->inb(port - a->first) : 0xFF;
}

void PortIO::outb(std::uint32_t port, std::uint8_t value)
{
    if (backend() == Backend::Real) {
        ::outb(value, static_cast<unsigned short>(port));
        return;
    }
    if (Attachment* a = find(port))
        a->device->outb(port - a->first, value);
}

std::uint32_t PortIO::inl(std::uint32_t port)
{
    if (backend() == Backend::Real)
        return ::inl(static_cast<unsigned short>(port));
    Attachment* a = find(port);
    return a ? a->device->inl(port - a->first) : 0xFFFFFFFF;
}

void PortIO::outl(std::uint32_t port, std::uint32_t value)
{
    if (backend() == Backend::Real) {
        ::outl(value, static_cast<unsigned short>(port));
        return;
    }
    if (Attachment* a = find(port))
        a->device->outl(port - a->first, value);
}

bool PortIO::attach(std::uint32_t first, std::uint32_t count, PortDevice& device)
{
    for (auto& a : attachments)
        if (!a.device) {
            a = Attachment{first, count, &device};
            return true;
        }
    return false;
}

void PortIO::detach(PortDevice& device)
{
    for (auto& a : attachments)
        if (a.device == &device)
            a = Attachment{};
}

void PortIO::failIoperm(int errorNumber) { iopermFailure = errorNumber; }

bool PortIO::granted(std::uint32_t port)
{
    for (auto& g : grants)
        if (g.count != 0 && port - g.first < g.count)
            return true;
    return false;
}

} // namespace platform
