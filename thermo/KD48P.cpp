/*
 * Drives a KD48P regulator through a Modbus master by reading and writing one 16-bit register at a
 * time, using the private read, write, writeVerified and writeZeros helpers that the public
 * methods are built on. Setters check their arguments against fixed ranges before writing
 * anything; the set point is also checked against SPLo and SPHi, read from the device. Several
 * settings are packed as bit codes into one register, and the matching getter unpacks them.
 * Setters that write several registers stop at the first failed write, so the registers written
 * before it stay changed.
 */
#include "thermo/KD48P.h"

#include <algorithm>
#include <cstdio>

namespace {

// Addresses beyond those in the header. writeZeros clears each FIRST..LAST span whole: 259..266 is
// A2 to A5h and 294..298 is A2d to A23L in PARAMETERS.
constexpr std::uint16_t REGISTER_Y = 257;
constexpr std::uint16_t REGISTER_PRFL = 258;
constexpr std::uint16_t REGISTER_ALARM_FIRST = 259;
constexpr std::uint16_t REGISTER_ALARM_LAST = 266;
constexpr std::uint16_t REGISTER_GAIN = 272;
constexpr std::uint16_t REGISTER_INP = 279;
constexpr std::uint16_t REGISTER_SHFT = 280;
constexpr std::uint16_t REGISTER_PVLO = 281;
constexpr std::uint16_t REGISTER_PVHI = 282;
constexpr std::uint16_t REGISTER_OUT = 285;
constexpr std::uint16_t REGISTER_EPID = 286;
constexpr std::uint16_t REGISTER_YT = 287;
constexpr std::uint16_t REGISTER_DLIN = 291;
constexpr std::uint16_t REGISTER_LILO = 292;
constexpr std::uint16_t REGISTER_LIHI = 293;
constexpr std::uint16_t REGISTER_ALARM_CONFIG_FIRST = 294;
constexpr std::uint16_t REGISTER_ALARM_CONFIG_LAST = 298;
// Program p starts at 513 + 16p and holds 13 registers: its PreTime, then a ramp, a set point and
// a soak for each of four segments.
constexpr std::uint16_t PROGRAM_BASE = 513;
constexpr std::uint16_t PROGRAM_STRIDE = 16;
// Written to the ramp register after the last segment. A signed read returns it as -1, so
// comparisons with it are made as uint16_t.
constexpr std::uint16_t END_MARK = 0xFFFF;
// The number of tries getwrite makes for a parameter before it reports Trouble.
constexpr int READ_ATTEMPTS = 5;
// The number of TC values, TC_J to TC_C.
constexpr int THERMOCOUPLE_TYPES = 12;

// The input code: bits 1 and 2 both set mark the second input kind.
constexpr int INPUT_SECOND_KIND = 6;
// Bit 3 of the input code, set from SetInputConfig's flag and read back on its own.
constexpr int INPUT_FLAG = 8;

// Inclusive at both ends.
bool within(int value, int low, int high)
{
    return value >= low && value <= high;
}

struct Parameter {
    std::uint16_t address;
    const char* name;
    KD48P::FORMAT format;
};

constexpr KD48P::FORMAT D = KD48P::FORMAT_DECIMAL;
constexpr KD48P::FORMAT B = KD48P::FORMAT_BINARY;

// 45 entries; together with the 26 program registers they make CONFIG_LINES, 71. Entries marked B
// are bit codes and print as their low eight bits.
constexpr Parameter PARAMETERS[] = {
    {16, "Type/version", D}, {128, "PV", D},   {144, "Status register", D},
    {256, "SP", D},          {257, "Y", D},    {258, "PrFL", D},
    {259, "A2", D},          {260, "A2h", D},  {261, "A3", D},
    {262, "A3h", D},         {263, "A4", D},   {264, "A4h", D},
    {265, "A5", D},          {266, "A5h", D},  {267, "dE-r", D},
    {268, "dE-L", D},        {269, "dE-H", D}, {272, "Gain", D},
    {273, "Int", D},         {274, "dEr", D},  {275, "mrEs", D},
    {276, "dzon", D},        {279, "inp", B},  {280, "SHFt", D},
    {281, "PvLo", D},        {282, "PvHi", D}, {283, "SPLo", D},
    {284, "SPHi", D},        {285, "out", B},  {286, "EPid", B},
    {287, "Yt", D},          {288, "Yd'", D},  {289, "YLo", D},
    {290, "YHi", D},         {291, "dLin", B}, {292, "LiLo", D},
    {293, "LiHi", D},        {294, "A2d", B},  {295, "A3d", B},
    {296, "A4d", B},         {297, "A5d", B},  {298, "A23L", B},
    {299, "con", B},         {300, "Adr", D},  {301, "dPrG", B},
};

// Labels for offsets 0 to 12 from a program's base, in register order.
constexpr const char* PROGRAM_NAMES[] = {"PreTime", "1ramp", "1SP",   "1soak", "2ramp", "2SP",  "2soak",
                                         "3ramp",   "3SP",   "3soak", "4ramp", "4SP",   "4soak"};

} // namespace

