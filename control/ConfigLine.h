#pragma once

#include <sstream>
#include <string>

// One item line of the controller configuration file, read field by field with
// ordinary stream extraction. The first field that is missing or cannot be read as its
// type fails the line: that read and every later one return false, and report() names
// the field on the error stream.
class ConfigLine {
public:
    explicit ConfigLine(const std::string& text);

    // The first field; empty for a line of blanks.
    const std::string& keyword() const { return word; }

    bool text(const char* field, std::string& value);
    // A decimal integer within low to high.
    bool integer(const char* field, long long low, long long high, long long& value);
    // A hexadecimal integer within low to high, with or without a leading "0x".
    bool hexadecimal(const char* field, long long low, long long high, long long& value);
    bool real(const char* field, double& value);
    // The next non-blank character.
    bool letter(const char* field, char& value);

    // No field follows: a field that may be left out at the end keeps its value.
    bool atEnd();
    bool ok() const { return failed == nullptr; }
    // One line naming the line kind and the failed field.
    void report() const;

private:
    template <class T> bool extract(const char* field, T& value, std::ios_base::fmtflags base);
    bool integerIn(const char* field, long long low, long long high, long long& value, std::ios_base::fmtflags base);

    std::istringstream in;
    std::string word;
    const char* failed = nullptr;
};
