#pragma once

#include "camac/Camac.h"
#include "platform/PortIO.h"

#include <chrono>
#include <memory>
#include <string>

// A crate controller reached through an interface card in the PC: a block of 12 I/O
// ports from a base port. A command is a few port writes and a busy-wait on the card's
// status port, with no system call; the ports are requested from the operating system
// by Reset. Several crates may hang on one card's highway: every controller on a card
// shares its lock and knows which crate the card has selected.
class ParallelCamac : public Camac {
public:
    static constexpr unsigned int PORTS = 12;
    // Card ports relative to the base port.
    enum Offset : unsigned char {
        CRATE_SELECT = 0,
        SELECT_STATUS = 1,
        DATA_LOW = 2,
        DATA_MIDDLE = 3,
        DATA_HIGH = 4,
        STATION = 5,
        SUBADDRESS = 6,
        FUNCTION = 7,
        CARD_STATUS = 8,
        READ_LOW = 9,
        READ_MIDDLE = 10,
        READ_HIGH = 11,
    };
    // Longest busy-wait on the card; a card that stays busy (a wrong base port reading
    // all ones) fails the command instead of stalling the caller.
    static constexpr std::chrono::milliseconds BUSY_LIMIT{100};

    // Touches no hardware.
    ParallelCamac(std::string name, unsigned char crate, unsigned int port);

    bool setCrate(unsigned char crate) override;
    bool Reset() override;
    bool SetResetInhibit(bool release) override;
    bool GetInhibit(bool which) override;
    unsigned int getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                         bool control) override;
    unsigned char setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data) override;

    // Requests (on) or gives back the 12 ports from port; the two lines of the refusal
    // go to the error stream.
    bool openclose(unsigned int port, bool on);
    // Selects the crate on the card's highway; false only when the card stays busy.
    bool connect_crate();
    // Card status byte to the normalised status of every crate controller.
    static unsigned char transform2u(unsigned char cardStatus);
    // One byte from or to port + offset; nothing is touched while the ports are not held.
    unsigned char read(unsigned char offset) { return opened ? in(offset) : 0; }
    unsigned char write(unsigned char offset, unsigned char value)
    {
        if (opened)
            out(offset, value);
        return value;
    }

    unsigned int getPort() const { return port; }
    bool isOpened() const { return opened; }

private:
    // Port access once the ports are known to be held.
    unsigned char in(unsigned char offset) const { return platform::PortIO::inb(port + offset); }
    void out(unsigned char offset, unsigned char value) const { platform::PortIO::outb(port + offset, value); }
    // Reads the port until busy(value) is false; false when the card stays busy too long.
    template <class Busy> bool waitWhileBusy(unsigned char offset, Busy busy, unsigned char& last) const
    {
        last = in(offset);
        return !busy(last) || keepWaiting(offset, busy, last);
    }
    // The rest of a wait that the first read did not end.
    template <class Busy> bool keepWaiting(unsigned char offset, Busy busy, unsigned char& last) const;
    // The dataway cycle; false (and status 0) when the card stays busy. Inlined into
    // every command: it is the whole of one.
    [[gnu::always_inline]] inline bool cycle(unsigned char A, unsigned char F, unsigned char N, unsigned char& status,
                                             const char* operation);
    // With the card's lock held: a dataway command that answers with its status only,
    // the crate selection, and the selection of this crate when another one has the card.
    unsigned char control(unsigned char A, unsigned char F, unsigned char N, const char* operation);
    bool selectCrate();
    bool onOwnCrate() { return card->selected == crate || selectCrate(); }
    [[gnu::cold, gnu::noinline]] void reportBusy(const char* operation, const char* what) const;

    // What the controllers on one card share: one command at a time on the card, and the
    // crate it has selected (none known: -1).
    struct Card {
        std::mutex mutex;
        int selected = -1;
    };
    static std::shared_ptr<Card> cardAt(unsigned int port);

    unsigned int port;
    bool opened = false;
    std::shared_ptr<Card> card;
};
