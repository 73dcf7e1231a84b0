/*
 * Finds the analyser card on the PCI bus, gets port access to its 64-port block and moves data
 * through its FIFOs by polling the master control register. The constructor tries the first card
 * found and opens its ports. When a serial number is asked for, it checks it through About.
 * connected ends true only when the final data and flag mask read succeeds. card_communicate is
 * the exchange the command layer uses: it resets the incoming FIFO, writes a command packed four
 * bytes to a word, waits for the first reply word and drains the FIFO into reply. Called without a
 * command, it instead appends to a reply already partly received. Every wait is counted in
 * 10-microsecond polls derived from the timeout.
 */
#include "mca/TrumpPCI.h"

#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"

#include <cerrno>
#include <climits>
#include <iostream>

using platform::PortIO;

namespace {

// The outgoing FIFO gets at least this many 10-microsecond polls to free a slot.
constexpr long long MIN_WRITE_POLLS = 100;

} // namespace

TrumpPCI::TrumpPCI(int serialNumber, double timeoutMs)
    : outgoing(new unsigned int[OUTGOING_WORDS]()), reply(new unsigned int[REPLY_WORDS]()),
      pollCount(pollCountFor(timeoutMs))
{
    // Only the first card in the list is tried; when its serial does not match, no other card is
    // examined.
    std::vector<unsigned int> cards;
    looking_for_cards(&cards);
    if (cards.empty()) {
        std::cerr << "There is not any TrumpPCI card in the computer!" << std::endl;
    } else {
        portBase = cards.front();
        if (card_openclose(true)) {
            connected = true;
            card_set_operation();
            // -1 skips the serial check, so the mask query alone decides connected.
            if (serialNumber == -1) {
                connected = getDataMask(&dataMask, &flagMask);
                return;
            }
            bool isTrump = false;
            std::string mode, radix, version;
            int serial = 0;
            // About is asked for all five items, so any one of its five queries failing ends here
            // as an unreadable card.
            if (About(&isTrump, &mode, &radix, &serial, &version)) {
                if (serial == serialNumber) {
                    std::cout << "Card with " << serial << " serial number has been found" << std::endl;
                    connected = getDataMask(&dataMask, &flagMask);
                    return;
                }
                std::cout << "Non-matching serial number: " << serial << std::endl;
            }
            // A card that is unreadable or has the wrong serial is put back into reset, and port
            // access is dropped before the object gives up.
            card_reset_operation();
            if (PortIO::ioperm(portBase, PORT_COUNT, false) != 0) {
                reportPermission(false);
                std::cerr << "Error on closing the connection with the card no." << 1 << std::endl;
            }
        }
    }
    // Reached by every path that did not return above, including when no card was found at all.
    std::cerr << "There is not found any unallocated card with serial number " << serialNumber << std::endl;
    connected = false;
}

TrumpPCI::~TrumpPCI()
{
    // The buffers are freed first because the reset below uses only port writes; the card is
    // touched only when the constructor left it connected.
    delete[] reply;
    delete[] outgoing;
    if (!connected)
        return;
    card_reset_operation();
    if (PortIO::ioperm(portBase, PORT_COUNT, false) != 0) {
        reportPermission(false);
        std::cerr << "Error on closing the connection with the card" << std::endl;
    }
}

long long TrumpPCI::pollCountFor(double timeoutMs)
{
    // Each poll waits 10 microseconds, so one millisecond is 100 polls: 2.5 ms gives 250.
    const double polls = timeoutMs * 100.0;
    // Negative and not-a-number timeouts poll as a zero one does.
    if (!(polls > 0))
        return 0;
    // Huge timeouts are clamped rather than overflowing the conversion to long long.
    if (polls >= static_cast<double>(LLONG_MAX))
        return LLONG_MAX;
    return static_cast<long long>(polls);
}

void TrumpPCI::looking_for_cards(std::vector<unsigned int>* bases)
{
    if (!bases)
        return;
    std::string error;
    const auto devices = platform::PciBus::scan(&error);
    if (!error.empty())
        std::cerr << "ERROR(TrumpPCI::looking_for_cards): the PCI bus cannot be scanned: " << error << std::endl;
    for (const auto& device : devices) {
        // The vendor id fills the low 16 bits and the device id the high 16, the same layout as
        // PCI_ID.
        const std::uint32_t id = device.vendor | (static_cast<std::uint32_t>(device.device) << 16);
        // The low two bits of an I/O base address register are flag bits, so they are masked off
        // to leave the port base.
        if (id == PCI_ID)
            bases->push_back(static_cast<unsigned int>(device.baseAddress0 & 0xFFFFFFFCu));
    }
}

bool TrumpPCI::card_openclose(bool open)
{
    if (PortIO::ioperm(portBase, PORT_COUNT, open) == 0)
        return true;
    reportPermission(open);
    return false;
}

void TrumpPCI::reportPermission(bool open) const
{
    // errno is saved at once because the stream output below may change it.
    const int error = errno;
    std::cerr << "ERROR: (" << (open ? "open)" : "close)") << std::endl;
    switch (error) {
    case EPERM:
        std::cerr << "Your privilege is insufficient!" << std::endl;
        break;
    case EIO:
        std::cerr << "This call is not supported!" << std::endl;
        break;
    case ENOMEM:
        std::cerr << "Out of memory!" << std::endl;
        break;
    case EINVAL:
        std::cerr << "Invalid values of port number (" << std::hex << portBase << std::dec << ") or maximal offset ("
                  << PORT_COUNT << ")" << std::endl;
        break;
    default:
        std::cerr << "Other Error" << std::endl;
        break;
    }
}

