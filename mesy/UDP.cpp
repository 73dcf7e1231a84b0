/*
 * Wraps one IPv4 datagram socket and an address book of modules. The constructor enters each far
 * address, then creates and binds the socket through SetLocal, which may be called again and
 * reopens the socket. Two maps, id to address and address to id, are kept in step by enter and
 * DeleteFar; the operators above let sockaddr_in serve as a map key. Sending looks the id up in
 * the book. Receiving records each datagram's source in sender and, unless any sender is accepted,
 * compares it with the book entry of the expected id.
 */
#include "mesy/UDP.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

// Compares the raw network-order words, so the order is consistent for map keys but is not numeric
// address order on a little-endian host.
bool operator<(const sockaddr_in& a, const sockaddr_in& b)
{
    if (a.sin_addr.s_addr != b.sin_addr.s_addr)
        return a.sin_addr.s_addr < b.sin_addr.s_addr;
    return a.sin_port < b.sin_port;
}

bool operator!=(const sockaddr_in& a, const sockaddr_in& b)
{
    // Only address and port count; family and padding are ignored, as in operator<.
    return a.sin_addr.s_addr != b.sin_addr.s_addr || a.sin_port != b.sin_port;
}

namespace {

// Dotted decimal IPv4 only, no host names; a port outside 0..65535 would be sent to
// another port than asked for.
bool toAddress(const std::string& ip, int port, sockaddr_in& address)
{
    // Zeroing first clears the padding bytes and leaves a zero port when the function fails.
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    // inet_pton answers 1 only for a valid dotted address; 0 and -1 both fail here.
    if (port < 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
        return false;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

std::string dotted(const sockaddr_in& address)
{
    // Room for the longest dotted text and its terminator; zero-filled, so a failed inet_ntop
    // gives an empty string.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

} // namespace

UDP::UDP(int localPort, const std::string& localIP, const std::vector<std::string>& farIPs,
         const std::vector<int>& farPorts, const std::vector<int>& farIDs)
{
    // On mismatched sizes nothing is entered and SetLocal is never called, so sock stays -1.
    if (farIPs.size() != farPorts.size() || farIPs.size() != farIDs.size()) {
        std::cerr << "ERROR (UDP::UDP) The sizes of far_ips, far_ports and far_ids do not conform!" << std::endl;
        return;
    }
    for (std::size_t i = 0; i < farIPs.size(); ++i) {
        sockaddr_in address;
        // A bad entry is skipped; the remaining ones are still entered and the socket is still
        // bound.
        if (!toAddress(farIPs[i], farPorts[i], address)) {
            std::cerr << "ERROR (UDP::SetFar): the address is not converted" << std::endl;
            continue;
        }
        // For a repeated id the first address stays; enter's result is not checked here.
        enter(farIDs[i], address);
    }
    SetLocal(localPort, localIP);
}

UDP::~UDP()
{
    if (sock != -1 && close(sock) != 0)
        std::cerr << "ERROR (UDP::~UDP) Error at closing of the socket." << std::endl;
    sock = -1;
    book.clear();
    reverse.clear();
}

bool UDP::SetLocal(int port, const std::string& ip)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // AI_PASSIVE with a null host name yields the wildcard address, so an empty IP binds on every
    // local interface.
    if (ip.empty())
        hints.ai_flags = AI_PASSIVE;
    const std::string service = std::to_string(port);
    // Reset before any step can fail, so a failure always leaves bound false.
    bound = false;
    localError = 0;

    // sock is set to -1 even when close fails, so a later call does not close it again.
    if (sock != -1) {
        const int closed = close(sock);
        sock = -1;
        if (closed != 0) {
            localError = errno;
            std::cerr << "ERROR (UDP::SetLocal) Error at closing of the socket." << std::endl;
            return false;
        }
    }
    addrinfo* found = nullptr;
    const int code = getaddrinfo(ip.empty() ? nullptr : ip.c_str(), service.c_str(), &hints, &found);
    if (code != 0) {
        // getaddrinfo codes are not errno values; only EAI_SYSTEM carries one in errno, every
        // other code becomes EINVAL.
        localError = code == EAI_SYSTEM ? errno : EINVAL;
        std::cerr << "ERROR (UDP::SetLocal) The address has not been converted. Code: " << gai_strerror(code)
                  << std::endl;
        return false;
    }
    // local takes the requested address before socket and bind, so the getters report it even when
    // these fail.
    std::memcpy(&local, found->ai_addr, sizeof local);
    sock = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (sock == -1) {
        localError = errno;
        freeaddrinfo(found);
        std::cerr << "ERROR (UDP::SetLocal) The socket has not been created." << std::endl;
        return false;
    }
    // found is freed only after bind, since ai_addr points into it.
    const int result = bind(sock, found->ai_addr, found->ai_addrlen);
    localError = result != 0 ? errno : 0;
    freeaddrinfo(found);
    if (result != 0) {
        std::cerr << "ERROR (UDPServer::SetLocal) The socket was a trouble at bounding to an address." << std::endl;
        return false;
    }
    // Port 0 asks the system for a free port: keep the one it chose.
    socklen_t length = sizeof local;
    // If getsockname fails, local keeps the requested address.
    sockaddr_in bound_address{};
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound_address), &length) == 0)
        local = bound_address;
    bound = true;
    return true;
}

