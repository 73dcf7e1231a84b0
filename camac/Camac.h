#pragma once

#include <atomic>
#include <mutex>
#include <string>

// A CAMAC crate controller as the module drivers see it. Commands are given as
// subaddress A, function F, station N (always in that order); the outcome is a
// normalised status byte: bit 0 X, bit 1 Q, bit 2 controller error, bits 3 and 4
// controller flags.
class Camac {
public:
    static constexpr unsigned char STATUS_X = 1;
    static constexpr unsigned char STATUS_Q = 2;
    static constexpr unsigned char STATUS_ERROR = 4;
    // What getdata returns, data word or status alike, when the transfer did not complete:
    // no 24-bit word and no status byte has this value.
    static constexpr unsigned int TRANSFER_FAILED = 0xFFFFFFFE;

    Camac(std::string name, unsigned char crate) : crate(crate), name(std::move(name)) {}
    virtual ~Camac() = default;
    Camac(const Camac&) = delete;
    Camac& operator=(const Camac&) = delete;

    virtual bool setCrate(unsigned char crate);
    virtual bool Reset() = 0;
    virtual bool SetResetInhibit(bool release) = 0;
    virtual bool GetInhibit(bool which) = 0;
    // control false: returns the data word read; control true: returns the status byte.
    virtual unsigned int getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                                 bool control) = 0;
    // Returns the status byte, 0 when the command could not be carried out.
    virtual unsigned char setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data) = 0;

    // True when every bit of mask is set in the status (3: X and Q, 1: X, 2: Q). A read or
    // control whose transfer failed is false whatever the mask, 0 included.
    bool setData(unsigned char A, unsigned char F, unsigned char N, unsigned int data, unsigned int mask);
    bool getData(unsigned char A, unsigned char F, unsigned char N, unsigned int& data, unsigned char mask);
    bool Control(unsigned char A, unsigned char F, unsigned char N, unsigned char mask);
    // A test function (LAM, status): false when the transfer failed, else true with answer
    // telling whether every bit of mask is set, so that a failure never reads as an answer.
    bool Test(unsigned char A, unsigned char F, unsigned char N, unsigned char mask, bool& answer);

    // A crate its owner found out of reach when it built it (the line or the ports could
    // not be had): every command to it fails at once and quietly, and drivers do not wait
    // to try again. There is no way back; the owner builds the crate anew.
    void takeOutOfService() { outOfService = true; }
    bool isOutOfService() const { return outOfService; }

    unsigned char getCrate() const { return crate; }
    const std::string& getName() const { return name; }
    void setName(const std::string& newName) { name = newName; }

protected:
    unsigned char crate;
    std::string name;
    // One command at a time on the crate: a request and a motor's watcher thread share
    // it. Concrete controllers take it in their command path and nowhere else (controllers
    // on one parallel card take the card's lock instead).
    std::mutex commandMutex;

private:
    std::atomic<bool> outOfService{false};
};