void TrumpPCI::card_set_operation()
{
    PortIO::outl(portBase + INTERRUPT_CONTROL, INTERRUPT_SETUP);
}

void TrumpPCI::card_reset_operation()
{
    card_set_operation();
    // The interrupt setup is written again before both FIFO resets are asserted; RESET_BOTH
    // includes the RESET_INCOMING bit.
    PortIO::outl(portBase + MASTER_CONTROL, RESET_BOTH);
}

void TrumpPCI::card_reset_incoming_fifo()
{
    const std::uint32_t control = PortIO::inl(portBase + MASTER_CONTROL);
    // Read-modify-write keeps the other master control bits while setting the incoming reset.
    PortIO::outl(portBase + MASTER_CONTROL, control | RESET_INCOMING);
}

bool TrumpPCI::card_write_fifo(const unsigned char* data, int length)
{
    // A zero length is accepted and sends no words.
    if (length < 0 || (length > 0 && !data))
        return false;
    // Bytes are packed low byte first, four to a word, and the last word is padded with zeros: 5
    // bytes make 2 words, the second holding only byte 4 in its low 8 bits.
    const std::size_t words = (static_cast<std::size_t>(length) + 3) / 4;
    if (words > OUTGOING_WORDS)
        return false;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < 4; ++b) {
            const std::size_t index = 4 * w + b;
            if (index < static_cast<std::size_t>(length))
                word |= static_cast<std::uint32_t>(data[index]) << (8 * b);
        }
        outgoing[w] = word;
    }
    // Even a zero timeout allows at least 100 polls, about 1 ms, for each word.
    const long long patience = pollCount > MIN_WRITE_POLLS ? pollCount : MIN_WRITE_POLLS;
    for (std::size_t w = 0; w < words; ++w) {
        long long polls = 0;
        // Each word waits separately for a free slot in the outgoing FIFO.
        while (PortIO::inl(portBase + MASTER_CONTROL) & OUTGOING_FULL) {
            if (++polls > patience)
                return false;
            platform::Pause::micros(10);
        }
        PortIO::outl(portBase + FIFO, outgoing[w]);
    }
    return true;
}

bool TrumpPCI::waitForFirstWord()
{
    // A word that is already present counts only when pollCount is above zero.
    if (!(PortIO::inl(portBase + MASTER_CONTROL) & INCOMING_EMPTY))
        return pollCount > 0;
    // With pollCount 3, the loop sleeps and checks at k 1, 2 and 3. It returns true for a word
    // seen at k 1 or 2, and false at k 3 whether or not a word is there.
    for (long long k = 1;; ++k) {
        platform::Pause::micros(10);
        const bool present = !(PortIO::inl(portBase + MASTER_CONTROL) & INCOMING_EMPTY);
        if (present && k < pollCount)
            return true;
        if (k >= pollCount)
            return false;
    }
}

std::size_t TrumpPCI::drain(std::size_t start)
{
    // The first read is not checked, so callers call this only after a word is known to be
    // present. The 1-microsecond pause lets the FIFO status settle before emptiness is tested. The
    // result is the next free index, which is the total number of words now in reply.
    std::size_t i = start;
    // A full reply buffer leaves the rest in the FIFO, which the exchange then resets.
    while (i < REPLY_WORDS) {
        reply[i++] = PortIO::inl(portBase + FIFO);
        platform::Pause::micros(1);
        if (PortIO::inl(portBase + MASTER_CONTROL) & INCOMING_EMPTY)
            break;
    }
    return i;
}

int TrumpPCI::card_read_fifo(long start)
{
    // start is the number of words already in reply; the result is the new total, or 0 when no
    // word came.
    if (start < 0 || static_cast<unsigned long>(start) > REPLY_WORDS || !waitForFirstWord())
        return 0;
    return static_cast<int>(drain(static_cast<std::size_t>(start)));
}

const unsigned int* TrumpPCI::card_communicate(const unsigned char* command, int& length)
{
    std::size_t before = 0;
    if (command) {
        // Clearing the incoming FIFO first drops words left over from an earlier reply, so they
        // are not read as this one.
        card_reset_incoming_fifo();
        if (!card_write_fifo(command, length) || !waitForFirstWord()) {
            length = 0;
            return nullptr;
        }
        // With a command, length goes in as a byte count and comes out as a word count.
        length = static_cast<int>(drain(0));
    } else {
        // Without a command, length is the number of words already received and drain appends
        // after them; on a timeout, length is left unchanged.
        if (length < 0 || static_cast<std::size_t>(length) > REPLY_WORDS || !waitForFirstWord())
            return nullptr;
        before = static_cast<std::size_t>(length);
        length = static_cast<int>(drain(before));
    }
    if (static_cast<std::size_t>(length) == before)
        return nullptr;
    // Returns the object's own reply buffer, which the next exchange overwrites.
    card_reset_incoming_fifo();
    return reply;
}
