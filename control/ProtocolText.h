#pragma once

#include <locale>
#include <sstream>
#include <string>

// Arguments and reply values of the command protocol, read and written in the classic locale.
namespace ProtocolText {

// A missing or unreadable argument reads as the type's zero (and every one after it).
template <typename T> T next(std::istringstream& args)
{
    T value{};
    if (!(args >> value))
        value = T{};
    return value;
}

template <typename T> std::string text(T value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

} // namespace ProtocolText
