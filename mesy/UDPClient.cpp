#include "mesy/UDPClient.h"

#include <cerrno>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>

UDPClient::UDPClient(int localPort, const std::string& localIP, const std::vector<std::string>& farIPs,
                     const std::vector<int>& farPorts, const std::vector<int>& farIDs, int answerTimeoutMs)
    : UDP(localPort, localIP, farIPs, farPorts, farIDs), answerTimeout(answerTimeoutMs < 0 ? 0 : answerTimeoutMs)
{
}

int UDPClient::SendAndReceive(const unsigned char* message, int length, unsigned char* buffer, const int& size,
                              const int& id, bool receiveOnly, bool anySender)
{
    if (!receiveOnly) {
        // Whatever is queued now came before the question: an answer that came too late
        // for an earlier exchange would otherwise be taken as this one's.
        unsigned char stale[64];
        while (sock != -1 && recv(sock, stale, sizeof stale, MSG_DONTWAIT) >= 0) {
        }
        if (!SendMessage(message, length, id))
            return -1;
    }
    if (answerTimeout > 0 && sock != -1) {
        pollfd wait{sock, POLLIN, 0};
        int ready;
        do {
            ready = poll(&wait, 1, answerTimeout);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            return -1;
    }
    return ReceiveMessage(buffer, size, anySender, id);
}
