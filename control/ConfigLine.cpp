/*
 * Every typed reader goes through extract. extract sets the stream's number base, reads into a
 * temporary, and stores the value only on success. Integer readers add a range check. Any failure
 * stores the field's name in failed.
 */
#include "control/ConfigLine.h"

#include <iostream>
#include <locale>

ConfigLine::ConfigLine(const std::string& text) : in(text)
{
    // The file's numbers are the same on every machine, whatever the global locale says.
    in.imbue(std::locale::classic());
    in >> word;
}

template <class T> bool ConfigLine::extract(const char* field, T& value, std::ios_base::fmtflags base)
{
    // The early return keeps failed naming the first bad field.
    if (failed)
        return false;
    in.setf(base, std::ios_base::basefield);
    // Reading into a temporary leaves value untouched when extraction fails.
    T read{};
    if (in >> read) {
        value = read;
        return true;
    }
    failed = field;
    return false;
}

bool ConfigLine::integerIn(const char* field, long long low, long long high, long long& value,
                           std::ios_base::fmtflags base)
{
    long long read = 0;
    if (!extract(field, read, base))
        return false;
    // An out-of-range number fails the line just like an unreadable one, even though the stream
    // itself is still good.
    if (read < low || read > high) {
        failed = field;
        return false;
    }
    value = read;
    return true;
}

bool ConfigLine::text(const char* field, std::string& value)
{
    return extract(field, value, std::ios_base::dec);
}

bool ConfigLine::integer(const char* field, long long low, long long high, long long& value)
{
    return integerIn(field, low, high, value, std::ios_base::dec);
}

bool ConfigLine::hexadecimal(const char* field, long long low, long long high, long long& value)
{
    return integerIn(field, low, high, value, std::ios_base::hex);
}

bool ConfigLine::real(const char* field, double& value)
{
    return extract(field, value, std::ios_base::dec);
}

bool ConfigLine::letter(const char* field, char& value)
{
    return extract(field, value, std::ios_base::dec);
}

bool ConfigLine::atEnd()
{
    if (failed)
        return false;
    in >> std::ws;
    // eof after skipping blanks means only whitespace remained. A trailing field makes atEnd
    // return false without marking the line failed.
    return in.eof();
}

void ConfigLine::report() const
{
    if (failed)
        std::cerr << "ERROR: at line " << word << ": the \"" << failed << "\" field is missing or cannot be read!\n";
}
