#pragma once

#include "mesy/UDP.h"

// A receiver on any local address whose reads give up after a set time (0: never).
class UDPServerTimeOut : public UDP {
public:
    UDPServerTimeOut(int localPort, const std::vector<std::string>& farIPs, const std::vector<int>& farPorts,
                     const std::vector<int>& farIDs, int timeoutMs);
};
