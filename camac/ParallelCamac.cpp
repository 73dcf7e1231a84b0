/*
 * Drives a crate controller through the port block of an interface card. Each command writes
 * station, subaddress and function to the card's ports (and, for writes, three data bytes first),
 * polls the card status port until the dataway cycle ends, and turns the card's status byte into
 * normalised status bits with a table built at compile time. Controllers made for one base port
 * share a Card record from cardAt: its mutex allows one command at a time, and its selected crate
 * lets a command skip reselection when the card already points at this controller's crate. Only
 * Reset sets opened; before that, commands return 0 or false without touching hardware.
 */
#include "camac/ParallelCamac.h"

#include "platform/PortIO.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>

namespace {

constexpr unsigned char CONTROLLER = 30;
constexpr unsigned char DATAWAY = 28;
// INHIBIT_SUBADDRESS and CLEAR_SUBADDRESS are both 9; inhibit commands go to station CONTROLLER
// with functions 24, 26 or 27, while the clear goes to station DATAWAY with function 26.
constexpr unsigned char INHIBIT_SUBADDRESS = 9;
constexpr unsigned char INHIBIT_CLEAR = 24;
constexpr unsigned char INHIBIT_SET = 26;
constexpr unsigned char INHIBIT_TEST = 27;
constexpr unsigned char INITIALISE_SUBADDRESS = 8; // Z
constexpr unsigned char CLEAR_SUBADDRESS = 9;      // C
constexpr unsigned char DATAWAY_COMMAND = 26;

// Offset 8: the cycle goes on while bit 2 (in progress) is set and bit 1 (error) is not.
constexpr unsigned char CYCLE_MASK = 0x06;
// A status of 0x04 keeps the wait going; 0x06 (error set) and 0x00 both end it.
constexpr unsigned char CYCLE_BUSY = 0x04;
// Offset 1: crate selection in progress.
constexpr unsigned char SELECT_BUSY = 0x04;
// Offset 8, bit 3: the card flag GetInhibit(false) reports.
constexpr unsigned char CARD_FLAG = 0x08;

// Card status bit -> normalised status bit.
struct StatusBit {
    unsigned char card;
    unsigned char normalised;
};
// Card bits 0x10, 0x80 and 0x02 become X, Q and error; card bits 0x04 and 0x08 move up to 0x08 and
// 0x10.
constexpr StatusBit STATUS_BITS[] = {
    {0x10, Camac::STATUS_X}, {0x80, Camac::STATUS_Q}, {0x02, Camac::STATUS_ERROR}, {0x04, 0x08}, {0x08, 0x10}};

// Every card status byte mapped once: the conversion runs with every command.
constexpr std::array<unsigned char, 256> statusTable()
{
    std::array<unsigned char, 256> table{};
    // Card 0x0C gives 0x08 | 0x10 = 0x18; card bits 0x01, 0x20 and 0x40 match no entry and are
    // dropped.
    for (unsigned card = 0; card < table.size(); ++card)
        for (const StatusBit& bit : STATUS_BITS)
            if (card & bit.card)
                table[card] |= bit.normalised;
    return table;
}
constexpr std::array<unsigned char, 256> NORMALISED = statusTable();

// Polls between two looks at the clock: a working card answers long before the first.
constexpr int POLLS_PER_CLOCK_READ = 256;

} // namespace

ParallelCamac::ParallelCamac(std::string name, unsigned char crate, unsigned int port)
    : Camac(std::move(name), crate), port(port), card(cardAt(port))
{
}

// The map keeps weak pointers, so a record lives only while some controller holds it; a controller
// made after all others on that port are gone gets a fresh record with selected -1. The static
// mutex guards the map against controllers built on several threads.
std::shared_ptr<ParallelCamac::Card> ParallelCamac::cardAt(unsigned int port)
{
    static std::mutex tableMutex;
    static std::map<unsigned int, std::weak_ptr<Card>> cards;
    std::lock_guard<std::mutex> lock(tableMutex);
    std::weak_ptr<Card>& entry = cards[port];
    std::shared_ptr<Card> shared = entry.lock();
    if (!shared) {
        shared = std::make_shared<Card>();
        entry = shared;
    }
    return shared;
}

unsigned char ParallelCamac::transform2u(unsigned char cardStatus)
{
    return NORMALISED[cardStatus];
}

