#pragma once

#include "camac/Serial.h"

#include <array>
#include <cstdint>

// A Modbus RTU master on one serial line: reads holding (3) and input (4) registers,
// writes single registers (6). The owner opens the line (non-blocking, with a receive
// timeout) and keeps it open while the master is used.
class Modbus {
public:
    // The CRC-16 of one byte, split: CRCHitable is folded into the accumulator that ends
    // as the CRC's low byte, CRCLotable gives the one that ends as its high byte.
    static const unsigned char CRCHitable[256];
    static const unsigned char CRCLotable[256];

    explicit Modbus(Serial& line) : line(line) {}
    Modbus(const Modbus&) = delete;
    Modbus& operator=(const Modbus&) = delete;

    // Stores the CRC in the request's last two bytes, sends it and waits for a reply of
    // replyLength bytes with a correct CRC; repeats the exchange once for a faulty line
    // or reply. Slave exceptions 1 to 3 end it at once.
    bool communicate(unsigned char* request, int requestLength, unsigned char* reply, int replyLength);
    // values needs count entries; input true reads input registers, else holding registers.
    bool getValue(std::uint8_t slave, std::uint16_t address, std::uint16_t count, std::uint16_t* values, bool input);
    bool setValue(std::uint8_t slave, std::uint16_t address, std::uint16_t value);
    // With set, stores the CRC of the first length - 2 bytes in the last two (low byte
    // first); else tells whether they hold it.
    static bool crccheck(unsigned char* buffer, int length, bool set);

    // The framing, apart from the line (for the exchange, tests and fuzzers alike).
    static constexpr int REQUEST_LENGTH = 8;
    static constexpr int EXCEPTION_LENGTH = 5;
    static constexpr unsigned char READ_HOLDING = 3;
    static constexpr unsigned char READ_INPUT = 4;
    static constexpr unsigned char WRITE_SINGLE = 6;
    static constexpr unsigned char EXCEPTION_BIT = 0x80;
    using Request = std::array<unsigned char, REQUEST_LENGTH>;

    // The CRC of the bytes: low byte in bits 0 to 7, as sent first.
    static std::uint16_t crc(const unsigned char* bytes, int length);
    // Requests with their CRC in place.
    static Request readRequest(std::uint8_t slave, unsigned char function, std::uint16_t address, std::uint16_t count);
    static Request writeRequest(std::uint8_t slave, std::uint16_t address, std::uint16_t value);
    static int readReplyLength(std::uint16_t count) { return count * 2 + 5; }

    enum class ReplyKind { Short, Exception, BadCrc, Complete };
    // What received bytes (a negative count is a line error) make of a reply of the
    // expected length. A 5-byte reply with the exception bit is an exception even where
    // 5 bytes are expected.
    static ReplyKind classify(const unsigned char* reply, int received, int expected);
    // The register values of a complete read reply to the request: false when the reply
    // comes from another slave or function.
    static bool decodeRead(const Request& request, const unsigned char* reply, std::uint16_t count,
                           std::uint16_t* values);

private:
    enum class ExceptionAction { Fail, ReceiveAgain, SendAgain };
    static ExceptionAction onException(unsigned char code, bool firstShortReply);
    bool send(const unsigned char* request, int length);

    Serial& line;
};