bool UDP::enter(int id, const sockaddr_in& address)
{
    // A taken id changes neither map.
    if (book.count(id) != 0)
        return false;
    book[id] = address;
    // emplace does not overwrite, so for an address already held reverse keeps the older id.
    return reverse.emplace(address, id).second;
}

bool UDP::SetFar(std::string ip, int port, int id)
{
    sockaddr_in address;
    if (!toAddress(ip, port, address)) {
        std::cerr << "ERROR (UDP::SetFar): the address is not converted" << std::endl;
        return false;
    }
    return enter(id, address);
}

void UDP::DeleteFar(int id)
{
    const auto entry = book.find(id);
    if (entry == book.end()) {
        std::cerr << "ERROR (UDP::DeleteFar): the requested module id (" << id << ") is missing from the list!"
                  << std::endl;
        return;
    }
    // reverse is erased by the address held in the book entry, so this must come before the book
    // entry is erased.
    reverse.erase(entry->second);
    book.erase(entry);
}

bool UDP::ModifyFar(int id, std::string ip, int port)
{
    // A missing id is only reported by DeleteFar; the new entry is still made and the result is
    // SetFar's.
    DeleteFar(id);
    return SetFar(std::move(ip), port, id);
}

bool UDP::ModifyFar(int oldId, int newId)
{
    const auto entry = book.find(oldId);
    if (entry == book.end()) {
        std::cerr << "ERROR (UDP::ModifyFar): the previous module id (" << oldId << ") is missing from the list!"
                  << std::endl;
        return false;
    }
    // Copied out, because DeleteFar erases the entry this iterator points to.
    const sockaddr_in address = entry->second;
    DeleteFar(oldId);
    return enter(newId, address);
}

std::vector<int> UDP::GetFarIDs() const
{
    std::vector<int> ids;
    // std::map iterates by key, so the ids come out ascending.
    for (const auto& entry : book)
        ids.push_back(entry.first);
    return ids;
}

std::string UDP::GetFarIP(int id) const
{
    const auto entry = book.find(id);
    if (entry == book.end()) {
        std::cerr << "ERROR (UDP::GetFarIP): the requested module id (" << id << ") is missing from the list!"
                  << std::endl;
        return "-1";
    }
    return dotted(entry->second);
}

int UDP::GetFarPort(int id) const
{
    const auto entry = book.find(id);
    if (entry == book.end()) {
        std::cerr << "ERROR (UDP::GetFarPort): the requested module id (" << id << ") is missing from the list!"
                  << std::endl;
        return -1;
    }
    // Converted back to host byte order.
    return ntohs(entry->second.sin_port);
}

std::string UDP::GetLocalIP() const
{
    return dotted(local);
}

int UDP::GetLocalPort() const
{
    return ntohs(local.sin_port);
}

bool UDP::SendMessage(const unsigned char* message, const int& length, const int& id)
{
    const auto entry = book.find(id);
    if (entry == book.end()) {
        std::cerr << "ERROR (UDP::SendMessage): the destination module id (" << id << ") is missing from the list!"
                  << std::endl;
        return false;
    }
    // A negative length is sent as an empty datagram; success needs every requested byte sent.
    const ssize_t sent = sendto(sock, message, static_cast<std::size_t>(length < 0 ? 0 : length), 0,
                                reinterpret_cast<const sockaddr*>(&entry->second), sizeof entry->second);
    if (sent == length)
        return true;
    // Saved before perror, which may change errno.
    const int error = errno;
    std::perror("Sendmessage");
    std::cerr << "ERROR (UDP::SendMessage): the sent message size is less than the requested: " << error << std::endl;
    return false;
}

int UDP::ReceiveMessage(unsigned char* buffer, const int& size, bool& anySender, const int& id)
{
    // recvfrom overwrites senderLength with the source's size, so it is reset on each call.
    senderLength = sizeof sender;
    const ssize_t received = recvfrom(sock, buffer, static_cast<std::size_t>(size < 0 ? 0 : size), 0,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (received < 0) {
        const int error = errno;
        // EAGAIN is what a receive time-out or an empty non-blocking socket gives.
        if (error != EAGAIN)
            std::cerr << "ERROR (UDP::ReceiveMessage): error appeared at the receiving a message: " << error
                      << std::endl;
        return -1;
    }
    // No book check; sender still holds the source for GetSender.
    if (anySender)
        return static_cast<int>(received);
    const auto entry = book.find(id);
    if (entry == book.end()) {
        std::cerr << "ERROR (UDP::ReceiveMessage): the module id of the expected sender (" << id
                  << ") is missing from the list!" << std::endl;
        return -1;
    }
    if (!(sender != entry->second))
        return static_cast<int>(received);
    // The datagram is consumed and its bytes stay in buffer, but the caller gets -1.
    std::cerr << "ERROR (UDP::ReceiveMessage): the answer arrived from not the requested address:" << std::endl
              << "\t" << dotted(sender) << "/" << ntohs(sender.sin_port) << " instead from " << dotted(entry->second)
              << "/" << ntohs(entry->second.sin_port) << std::endl;
    return -1;
}
