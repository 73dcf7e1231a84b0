#pragma once

#include "mesy/UDP.h"

// Sends a message to a module and waits for its answer in one call. An answer that
// does not come within the answer time-out is given up silently, so a lost datagram
// cannot hang the caller.
class UDPClient : public UDP {
public:
    static constexpr int DEFAULT_ANSWER_TIMEOUT_MS = 1000;

    // As UDP; answerTimeoutMs 0 waits for ever.
    UDPClient(int localPort, const std::string& localIP, const std::vector<std::string>& farIPs,
              const std::vector<int>& farPorts, const std::vector<int>& farIDs,
              int answerTimeoutMs = DEFAULT_ANSWER_TIMEOUT_MS);

    // The number of reply bytes, or -1.
    int SendAndReceive(const unsigned char* message, int length, unsigned char* buffer, const int& size, const int& id,
                       bool receiveOnly, bool anySender);

private:
    int answerTimeout;
};
