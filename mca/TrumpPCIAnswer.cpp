// The command exchange and the decoding of the card's replies.
#include "mca/TrumpPCI.h"

#include <algorithm>
#include <climits>
#include <string_view>

namespace {

// Each size is HEADER_WORDS plus two words per value, for 256, 512, 1024 or 2048 values: 640 = 128
// + 2 × 256.
constexpr std::size_t SPECTRUM_SIZES[] = {640, 1152, 2176, 4224};

// Reads a decimal integer as stream extraction does: leading white space, an optional
// sign, at least one digit, up to the first other character. False on no digit or
// overflow. pos moves past what was read.
bool readInteger(std::string_view text, std::size_t& pos, long long& value)
{
    // ' ' and '\t' through '\r' are the white-space characters of the C locale.
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r')))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    const std::size_t digits = pos;
    unsigned long long magnitude = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        magnitude = magnitude * 10 + static_cast<unsigned>(text[pos++] - '0');
        // Checking after each digit stops before the unsigned value can wrap; the largest
        // magnitude accepted is LLONG_MAX, so -LLONG_MAX is the most negative result.
        if (magnitude > static_cast<unsigned long long>(LLONG_MAX))
            return false;
    }
    // A sign with no digit after it fails, and pos is left past the sign.
    if (pos == digits)
        return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

bool readInteger(std::string_view text, long long& value)
{
    std::size_t pos = 0;
    return readInteger(text, pos, value);
}

// Whether the three checksum digits, modulo 256, match the low byte of the covered sum.
bool checksumMatches(std::string_view digits, std::string_view covered)
{
    long long value = 0;
    if (!readInteger(digits, value))
        return false;
    // Normalises to 0..255 even for a negative reading: -1 gives 255.
    const long long reduced = ((value % 256) + 256) % 256;
    return reduced == static_cast<long long>(TrumpPCI::checksum(std::string(covered)) & 0xFF);
}

// The smallest text position p of the "%" that a data record of this type needs for
// the fields it reads; 0 for a type the card does not send.
std::size_t minimumDataLength(char type)
{
    switch (type) {
    case 'A':
    case 'C':
    case 'E':
    case 'G':
        return 6;
    case 'D':
        return 16;
    case 'F':
    case 'I':
        return 3;
    case 'J':
        return 96;
    case 'M':
        return 36;
    case 'N':
        return 15;
    default:
        return 0;
    }
}

void put(std::basic_stringstream<char>* stream, std::string_view text, std::size_t from, std::size_t length)
{
    // A null stream makes every put do nothing, so status-only callers pass none.
    if (stream)
        stream->write(text.data() + from, static_cast<std::streamsize>(length));
}

void put(std::basic_stringstream<char>* stream, char c)
{
    if (stream)
        stream->put(c);
}

} // namespace

std::uint32_t TrumpPCI::checksum(const std::string& text)
{
    std::uint32_t sum = 0;
    // Bytes are summed as unsigned chars, so characters above 127 add 128 to 255 rather than
    // negative amounts.
    for (unsigned char c : text)
        sum += c;
    return sum;
}

unsigned int TrumpPCI::raw2ecode(const std::string& digits)
{
    if (digits.size() < 6)
        return CODE_OTHER_STATUS;
    // Only the first and last three characters are read, as two numbers: "129003" gives major 129
    // and minor 3, hence code 5.
    const std::string joined = digits.substr(0, 3) + " " + digits.substr(digits.size() - 3);
    std::size_t pos = 0;
    long long major = 0, minor = 0;
    if (!readInteger(joined, pos, major) || !readInteger(joined, pos, minor))
        return CODE_OTHER_STATUS;
    switch (major) {
    case 0:
        switch (minor) {
        case 0:
            return 0;
        case 5:
            return 1;
        case 6:
            return 2;
        }
        break;
    case 129:
        if (minor >= 1 && minor <= 7)
            return static_cast<unsigned int>(minor) + 2;
        if (minor == 132)
            return 10;
        break;
    case 130:
        // Minor 128 and 129 map to codes 11 and 12.
        if (minor == 128 || minor == 129)
            return static_cast<unsigned int>(minor) - 117;
        break;
    case 131:
        switch (minor) {
        case 128:
            return 14;
        case 129:
            return 15;
        case 130:
            return 16;
        case 132:
            return 17;
        case 135:
            return 18;
        case 136:
            return 19;
        }
        break;
    }
    return CODE_OTHER_STATUS;
}

bool TrumpPCI::complete(std::size_t words, bool spectrum)
{
    // A plain reply needs at least one header's worth of words; a spectrum must match a size
    // exactly, so a partial spectrum keeps the caller reading.
    if (!spectrum)
        return words >= HEADER_WORDS;
    return std::find(std::begin(SPECTRUM_SIZES), std::end(SPECTRUM_SIZES), words) != std::end(SPECTRUM_SIZES);
}

unsigned int TrumpPCI::processing_communication(std::string command, std::basic_stringstream<char>* stream,
                                                unsigned int* destination, std::size_t capacity)
{
    if (!connected)
        return CODE_NO_REPLY;
    // Every command is sent terminated by a newline.
    command += '\n';
    // words starts as the byte count; card_communicate turns it into the running word count.
    int words = static_cast<int>(command.size());
    bool delivered = card_communicate(reinterpret_cast<const unsigned char*>(command.data()), words) != nullptr;
    const bool spectrum = destination != nullptr;
    // At most PASS_LIMIT - 1, that is 29, further reads append to the same reply until it is
    // complete.
    for (int passes = 1; !complete(static_cast<std::size_t>(words), spectrum) && passes < PASS_LIMIT; ++passes)
        delivered = card_communicate(nullptr, words) != nullptr;
    // Both the last read's success and a complete reply are required.
    if (!delivered || !complete(static_cast<std::size_t>(words), spectrum))
        return CODE_NO_REPLY;
    return process_answer(reply, static_cast<std::size_t>(words), stream, destination, capacity);
}