// holding selects the function: false, the default, reads an input register and true reads a
// holding register. The raw word is sign-extended, so 0xFFFF gives -1, and value is left untouched
// on failure.
bool KD48P::read(std::uint16_t address, int& value, bool holding)
{
    std::uint16_t raw = 0;
    if (!master.getValue(slave, address, 1, &raw, !holding))
        return false;
    value = static_cast<std::int16_t>(raw);
    return true;
}

// The value is truncated to 16 bits, so -1 is sent as 0xFFFF.
bool KD48P::write(std::uint16_t address, int value)
{
    return master.setValue(slave, address, static_cast<std::uint16_t>(value));
}

// Only the low 16 bits are compared, so a value written as 0xFFFF matches its read-back of -1.
bool KD48P::writeVerified(std::uint16_t address, int value)
{
    write(address, value);
    int back = 0;
    return read(address, back) && static_cast<std::uint16_t>(back) == static_cast<std::uint16_t>(value);
}

bool KD48P::writeZeros(std::uint16_t first, std::uint16_t last)
{
    for (std::uint16_t address = first; address <= last; ++address)
        if (!write(address, 0))
            return false;
    return true;
}

// The high byte of the type word must be at least 26. For example, 0x1B05 gives high 27 and low 5,
// and the text "KD48P-1;5".
bool KD48P::About(std::string& text)
{
    int value = 0;
    if (!read(REGISTER_TYPE, value))
        return false;
    const int high = (value >> 8) & 0xFF, low = value & 0xFF;
    if (high < 26) {
        text = "ERROR: this is not a KD48P regulator!";
        return false;
    }
    text = "KD48P-" + std::to_string(high - 26) + ";" + std::to_string(low);
    return true;
}

// The values are raw and unscaled. If a read fails, the outputs after it keep their old values.
bool KD48P::getRegVals(double& PV, double& SP, double& Y)
{
    int value = 0;
    if (!read(REGISTER_PV, value))
        return false;
    PV = value;
    if (!read(REGISTER_SP, value))
        return false;
    SP = value;
    if (!read(REGISTER_Y, value))
        return false;
    Y = value;
    return true;
}

bool KD48P::getStatus(std::vector<int>& flags, FINISHEDPRG& finished, int& number, ECODE& error)
{
    int value = 0;
    if (!read(REGISTER_STATUS, value))
        return false;
    const int s = value & 0xFFFF;
    if (flags.size() < 4)
        flags.resize(4);
    // Each flag holds the masked bit itself rather than 0 or 1: status 0x3105 gives flags {1, 0,
    // 4, 0}, finished 0, number 1 and error 3. Entries beyond the fourth are left unchanged.
    for (int bit = 0; bit < 4; ++bit)
        flags[static_cast<std::size_t>(bit)] = s & (1 << bit);
    finished = static_cast<FINISHEDPRG>((s >> 4) & 0xF);
    number = (s >> 8) & 0xF;
    error = static_cast<ECODE>((s >> 12) & 0xF);
    return true;
}

