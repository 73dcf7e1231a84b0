#pragma once

#include "camac/Camac.h"

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <tuple>
#include <vector>

// One command as a driver issued it.
struct CamacCall {
    enum Kind { Read, Control, Write };
    Kind kind;
    unsigned n, a, f;
    unsigned data; // the word written; 0 for reads and controls

    bool operator==(const CamacCall&) const = default;
};
std::ostream& operator<<(std::ostream& os, const CamacCall& call);

// Shorthands for tables of expected commands: R(n, a, f), C(n, a, f), W(n, a, f, data).
inline CamacCall R(unsigned n, unsigned a, unsigned f)
{
    return {CamacCall::Read, n, a, f, 0};
}
inline CamacCall C(unsigned n, unsigned a, unsigned f)
{
    return {CamacCall::Control, n, a, f, 0};
}
inline CamacCall W(unsigned n, unsigned a, unsigned f, unsigned data)
{
    return {CamacCall::Write, n, a, f, data};
}

// A Camac that logs every command and answers from a table, a callback or a default.
class RecordingCamac : public Camac {
public:
    struct Reply {
        unsigned char status = 3;
        unsigned int data = 0;
        bool lost = false; // the line failed: status 0 for a write, 0xFFFFFFFE for a read or control, as a serial crate
                           // reports it
    };
    using Responder = std::function<Reply(const CamacCall&)>;

    explicit RecordingCamac(unsigned char crate = 1) : Camac("fake", crate) {}

    // A fixed reply for every call of one command (N, A, F).
    void answer(unsigned n, unsigned a, unsigned f, Reply reply) { table[{n, a, f}] = {reply}; }
    // Replies for successive calls of one command; the last one repeats.
    void answerSequence(unsigned n, unsigned a, unsigned f, std::vector<Reply> replies) { table[{n, a, f}] = replies; }
    // When set, answers every call instead of the table.
    void setResponder(Responder r) { responder = std::move(r); }
    void setDefault(Reply reply) { fallback = reply; }

    // Read it once the code under test is done; snapshot() while a thread still runs.
    std::vector<CamacCall> calls;
    std::vector<CamacCall> snapshot() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    void clearCalls()
    {
        std::lock_guard<std::mutex> guard(mutex);
        calls.clear();
    }

    bool Reset() override { return true; }
    bool SetResetInhibit(bool) override { return true; }
    bool GetInhibit(bool) override { return false; }
    unsigned int getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                         bool control) override;
    unsigned char setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data) override;

private:
    Reply reply(const CamacCall& call);

    std::map<std::tuple<unsigned, unsigned, unsigned>, std::vector<Reply>> table;
    std::map<std::tuple<unsigned, unsigned, unsigned>, std::size_t> used;
    Responder responder;
    Reply fallback;
    mutable std::mutex mutex;
};
