// Controller configuration files of any content, read (and written back) by a controller
// whose objects are built against the simulated port I/O and PCI bus, where no crate and
// no card answer, on virtual time: no crash, no hang, no leak. A line that starts with a
// capital letter, a blank, a tab or "#" is taken as it is; any other line stands for a
// line of the format with at most one field replaced, so that random input reaches every
// line kind with odd values. A crate and its modules always come first.
#include "control/KAVELControl.h"
#include "platform/Pause.h"
#include "platform/PciBus.h"
#include "platform/PortIO.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const PREAMBLE = "PCAM c 300 1\nIRREG i c 13\nOPREG o c 14 1\nSMTRCTRL s c 4\n";
const char* const LINES[] = {
    "PCAM c 300 1",
    "SCAM c any 1 0.5 9600 7 O 2",
    "IRREG i c 13",
    "OPREG o c 14 1",
    "SMTRCTRL s c 4",
    "PMOTOR M c 2 1 1 1000 4150 13 o i s 1 144 2445 0",
    "APMOTOR A c 2 3 5 23568 39051 16 o i s 2 228 1590 0 36445 -0.005",
    "CAPMOTOR D c 2 4 6 0 4289 16 o i s 2 228 1590 0 7074 -0.01",
    "HWMOTOR H c 6 28768 40768 o 2",
    "PSDCOUNTER P 1024 5 1000 O 1.6 -1 2048 0.1",
    "MONCOUNTER Monitor c 8 5 7",
    "HWCOUNTER Preset c 18 A0X|A1C",
    "RTCCOUNTER Timer c 19 100",
};
const char* const VALUES[] = {
    "0",       "1",      "-1",         "7",           "31",         "32",         "255",   "256",
    "65535",   "65536",  "2147483647", "-2147483648", "4294967295", "4294967296", "1e308", "-1e308",
    "1e-300",  "0.0001", "nan",        "inf",         "0x300",      "0xFFFF",     "x",     "c",
    "o",       "i",      "s",          "O",           "C",          "A",          "N",     "E",
    "A0N|LAE", "BPULAX", "#",          "Section",     "262144",     "100000000",  "-0",    "+5",
};
constexpr std::size_t LINE_COUNT = sizeof LINES / sizeof LINES[0];
constexpr std::size_t VALUE_COUNT = sizeof VALUES / sizeof VALUES[0];

// Serial lines lead nowhere: no device under /dev is opened, whatever the input names.
const std::string ABSENT_DEVICE = "kavel-fuzz-absent/none";

// Swallows the messages of the objects that find no hardware.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool blank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && blank(line[i]))
            ++i;
        if (i == line.size())
            return fields;
        const std::size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        fields.push_back(line.substr(start, i - start));
    }
}

std::string joined(const std::vector<std::string>& fields)
{
    std::string line;
    for (const std::string& field : fields)
        line += field + ' ';
    return line;
}

// A SCAM line gets the absent device in place of its own, also where the default would
// apply.
std::string withoutDevice(const std::string& line)
{
    std::vector<std::string> fields = fieldsOf(line);
    if (fields.size() < 2 || fields[0] != "SCAM")
        return line;
    fields.resize(std::max<std::size_t>(fields.size(), 3));
    fields[2] = ABSENT_DEVICE;
    return joined(fields);
}

std::string lineOf(const std::string& raw)
{
    if (raw.empty() || raw[0] == '#' || raw[0] == ' ' || raw[0] == '\t' || (raw[0] >= 'A' && raw[0] <= 'Z'))
        return raw;
    std::vector<std::string> fields = fieldsOf(LINES[static_cast<unsigned char>(raw[0]) % LINE_COUNT]);
    if (raw.size() >= 3)
        fields[1 + static_cast<unsigned char>(raw[1]) % (fields.size() - 1)] =
            VALUES[static_cast<unsigned char>(raw[2]) % VALUE_COUNT];
    return joined(fields);
}

std::string fileOf(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string file = PREAMBLE;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = input.find('\n', start);
        file += withoutDevice(lineOf(input.substr(start, end - start)));
        if (end == std::string::npos)
            return file;
        file += '\n';
        start = end + 1;
    }
}

// The file each input is written to: in memory, and gone with the process.
class InputFile {
public:
    InputFile() : fd(memfd_create("kavel_control_config", 0))
    {
        if (fd < 0)
            std::abort();
    }
    void set(const std::string& text) const
    {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            std::abort();
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }

private:
    int fd;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const InputFile input = [] {
        platform::Pause::useVirtualTime();
        platform::PortIO::use(platform::PortIO::Backend::Simulated);
        platform::PortIO::failIoperm(EPERM);
        platform::PciBus::use(platform::PciBus::Backend::Simulated);
        return InputFile();
    }();
    static NullBuffer null;

    input.set(fileOf(data, size));
    std::streambuf* err = std::cerr.rdbuf(&null);
    std::streambuf* log = std::cout.rdbuf(&null);
    {
        KAVELControl control;
        std::ifstream in(input.path(), std::ios::binary);
        control.readCfgFile(in);
        std::ofstream back("/dev/null");
        control.writeCfgFile(back);
    }
    std::cerr.rdbuf(err);
    std::cout.rdbuf(log);
    return 0;
}
