#pragma once

#include "control/ProtocolRequest.h"

#include <string>
#include <vector>

// The requests of the command protocol and the forms of their replies: the interpreter
// answers only the words listed here, and the daemon's log, kavel_cmd and the protocol
// document read the meanings from here.
class ProtocolTable {
public:
    // The daemon's version, and the revision of the protocol: it grows when requests are added.
    static constexpr const char* VERSION = "1.1";
    static constexpr int REVISION = 2;

    static const std::vector<ProtocolRequest>& requests();
    // The request a command word names, by the interpreter's rule: "stop" exactly, a word
    // of the crate, motor or counter family in any case, the others exactly. Null for none.
    static const ProtocolRequest* find(const std::string& commandWord);
    // The first word of a request line.
    static std::string commandWord(const std::string& request);
    // The form a reply of this request takes: an exact form first, else the longest
    // matching beginning. Null when the reply has none of its forms.
    static const ReplyForm* classify(const ProtocolRequest& request, const std::string& reply);
    // The text before the first value of a form; the whole form when it has none.
    static std::string literalPart(const std::string& form);
    static bool isExact(const std::string& form);
    // The reply of "help": "1", the number of requests, then "WORD ARGUMENTS" of each,
    // separated by "; ".
    static std::string helpReply();
};