bool KD48P::GetActualProgramNumber(int& number)
{
    return read(REGISTER_PRFL, number);
}

bool KD48P::OnOff(bool on, bool verify)
{
    // The register holds 0 for on and 1 for off. It is read as a holding register, and nothing is
    // written when it already holds the wanted value.
    const int wanted = on ? 0 : 1;
    int value = 0;
    if (!read(REGISTER_ON_OFF, value, true))
        return false;
    if (value == wanted)
        return true;
    const bool written = write(REGISTER_ON_OFF, wanted);
    // Without verify, the result of the write alone decides.
    if (!written || !verify)
        return written;
    return read(REGISTER_ON_OFF, value, true) && value == wanted;
}

bool KD48P::SetSetPoint(int value)
{
    int low = 0, high = 0;
    // The limits are read from the device on every call; a value out of range writes nothing.
    if (!read(REGISTER_SPLO, low) || !read(REGISTER_SPHI, high) || !within(value, low, high))
        return false;
    return writeVerified(REGISTER_SP, value);
}

bool KD48P::SetProgram(int program, int segment, int preTime, int ramp, int setPoint, int soak, bool last)
{
    if (!within(program, 0, 1) || !within(segment, 0, 3) || !within(preTime, 0, 5999) || !within(ramp, -1999, 3999) ||
        !within(soak, 0, 5999))
        return false;
    int low = 0, high = 0;
    if (!read(REGISTER_SPLO, low) || !read(REGISTER_SPHI, high) || !within(setPoint, low, high))
        return false;
    // Example for program 1, segment 2: base 529, ramp at 536, set point at 537, soak at 538, and
    // the end mark at 539, which is the ramp register of the next segment.
    const auto base = static_cast<std::uint16_t>(PROGRAM_BASE + PROGRAM_STRIDE * program);
    const auto r = static_cast<std::uint16_t>(base + 1 + 3 * segment);
    // PreTime belongs to the whole program and is written only with segment 0.
    if (segment == 0 && !writeVerified(base, preTime))
        return false;
    // Segment 3 has no register after it, so last adds no mark there.
    if (last && segment < 3 && !writeVerified(static_cast<std::uint16_t>(r + 3), END_MARK))
        return false;
    return writeVerified(r, ramp) && writeVerified(static_cast<std::uint16_t>(r + 1), setPoint) &&
           writeVerified(static_cast<std::uint16_t>(r + 2), soak);
}

bool KD48P::GetProgram(int program, int segment, int& preTime, int& ramp, int& setPoint, int& soak, bool& last)
{
    if (!within(program, 0, 1) || !within(segment, 0, 3))
        return false;
    const auto base = static_cast<std::uint16_t>(PROGRAM_BASE + PROGRAM_STRIDE * program);
    const auto r = static_cast<std::uint16_t>(base + 1 + 3 * segment);
    // PreTime is read for every segment.
    if (!read(base, preTime) || !read(r, ramp) || !read(static_cast<std::uint16_t>(r + 1), setPoint) ||
        !read(static_cast<std::uint16_t>(r + 2), soak))
        return false;
    // The fourth segment is always the last.
    if (segment == 3) {
        last = true;
        return true;
    }
    int next = 0;
    if (!read(static_cast<std::uint16_t>(r + 3), next))
        return false;
    last = static_cast<std::uint16_t>(next) == END_MARK;
    return true;
}

bool KD48P::ResetAlarmProperties()
{
    return writeZeros(REGISTER_ALARM_FIRST, REGISTER_ALARM_LAST);
}

