#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <termios.h>

// One serial port: checked line parameters, block send, receive with a timeout.
// Bytes read beyond what a caller asked for wait in a queue for the next Receive.
class Serial {
public:
    Serial() = default;
    ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    // port is the device name under /dev (e.g. "ttyS0").
    bool Open(const std::string& port, int baudrate, int databits, char parity, int stopbits, bool nonblocking,
              bool xonxoff, bool rtscts);
    bool Close();
    int Send(const unsigned char* bytes, int length);
    // The number of bytes delivered; above length when buf is full and further bytes
    // wait in the queue (flush true discards the queue first); negative on error.
    int Receive(unsigned char* buf, int length, bool flush);
    // Drops every byte that arrived and was not taken: the queue and the port's input.
    void discardInput();
    bool setTimeout(double seconds);
    double getTimeout() const;
    std::string getPortName() const;
    void getCommParameters(int& baudrate, int& databits, char& parity, int& stopbits) const;

    bool isOpen() const { return descriptor > 0; }
    int getDescriptor() const { return descriptor; }

private:
    struct Timeout {
        std::int64_t seconds;
        std::int64_t micros;
    };

    int receiveBlocking(unsigned char* buf, int length, int delivered);
    int receiveNonBlocking(unsigned char* buf, int length, int delivered);
    // Copies a block read from the port into buf (up to length) and queues the rest.
    int take(const unsigned char* block, int count, unsigned char* buf, int length, int& delivered);

    std::string portName;
    int descriptor = 0;
    termios savedAttributes{};
    termios attributes{};
    bool nonBlocking = false;
    std::optional<Timeout> timeout;
    std::deque<unsigned char> pending;
};