template <class Busy>
[[gnu::noinline]] bool ParallelCamac::keepWaiting(unsigned char offset, Busy busy, unsigned char& last) const
{
    // The clock is read once per 256 polls, so a wait can run past BUSY_LIMIT by up to 256 port
    // reads.
    const auto deadline = std::chrono::steady_clock::now() + BUSY_LIMIT;
    for (;;) {
        for (int i = 0; i < POLLS_PER_CLOCK_READ; ++i) {
            last = in(offset);
            if (!busy(last))
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

// The caller holds the card's mutex. onOwnCrate may reselect the crate first, which is why a
// crate-selection timeout also ends the command with status 0.
inline bool ParallelCamac::cycle(unsigned char A, unsigned char F, unsigned char N, unsigned char& status,
                                 const char* operation)
{
    status = 0;
    if (!opened || !onOwnCrate())
        return false;
    out(STATION, N);
    out(SUBADDRESS, A);
    out(FUNCTION, F);
    unsigned char card = 0;
    const auto cycleRuns = [](unsigned char s) { return (s & CYCLE_MASK) == CYCLE_BUSY; };
    if (!waitWhileBusy(CARD_STATUS, cycleRuns, card)) {
        reportBusy(operation, "dataway cycle");
        return false;
    }
    status = transform2u(card);
    return true;
}

// With control set, the status byte is returned instead of data, and 0 when the cycle failed.
unsigned int ParallelCamac::getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                                    bool control)
{
    std::lock_guard<std::mutex> lock(card->mutex);
    unsigned char s = 0;
    const bool done = cycle(A, F, N, s, "getdata");
    if (status)
        *status = s;
    if (control)
        return s;
    if (!done)
        return 0;
    // The 24-bit value is put together from three ports: low 0x34, middle 0x12, high 0x01 give
    // 0x011234.
    return static_cast<unsigned int>(in(READ_LOW)) | static_cast<unsigned int>(in(READ_MIDDLE)) << 8 |
           static_cast<unsigned int>(in(READ_HIGH)) << 16;
}

unsigned char ParallelCamac::setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data)
{
    std::lock_guard<std::mutex> lock(card->mutex);
    if (!opened || !onOwnCrate())
        return 0;
    // Only the low 24 bits of data reach the card; the data bytes are written before the cycle
    // starts.
    out(DATA_LOW, static_cast<unsigned char>(data));
    out(DATA_MIDDLE, static_cast<unsigned char>(data >> 8));
    out(DATA_HIGH, static_cast<unsigned char>(data >> 16));
    unsigned char status = 0;
    cycle(A, F, N, status, "setdata");
    return status;
}

// Takes no lock; each caller (Reset, SetResetInhibit, GetInhibit) already holds the card's mutex.
unsigned char ParallelCamac::control(unsigned char A, unsigned char F, unsigned char N, const char* operation)
{
    unsigned char status = 0;
    cycle(A, F, N, status, operation);
    return status;
}

bool ParallelCamac::connect_crate()
{
    std::lock_guard<std::mutex> lock(card->mutex);
    return selectCrate();
}

// Without the ports it reports success and leaves selected unchanged. On timeout selected becomes
// -1, so the next command selects again instead of trusting a half-finished selection.
bool ParallelCamac::selectCrate()
{
    if (!opened)
        return true;
    out(CRATE_SELECT, crate);
    unsigned char last = 0;
    const auto selecting = [](unsigned char s) { return (s & SELECT_BUSY) != 0; };
    if (!waitWhileBusy(SELECT_STATUS, selecting, last)) {
        card->selected = -1;
        reportBusy("connect_crate", "crate selection");
        return false;
    }
    card->selected = crate;
    return true;
}

// The same crate returns true without hardware access; a new crate is stored even when its
// selection then fails.
bool ParallelCamac::setCrate(unsigned char newCrate)
{
    std::lock_guard<std::mutex> lock(card->mutex);
    if (newCrate == crate)
        return true;
    crate = newCrate;
    return selectCrate();
}

bool ParallelCamac::openclose(unsigned int first, bool on)
{
    if (platform::PortIO::ioperm(first, PORTS, on) == 0)
        return true;
    // errno is saved before anything is written to the error stream, which may change it.
    const int error = errno;
    std::cerr << "ERROR: (ParalelCCard::<<" << (on ? "open)" : "close)") << '\n';
    switch (error) {
    case EIO:
        std::cerr << "This call is not supported!\n";
        break;
    case EPERM:
        std::cerr << "Your privilege is insufficient!\n";
        break;
    case ENOMEM:
        std::cerr << "Out of memory!\n";
        break;
    case EINVAL: {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", first);
        std::cerr << "Invalid values of port number (" << hex << ") or maximal offset (" << PORTS << ")\n";
        break;
    }
    default:
        std::cerr << "Other Error\n";
        break;
    }
    return false;
}

// When already open, a clear must answer X before the ports are released and requested again; a
// failure after the release leaves opened false. The final result is whether the initialise
// answers X.
bool ParallelCamac::Reset()
{
    if (isOutOfService())
        return false;
    std::lock_guard<std::mutex> lock(card->mutex);
    if (opened) {
        const unsigned char cleared = control(CLEAR_SUBADDRESS, DATAWAY_COMMAND, DATAWAY, "getdata");
        if (!(cleared & STATUS_X))
            return false;
        if (!openclose(port, false))
            return false;
        opened = false;
    }
    if (!openclose(port, true))
        return false;
    opened = true;
    if (!selectCrate())
        return false;
    const unsigned char initialised = control(INITIALISE_SUBADDRESS, DATAWAY_COMMAND, DATAWAY, "getdata");
    return (initialised & STATUS_X) != 0;
}

bool ParallelCamac::SetResetInhibit(bool release)
{
    std::lock_guard<std::mutex> lock(card->mutex);
    if (!opened)
        return false;
    // release selects function 24, otherwise 26; success means the controller answered X.
    return (control(INHIBIT_SUBADDRESS, release ? INHIBIT_CLEAR : INHIBIT_SET, CONTROLLER, "getdata") & STATUS_X) != 0;
}

bool ParallelCamac::GetInhibit(bool which)
{
    std::lock_guard<std::mutex> lock(card->mutex);
    if (!opened)
        return false;
    if (!onOwnCrate())
        return false;
    // which true sends the test command and needs both X and Q; false reads card status bit 3
    // directly, with no dataway cycle.
    if (which) {
        const unsigned char both = STATUS_X | STATUS_Q;
        return (control(INHIBIT_SUBADDRESS, INHIBIT_TEST, CONTROLLER, "getdata") & both) == both;
    }
    return (in(CARD_STATUS)&CARD_FLAG) != 0;
}

void ParallelCamac::reportBusy(const char* operation, const char* what) const
{
    char hex[16];
    // The base port is printed in hex, e.g. 0x300 as "300".
    std::snprintf(hex, sizeof hex, "%x", port);
    std::cerr << "ERROR: ParallelCamac::" << operation << ": the " << what << " of the card at port " << hex
              << " did not end within " << BUSY_LIMIT.count() << " ms\n";
}