bool KD48P::SetPID(double gain, int Int, int dEr, int mrEs, int dzon)
{
    // Written in the negated form, so that a NaN gain is also rejected.
    if (!(gain >= 0.0 && gain <= 100.0) || !within(Int, 0, 1000) || !within(dEr, 0, 1000) ||
        !within(mrEs, -1000, 1000) || !within(dzon, 0, 1000))
        return false;
    // The gain is stored in tenths and truncated: 2.57 is written as 25, and GetPID reads it back
    // as 2.5. The five values go to 272 through 276 in the order of PARAMETERS: Gain, Int, dEr,
    // mrEs, dzon.
    const int values[] = {static_cast<int>(gain * 10.0), Int, dEr, mrEs, dzon};
    for (int i = 0; i < 5; ++i)
        if (!write(static_cast<std::uint16_t>(REGISTER_GAIN + i), values[i]))
            return false;
    return true;
}

bool KD48P::GetPID(double& gain, int& Int, int& dEr, int& mrEs, int& dzon)
{
    int value = 0;
    if (!read(REGISTER_GAIN, value))
        return false;
    gain = value / 10.0;
    return read(REGISTER_GAIN + 1, Int) && read(REGISTER_GAIN + 2, dEr) && read(REGISTER_GAIN + 3, mrEs) &&
           read(REGISTER_GAIN + 4, dzon);
}

bool KD48P::SetInputConfig(const TC* type, const bool* secondKind, bool flag, int option, int shift, int a, int b)
{
    // Giving both type and secondKind is refused. Giving neither writes only the flag, and that
    // code reads back as thermocouple TC_J.
    if ((type && secondKind) || !within(option, 0, 3) || !within(shift, -1000, 1000) || !within(a, -1999, 4000) ||
        !within(b, -1999, 4000))
        return false;
    // Types beyond the coded range would read back as the second input kind.
    if (type && !within(*type, 0, THERMOCOUPLE_TYPES - 1))
        return false;
    // Types 0 to 5 are stored as they are and 6 to 11 as 16 to 21; type 12 would be 22, whose bits
    // 1 and 2 read back as the second kind. secondKind false with option 2 and the flag gives 8 +
    // 7 + 32 = 47.
    int code = flag ? INPUT_FLAG : 0;
    if (type)
        code += *type <= 5 ? *type : *type + 10;
    else if (secondKind)
        code += (*secondKind ? 6 : 7) + 16 * option;
    // The limits may come in either order; the smaller goes to PvLo.
    return write(REGISTER_INP, code) && write(REGISTER_SHFT, shift) && write(REGISTER_PVLO, std::min(a, b)) &&
           write(REGISTER_PVHI, std::max(a, b));
}

bool KD48P::GetInputConfig(bool& thermocouple, TC& type, bool& secondKind, bool& flag, int& option, int& shift,
                           int& low, int& high)
{
    int code = 0;
    if (!read(REGISTER_PVHI, high) || !read(REGISTER_PVLO, low) || !read(REGISTER_SHFT, shift) ||
        !read(REGISTER_INP, code))
        return false;
    flag = (code & INPUT_FLAG) != 0;
    // Decoding 47: bits 1 and 2 are set, so it is not a thermocouple; bit 0 is set, so secondKind
    // is false; bits 4 and 5 give option 2. Code 21 has bit 4 set, so 5 + 6 gives TC_C.
    thermocouple = (code & INPUT_SECOND_KIND) != INPUT_SECOND_KIND;
    // Only the outputs of the decoded kind are set; the others keep their values.
    if (thermocouple) {
        type = static_cast<TC>((code & 7) + ((code & 16) ? 6 : 0));
    } else {
        secondKind = (code & 1) == 0;
        option = (code >> 4) & 3;
    }
    return true;
}

bool KD48P::SetInputRangeConfig(int a, int b)
{
    if (!within(a, -1999, 4000) || !within(b, -1999, 4000))
        return false;
    return write(REGISTER_SPLO, std::min(a, b)) && write(REGISTER_SPHI, std::max(a, b));
}

bool KD48P::GetInputRangeConfig(int& low, int& high)
{
    return read(REGISTER_SPLO, low) && read(REGISTER_SPHI, high);
}

