// The reply search of the serial crate controller over arbitrary line bytes, fed
// in the portions the driver asks for.
#include "camac/SerialCamac.h"
#include "camac/SerialReplyScanner.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // First byte: frame kind, reply length, gap limit, whether the true answer follows
    // the input; second: crate and A.
    const bool write = data[0] & 0x01;
    // Only a read with bit 1 of the first byte set expects the 7-byte reply; writes and all other
    // reads expect 3 bytes.
    const int length = (!write && (data[0] & 0x02)) ? 7 : 3;
    // Bits 2 to 6 give a gap limit of 0 to 31: a first byte of 0x7C gives 31.
    const int gapLimit = (data[0] >> 2) & 0x1F;
    const bool answered = data[0] & 0x80;
    const unsigned char crate = data[1] & 0x03;
    const auto frame = write ? SerialCamac::writeFrame(crate, data[1] >> 4, 16, 5, 0x010101)
                             : SerialCamac::readFrame(crate, data[1] >> 4, length == 7 ? 0 : 8, 5);
    std::vector<std::uint8_t> stream(data + 2, data + size);
    // The true answer is the frame with its tail overwritten by a reply, from offset 10 for a
    // write or 6 for a read. Byte 1 is 0x06, the others their index, and the last makes the XOR
    // from 0x40 come to zero: for 3 bytes, 00 06 46.
    if (answered) {
        auto echo = frame;
        unsigned char* reply = echo.data() + (write ? 10 : 6);
        unsigned char check = 0x40;
        for (int i = 0; i < length - 1; ++i)
            check ^= reply[i] = static_cast<unsigned char>(i == 1 ? 0x06 : i);
        reply[length - 1] = check;
        stream.insert(stream.end(), echo.begin(), echo.end());
    }
    SerialReplyScanner scanner(frame.data(), length, gapLimit, write);
    data = stream.data();
    size = stream.size();
    std::size_t pos = 0;
    auto outcome = SerialReplyScanner::Outcome::NeedMore;
    // The scanner is fed no more than it asks for, until the input runs out, an outcome is decided
    // or it wants nothing more.
    while (pos < size && outcome == SerialReplyScanner::Outcome::NeedMore && scanner.wanted() > 0) {
        const std::size_t portion = std::min<std::size_t>(static_cast<std::size_t>(scanner.wanted()), size - pos);
        std::memcpy(scanner.space(), data + pos, portion);
        scanner.received(static_cast<int>(portion));
        pos += portion;
        outcome = scanner.scan();
    }
    // A decided reply must lie wholly inside the filled bytes, which may not exceed the capacity.
    if (outcome != SerialReplyScanner::Outcome::NeedMore) {
        const int start = scanner.replyStart();
        if (start < 0 || start + length > scanner.filled() || scanner.filled() > SerialReplyScanner::CAPACITY)
            std::abort();
        // The same XOR check from 0x40 used to build the true answer: a valid reply leaves zero.
        unsigned char check = 0x40;
        for (int i = 0; i < length; ++i)
            check ^= scanner.reply()[i];
        if (outcome == SerialReplyScanner::Outcome::Reply && check != 0)
            std::abort();
        // A status error must carry bit 0 of the reply's second byte.
        if (outcome == SerialReplyScanner::Outcome::StatusError && !(scanner.reply()[1] & 0x01))
            std::abort();
        // The bytes 10 or 6 ahead of the reply must repeat the first 9 or 5 frame bytes, the
        // request's echo.
        if (std::memcmp(scanner.reply() - (write ? 10 : 6), frame.data(), write ? 9 : 5) != 0)
            std::abort();
    }
    return 0;
}
