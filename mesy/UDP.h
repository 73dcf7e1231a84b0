#pragma once

#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>

// Order and inequality of IPv4 socket addresses by the stored address word, then the
// stored port (both in network byte order).
bool operator<(const sockaddr_in& a, const sockaddr_in& b);
bool operator!=(const sockaddr_in& a, const sockaddr_in& b);

// A datagram socket bound to a local address, with an address book that maps module
// ids to the modules' IPv4 addresses and ports, and back. Every failure is reported on
// the error stream and by the result.
class UDP {
public:
    // The three vectors hold one entry per module; an empty local IP means any local
    // address.
    UDP(int localPort, const std::string& localIP, const std::vector<std::string>& farIPs,
        const std::vector<int>& farPorts, const std::vector<int>& farIDs);
    ~UDP();
    UDP(const UDP&) = delete;
    UDP& operator=(const UDP&) = delete;

    bool SetLocal(int port, const std::string& ip);
    bool SetFar(std::string ip, int port, int id);
    bool ModifyFar(int id, std::string ip, int port);
    bool ModifyFar(int oldId, int newId);
    void DeleteFar(int id);

    std::vector<int> GetFarIDs() const;
    std::string GetFarIP(int id) const;
    int GetFarPort(int id) const;
    std::string GetLocalIP() const;
    int GetLocalPort() const;
    // Whether the last SetLocal got its socket bound; the local port is the one asked
    // for even when another process holds it.
    bool IsBound() const { return bound; }
    // The system's error number of the last SetLocal that failed, 0 after success.
    int GetLocalError() const { return localError; }

    bool SendMessage(const unsigned char* message, const int& length, const int& id);
    // The number of bytes received, or -1 (silently on a receive time-out).
    int ReceiveMessage(unsigned char* buffer, const int& size, bool& anySender, const int& id);
    // The source of the last datagram received.
    const sockaddr_in& GetSender() const { return sender; }

protected:
    int sock = -1;

private:
    // Enters id with address; false when id is taken, or the address already belongs
    // to another id (the address book then keeps the new entry anyway).
    bool enter(int id, const sockaddr_in& address);

    sockaddr_in local{};
    bool bound = false;
    int localError = 0;
    sockaddr_in sender{};
    socklen_t senderLength = sizeof(sockaddr_in);
    std::map<int, sockaddr_in> book;
    std::map<sockaddr_in, int> reverse;
};
