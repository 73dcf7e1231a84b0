#pragma once

#include <string>
#include <vector>

// One form a reply of a request can take. Words in angle brackets stand for values;
// a form without them is the exact reply, one with them matches any reply that
// begins with the text before the first of them.
struct ReplyForm {
    std::string form;
    bool failure;
    std::string meaning;
};

// A request the command interpreter understands: its word as compared (a family word
// in lower case), its arguments, what it does and the forms of its reply.
struct ProtocolRequest {
    std::string word;
    std::string arguments;
    std::string summary;
    std::vector<ReplyForm> replies;
};