bool KD48P::SetRegulatorConfig(bool flag1, bool flag2, int Yt, int Yd, int a, int b)
{
    if (!within(Yt, 0, 255) || !within(Yd, 0, 100) || !within(a, 0, 100) || !within(b, 0, 100))
        return false;
    // flag2 sets bit 0 and flag1 sets bit 2 of out, and EPid is always cleared. YT through YT+3
    // are Yt, Yd', YLo and YHi.
    return write(REGISTER_OUT, (flag2 ? 1 : 0) + (flag1 ? 4 : 0)) && write(REGISTER_EPID, 0) &&
           write(REGISTER_YT, Yt) && write(REGISTER_YT + 1, Yd) && write(REGISTER_YT + 2, std::min(a, b)) &&
           write(REGISTER_YT + 3, std::max(a, b));
}

bool KD48P::GetRegulatorConfig(bool& flag1, bool& flag2, int& Yt, int& Yd, int& YLo, int& YHi)
{
    int code = 0;
    if (!read(REGISTER_OUT, code))
        return false;
    // flag2 reads true only when the low two bits are 1; a value of 3 reads as false.
    flag2 = (code & 3) == 1;
    flag1 = (code & 4) != 0;
    return read(REGISTER_YT, Yt) && read(REGISTER_YT + 1, Yd) && read(REGISTER_YT + 2, YLo) &&
           read(REGISTER_YT + 3, YHi);
}

bool KD48P::SetAnalogOutConfig(bool flag, int mode, int a, int b)
{
    if (!within(mode, 1, 3) || !within(a, -1999, 3999) || !within(b, -1999, 3999))
        return false;
    // mode fills bits 5 and 6, bit 4 is always set, and flag sets bit 7. Mode 3 with the flag
    // gives 16 + 96 + 128 = 240, which reads back as mode 3.
    return write(REGISTER_DLIN, 16 + 32 * mode + (flag ? 128 : 0)) && write(REGISTER_LILO, std::min(a, b)) &&
           write(REGISTER_LIHI, std::max(a, b));
}

bool KD48P::GetAnalogOutConfig(bool& flag, int& mode, int& low, int& high)
{
    int code = 0;
    if (!read(REGISTER_DLIN, code))
        return false;
    mode = (code >> 5) & 3;
    flag = (code & 128) != 0;
    return read(REGISTER_LILO, low) && read(REGISTER_LIHI, high);
}

bool KD48P::ResetAlarmConfig()
{
    return writeZeros(REGISTER_ALARM_CONFIG_FIRST, REGISTER_ALARM_CONFIG_LAST);
}

bool KD48P::getwrite(std::ostream& out, const std::string& name, std::uint16_t address, FORMAT format)
{
    int value = 0;
    bool ok = false;
    // Reads holding registers, unlike read's default.
    for (int attempt = 0; attempt < READ_ATTEMPTS && !ok; ++attempt)
        ok = read(address, value, true);
    out << name << ": ";
    if (!ok) {
        out << "Trouble ";
        return false;
    }
    out << "OK ";
    // Decimal prints the signed value, while hex and binary print the raw word: -1 prints as -1,
    // ffff and 11111111. Binary shows only the low eight bits.
    const unsigned raw = static_cast<unsigned>(value) & 0xFFFF;
    switch (format) {
    case FORMAT_DECIMAL:
        out << value << '\n';
        break;
    case FORMAT_HEXADECIMAL: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", raw);
        out << hex << '\n';
        break;
    }
    case FORMAT_BINARY:
        for (int bit = 7; bit >= 0; --bit)
            out << (((raw >> bit) & 1) ? '1' : '0');
        out << '\n';
        break;
    }
    return true;
}

bool KD48P::readConfig(std::ostream& out)
{
    // Every line is attempted and true is returned whatever the results; failures show only as
    // Trouble in the text.
    for (const auto& p : PARAMETERS)
        getwrite(out, p.name, p.address, p.format);
    for (int program = 0; program < 2; ++program)
        for (int i = 0; i < 13; ++i)
            getwrite(out, PROGRAM_NAMES[i], static_cast<std::uint16_t>(PROGRAM_BASE + PROGRAM_STRIDE * program + i),
                     FORMAT_DECIMAL);
    return true;
}