unsigned int TrumpPCI::process_answer(const unsigned int* reply, std::size_t words,
                                      std::basic_stringstream<char>* stream, unsigned int* destination,
                                      std::size_t capacity)
{
    if (!reply)
        return CODE_MALFORMED;
    // Clamped because reply holds only REPLY_WORDS words.
    words = std::min(words, REPLY_WORDS);
    std::string text;
    text.reserve(2 * HEADER_WORDS);
    bool percent = false;
    for (std::size_t w = 0; w < words; ++w) {
        // Each word carries two characters in its low 16 bits, low byte first; the upper bits are
        // ignored.
        const char pair[2] = {static_cast<char>(reply[w] & 0xFF), static_cast<char>((reply[w] >> 8) & 0xFF)};
        text.append(pair, 2);
        bool end = false;
        // Text stops with the first word that holds a newline once a % has been seen, so spectrum
        // data past the header is never turned into text.
        for (char c : pair) {
            if (c == '%')
                percent = true;
            else if (c == '\n' && percent)
                end = true;
        }
        if (end)
            break;
    }
    const std::string_view t = text;

    // The status block is %, six status digits and three checksum digits, so at least p + 10
    // characters are needed.
    const std::size_t p = t.find('%');
    if (p == std::string_view::npos || t.size() < p + 10)
        return CODE_MALFORMED;
    // The status checksum covers the % and the six status digits.
    if (!checksumMatches(t.substr(p + 7, 3), t.substr(p, 7)))
        return CODE_CHECKSUM;
    const unsigned int code = raw2ecode(std::string(t.substr(p + 1, 6)));
    // A non-zero status, or a reply with nothing before the %, returns the code here.
    if (code != CODE_OK || p == 0)
        return code;

    if (t[0] == '$') {
        // A $ record has its type letter at index 1; with p below 2 there is none, and '%' falls
        // through to the malformed case.
        const char type = p >= 2 ? t[1] : '%';
        const bool checked = type != 'F' && type != 'I';
        if (checked) {
            if (p < 6)
                return CODE_MALFORMED;
            // The record checksum is the three digits at p - 4 and covers everything before them;
            // one character lies between them and the %.
            if (!checksumMatches(t.substr(p - 4, 3), t.substr(0, p - 4)))
                return CODE_CHECKSUM;
        }
        const std::size_t needed = minimumDataLength(type);
        if (needed == 0 || p < needed)
            return CODE_MALFORMED;
        switch (type) {
        case 'A':
        case 'C':
        case 'E':
        case 'G':
            // Example: with p 10, A, C, E and G output characters 2 to 5, the text between the
            // type letter and the checksum.
            put(stream, t, 2, p - 6);
            break;
        case 'D':
            put(stream, t, 2, 5);
            put(stream, ' ');
            put(stream, t, 7, 5);
            break;
        case 'F':
            // F outputs characters 2 to p - 2, leaving out the one character before the %.
            put(stream, t, 2, p - 3);
            break;
        case 'I':
            put(stream, t[2] == 'T' ? '1' : '0');
            break;
        case 'J':
            // J outputs eighteen five-character fields, each followed by a space.
            for (std::size_t i = 0; i < 18; ++i) {
                put(stream, t, 2 + 5 * i, 5);
                put(stream, ' ');
            }
            break;
        case 'M':
            put(stream, t, 2, 10);
            put(stream, ' ');
            put(stream, t, 12, 10);
            put(stream, ' ');
            put(stream, t, 22, 5);
            put(stream, ' ');
            put(stream, t, 27, 5);
            break;
        case 'N':
            for (std::size_t i = 0; i < 3; ++i) {
                put(stream, t, 2 + 3 * i, 3);
                put(stream, ' ');
            }
            break;
        }
        return CODE_OK;
    }

    // Example: "SHOW_X 42;%..." with q 6 and p 10 gives the value from index 7 to index 8, so
    // "42".
    const std::size_t q = t.find(' ');
    // The value runs from after the first space to before the terminator.
    if (q == std::string_view::npos || q + 2 > p)
        return CODE_MALFORMED;
    // Any reply that contains SPECTRUM has its value read as a byte count.
    if (t.find("SPECTRUM") != std::string_view::npos) {
        long long bytes = 0;
        if (!readInteger(t.substr(q + 1, p - 2 - q), bytes))
            return CODE_MALFORMED;
        // A count of 3 or less stores nothing but still succeeds.
        if (bytes > 3) {
            // Two words per value: 2048 bytes give 512 words and 256 values.
            const unsigned long long dataWords = static_cast<unsigned long long>(bytes) / 4;
            const unsigned long long values = (dataWords + 1) / 2;
            // A byte count beyond the words received is a malformed reply, not a short spectrum.
            if (words < HEADER_WORDS || values > (words - HEADER_WORDS) / 2)
                return CODE_MALFORMED;
            if (destination) {
                // Values beyond capacity are dropped, and the call still returns CODE_OK.
                const std::size_t stored = std::min<std::size_t>(static_cast<std::size_t>(values), capacity);
                const unsigned int* data = reply + HEADER_WORDS;
                // Each value is two 16-bit words, low word first: 0x0002 then 0x0001 give 65538.
                for (std::size_t j = 0; j < stored; ++j)
                    destination[j] = data[2 * j] + 65536u * data[2 * j + 1];
            }
        }
        return CODE_OK;
    }
    put(stream, t, q + 1, p - 2 - q);
    return CODE_OK;
}
