/*
 * Simulates a pulse-height analyser card that is reached through 32-bit port accesses. Command
 * text arrives as bytes packed into FIFO register writes and runs on each newline through answer()
 * into a Reply. schedule() encodes that reply with check digits into words, which become readable
 * from the FIFO once the card's clock reaches their due time. Every port access first calls
 * sync(), which advances the clock by the pause facility's elapsed time and runs the acquisition:
 * Poisson events fill a simulated spectrum, shaped by dead time, gate, discriminators and presets.
 * Faults come from one-shot queues per command or are drawn at a set rate.
 */
#include "sim/TrumpPCIModel.h"

#include "platform/Pause.h"
#include "platform/PciBus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace sim {

namespace {

using namespace std::chrono_literals;

// Register offsets and bits of the card's block.
constexpr std::uint32_t FIFO_REGISTER = 0x20;
constexpr std::uint32_t INTERRUPT_CONTROL_REGISTER = 0x38;
constexpr std::uint32_t MASTER_CONTROL_REGISTER = 0x3C;
constexpr std::uint32_t BIT_OUTGOING_FULL = 1u << 0;
constexpr std::uint32_t BIT_INCOMING_EMPTY = 1u << 5;
constexpr std::uint32_t BIT_RESET_OUTGOING = 1u << 25;
constexpr std::uint32_t BIT_RESET_INCOMING = 1u << 26;
// Size of the port range claimed in plugIn(), counted from the base.
constexpr std::uint32_t PORTS = 64;

// The reply text is padded to this many words, so the data words of a short reply start at word
// 128.
constexpr std::size_t TEXT_WORDS = 128;
constexpr std::chrono::nanoseconds TICK = 20ms;
// One tick in nanoseconds as a double, for the floating-point live time.
constexpr double TICK_NS = 20e6;
constexpr std::chrono::nanoseconds CONVERSION_TIME = 4us;
// Each unit of reset delay adds 80 ns of dead time per event; see deadTimePerEvent().
constexpr double RESET_STEP_NS = 80.0;
// The fine offset runs from 0 to 4095 and shifts channel positions by (offsetFine − 2048) / 256,
// so 4095 moves them up by just under 8 channels.
constexpr unsigned OFFSET_MAX = 4095;
constexpr unsigned OFFSET_CENTRE = 2048;
// Upper bound on the words that a late-tail fault holds back.
constexpr std::size_t TAIL_WORDS = 16;

// Status pairs the card answers with.
using Status = TrumpPCIModel::StatusPair;
const Status OK{0, 0};
const Status UNCHANGED{0, 5};      // already in the state asked for
const Status PRESET_REACHED{0, 6}; // start refused: a preset is already met
const Status UNKNOWN_COMMAND{129, 1};
const Status BAD_ARGUMENTS{129, 2};
const Status OUT_OF_RANGE{129, 3};
const Status NO_MORE_ROI{129, 4};
const Status BUSY{131, 128}; // not while acquiring

// Shape of the pulse-height spectrum, in fractions of the converter's range.
struct Peak {
    double weight, centre, width;
};
// The mixture weights add up to one: 0.35 exponential, 0.15 flat, and 0.25 + 0.15 + 0.10 for the
// peaks.
constexpr double EXPONENTIAL_WEIGHT = 0.35, EXPONENTIAL_SCALE = 0.25, FLAT_WEIGHT = 0.15;
constexpr Peak PEAKS[] = {{0.25, 0.22, 0.012}, {0.15, 0.50, 0.015}, {0.10, 0.71, 0.010}};
constexpr double GATE_SHARE = 0.5; // events with the gate signal present

// Zero-padded decimal of at least width digits. Longer values keep all their digits, so padded(7,
// 3) is "007" and padded(1234, 3) is "1234".
std::string padded(unsigned long long value, int width)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llu", width, value);
    return buf;
}

// The three-digit check that follows data and status lines in replies.
unsigned byteSum(const std::string& text)
{
    unsigned sum = 0;
    for (unsigned char c : text)
        sum += c;
    return sum % 256;
}

// Splits on every comma and keeps empty fields: "" gives no fields, but "5," gives "5" and an
// empty field, which later fails argument parsing.
std::vector<std::string> split(const std::string& arguments)
{
    std::vector<std::string> parts;
    if (arguments.empty())
        return parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = arguments.find(',', start);
        // When no comma is left, npos − start makes substr take the rest of the string.
        parts.push_back(arguments.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

bool unsignedArgument(const std::string& text, unsigned long long& value)
{
    // Accepts plain decimal digits only, with no sign or blanks. At most 19 digits keeps the value
    // below 2^64, so strtoull cannot overflow.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

bool doubleArgument(const std::string& text, double& value)
{
    // Blanks are rejected up front because strtod would skip leading ones. The whole field must be
    // consumed and the value must be finite, so "inf" and "nan" fail.
    if (text.empty() || text.find_first_of(" \t") != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value);
}

std::string decimal(double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", value);
    return buf;
}

} // namespace

TrumpPCIModel::TrumpPCIModel() : TrumpPCIModel(Options{}) {}

TrumpPCIModel::TrumpPCIModel(Options o)
    : options(o), random(o.seed), faultRandom(static_cast<std::uint32_t>(o.seed * 2654435761u + 17))
{
    // The pause clock is sampled here, so the first sync() counts time only from construction.
    lastPause = platform::Pause::now();
    lastVirtual = platform::Pause::isVirtual();
}

TrumpPCIModel::~TrumpPCIModel()
{
    unplug();
}

bool TrumpPCIModel::plugIn(std::uint32_t base)
{
    // Any earlier registration is dropped first, so a failed attach leaves the card unplugged
    // rather than on its old base.
    unplug();
    if (!platform::PortIO::attach(base, PORTS, *this))
        return false;
    portBase = base;
    plugged = true;
    // An I/O range: bit 0 of the base address register is set.
    pciToken = platform::PciBus::plugIn(platform::PciDevice{VENDOR, DEVICE, base | 1u});
    return true;
}

void TrumpPCIModel::unplug()
{
    // Unplugging twice, or before any plugIn(), does nothing.
    if (!plugged)
        return;
    platform::PortIO::detach(*this);
    platform::PciBus::unplug(pciToken);
    plugged = false;
}

void TrumpPCIModel::sync()
{
    if (options.followClock) {
        const auto now = platform::Pause::now();
        const bool virtualNow = platform::Pause::isVirtual();
        // A switch between real and virtual time is no time passing on the card.
        if (virtualNow == lastVirtual && now > lastPause)
            advance(now - lastPause);
        // The baseline moves on even when no time was counted, so a clock that went backwards or
        // switched mode is not counted later.
        lastPause = now;
        lastVirtual = virtualNow;
    }
    // Delivery runs even without followClock, so replies due at the current clock become readable.
    deliver();
}

std::uint32_t TrumpPCIModel::inl(std::uint32_t offset)
{
    // An access to a port that was not granted is counted but still served.
    if (!platform::PortIO::granted(portBase + offset))
        ++unpermitted;
    sync();
    switch (offset) {
    case FIFO_REGISTER: {
        // A read cannot tell an empty FIFO from a zero word; the empty bit in the master control
        // register tells them apart.
        if (incoming.empty())
            return 0;
        const std::uint32_t word = incoming.front();
        incoming.pop_front();
        return word;
    }
    case MASTER_CONTROL_REGISTER:
        // Reads back two flags only: outgoing full while the card is set stuck, and incoming empty
        // while no reply word is queued.
        return (outgoingStuck ? BIT_OUTGOING_FULL : 0) | (incoming.empty() ? BIT_INCOMING_EMPTY : 0);
    case INTERRUPT_CONTROL_REGISTER:
        return interruptControl;
    default:
        // Offsets the card does not decode read as all ones.
        return 0xFFFFFFFF;
    }
}

void TrumpPCIModel::outl(std::uint32_t offset, std::uint32_t value)
{
    if (!platform::PortIO::granted(portBase + offset))
        ++unpermitted;
    sync();
    switch (offset) {
    case FIFO_REGISTER:
        // While the card is stuck, written words are dropped, so the command being assembled loses
        // those bytes.
        if (!outgoingStuck)
            takeWord(value);
        break;
    case INTERRUPT_CONTROL_REGISTER:
        interruptControl = value;
        ++interruptWrites;
        break;
    case MASTER_CONTROL_REGISTER:
        // Resetting the incoming side drops queued words but not portions still pending, which
        // arrive later. Resetting the outgoing side drops the partly received command line.
        if (value & BIT_RESET_INCOMING) {
            incoming.clear();
            ++incomingResetCount;
        }
        if (value & BIT_RESET_OUTGOING) {
            line.clear();
            ++outgoingResetCount;
        }
        break;
    default:
        break;
    }
}

void TrumpPCIModel::deliver()
{
    // Due portions are copied out in the order they were scheduled and only erased afterwards, so
    // the loop never sees an invalidated element.
    auto due = [this](const Portion& p) { return p.at <= clock; };
    for (const auto& portion : pending)
        if (due(portion))
            incoming.insert(incoming.end(), portion.words.begin(), portion.words.end());
    std::erase_if(pending, due);
}

void TrumpPCIModel::takeWord(std::uint32_t word)
{
    // Bytes are taken low byte first. A NUL anywhere is skipped, a newline runs the line, and
    // bytes beyond 1024 characters are dropped until the next newline.
    for (int b = 0; b < 4; ++b) {
        const char c = static_cast<char>((word >> (8 * b)) & 0xFF);
        if (c == '\0')
            continue; // padding of the last word
        if (c == '\n') {
            execute(line);
            line.clear();
        } else if (line.size() < 1024) {
            line += c;
        }
    }
}

void TrumpPCIModel::execute(const std::string& commandLine)
{
    received.push_back(commandLine);
    if (trace)
        std::cerr << "TrumpPCIModel < " << commandLine << "\n";
    // The name ends at the first space; with no space, the whole line is the name and there are no
    // arguments.
    const std::size_t space = commandLine.find(' ');
    const std::string name = commandLine.substr(0, space);
    const std::string arguments = space == std::string::npos ? std::string() : commandLine.substr(space + 1);
    Reply reply = answer(name, arguments);
    // The fault is drawn after the answer, so the command still acts on the card when its reply is
    // lost or spoiled.
    schedule(std::move(reply), drawFault(name));
}

void TrumpPCIModel::injectOnce(const std::string& command, Fault fault)
{
    // Faults queued for a command name are used one per command, in order, before any random
    // fault.
    once[command].push_back(fault);
}

void TrumpPCIModel::setFaultRate(double rate, unsigned kinds)
{
    options.faultRate = rate;
    // Unknown fault bits are masked off.
    options.faults = kinds & ALL_FAULTS;
}

void TrumpPCIModel::setErrorStatus(unsigned major, unsigned minor)
{
    errorMajor = major;
    errorMinor = minor;
}

// A queued one-shot fault wins and uses no random number. Otherwise a draw below faultRate picks
// one enabled kind with equal chances, so with three kinds enabled and a rate of 0.3, each kind
// hits about 10% of replies.
unsigned TrumpPCIModel::drawFault(const std::string& name)
{
    auto it = once.find(name);
    if (it != once.end() && !it->second.empty()) {
        const Fault fault = it->second.front();
        it->second.pop_front();
        return fault;
    }
    if (options.faultRate <= 0 || options.faults == 0)
        return 0;
    if (std::uniform_real_distribution<double>(0, 1)(faultRandom) >= options.faultRate)
        return 0;
    std::vector<unsigned> kinds;
    for (unsigned bit = 1; bit <= ALL_FAULTS; bit <<= 1)
        if (options.faults & bit)
            kinds.push_back(bit);
    return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(faultRandom)];
}

// Builds the reply text, packs it into words and queues it for clock + replyLatency, applying the
// fault's effects along the way. A data line is "$", the type, the value and a three-digit
// byte-sum check unless the type is 'F', then a carriage return; a keyword line is the text and a
// carriage return. The status line follows: OK gives "%000000", whose bytes sum to 37 + 6 × 48 =
// 325, which mod 256 is 69, so the line is "%000000069".
void TrumpPCIModel::schedule(Reply reply, unsigned fault)
{
    if (fault & FAULT_ERROR_STATUS) {
        // An error-status fault discards the real answer, data words included, and reports only
        // the configured error pair.
        reply = Reply{};
        reply.status = {errorMajor, errorMinor};
    }
    const bool spoilData = (fault & FAULT_DATA_CHECKSUM) && reply.kind == Reply::DATA && reply.type != 'F';
    // A data-check fault on a reply that has no data check spoils the status check instead.
    const bool spoilStatus = (fault & FAULT_STATUS_CHECKSUM) || ((fault & FAULT_DATA_CHECKSUM) && !spoilData);

    std::string text;
    switch (reply.kind) {
    case Reply::STATUS_ONLY:
        break;
    case Reply::DATA:
        text = "$";
        text += reply.type;
        text += reply.value;
        if (reply.type != 'F')
            text += padded((byteSum(text) + (spoilData ? 1 : 0)) % 256, 3);
        text += '\r';
        break;
    case Reply::KEYWORD:
        text = reply.value + '\r';
        break;
    }
    std::string status = "%" + padded(reply.status.major, 3) + padded(reply.status.minor, 3);
    status += padded((byteSum(status) + (spoilStatus ? 1 : 0)) % 256, 3);
    text += status + '\n';
    if (trace)
        std::cerr << "TrumpPCIModel > " << text.substr(0, text.size() - 1) << " (+" << reply.data.size()
                  << " data words" << (fault ? ", fault" : "") << ")\n";

    // Two characters go into the low 16 bits of each word, the first one low. An odd length leaves
    // the last word's high byte zero, so the 11 characters of "%000000069\n" fill 6 words.
    std::vector<std::uint32_t> words((text.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < text.size(); ++i)
        words[i / 2] |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * (i % 2));
    if (words.size() < TEXT_WORDS)
        words.resize(TEXT_WORDS, 0);
    words.insert(words.end(), reply.data.begin(), reply.data.end());

    // A silent card or a no-answer fault queues nothing, though the trace above still shows the
    // reply.
    if (silent || (fault & FAULT_NO_ANSWER))
        return;
    if (fault & FAULT_MISSING_WORDS)
        words.resize(words.size() - std::min<std::size_t>(missingWords, words.size()));
    const auto at = clock + options.replyLatency;
    if ((fault & FAULT_LATE_TAIL) && words.size() > 1) {
        // The last min(16, half the words) words are held back and delivered tailDelay after the
        // rest.
        const std::size_t tail = std::min(TAIL_WORDS, words.size() / 2);
        std::vector<std::uint32_t> last(words.end() - static_cast<long>(tail), words.end());
        words.resize(words.size() - tail);
        pending.push_back(Portion{at, std::move(words)});
        pending.push_back(Portion{at + tailDelay, std::move(last)});
    } else {
        pending.push_back(Portion{at, std::move(words)});
    }
    // Delivering at once lets a reply with zero latency be read on the very next access.
    deliver();
}

namespace {

TrumpPCIModel::StatusPair statusOf(const Status& s)
{
    return s;
}

} // namespace

// Tries the queries, then the settings, then SHOW_SPECTRUM. The known flag separates a recognised
// command with bad arguments from one not recognised at all, which gets UNKNOWN_COMMAND.
TrumpPCIModel::Reply TrumpPCIModel::answer(const std::string& name, const std::string& arguments)
{
    const std::vector<std::string> args = split(arguments);
    bool known = false;
    Reply reply = query(name, args, known);
    if (known)
        return reply;
    reply = setting(name, args, known);
    if (known)
        return reply;
    if (name == "SHOW_SPECTRUM")
        return spectrum(args);
    reply.status = UNKNOWN_COMMAND;
    return reply;
}

namespace {

TrumpPCIModel::Reply statusReply(const Status& status)
{
    TrumpPCIModel::Reply r;
    r.status = statusOf(status);
    return r;
}

TrumpPCIModel::Reply dataReply(char type, std::string value)
{
    TrumpPCIModel::Reply r;
    r.kind = TrumpPCIModel::Reply::DATA;
    r.type = type;
    r.value = std::move(value);
    return r;
}

TrumpPCIModel::Reply keywordReply(const std::string& word, const std::string& value)
{
    TrumpPCIModel::Reply r;
    r.kind = TrumpPCIModel::Reply::KEYWORD;
    // Keyword replies carry neither a '$' nor a check, only the word and the value.
    r.value = word + " " + value;
    return r;
}

TrumpPCIModel::Reply number(unsigned long long value)
{
    return dataReply('A', std::to_string(value));
}

TrumpPCIModel::Reply pairOf(unsigned a, unsigned b)
{
    // Two five-digit fields: pairOf(10, 200) gives "0001000200".
    return dataReply('D', padded(a, 5) + padded(b, 5));
}

} // namespace

TrumpPCIModel::Reply TrumpPCIModel::query(const std::string& name, const std::vector<std::string>& args, bool& known)
{
    known = true;
    // With two arguments, SHOW_INTEGRAL sums an inclusive channel range; without arguments it
    // falls through to the window integral further down.
    if (name == "SHOW_INTEGRAL" && args.size() == 2) {
        unsigned long long a = 0, b = 0;
        if (!unsignedArgument(args[0], a) || !unsignedArgument(args[1], b))
            return statusReply(BAD_ARGUMENTS);
        if (a > b || b >= CHANNELS)
            return statusReply(OUT_OF_RANGE);
        return number(sum(static_cast<unsigned>(a), static_cast<unsigned>(b)));
    }
    const bool noArguments = args.empty();
    // Queries that take no arguments answer BAD_ARGUMENTS when given any, through this wrapper.
    auto reply = [&](Reply r) { return noArguments ? r : statusReply(BAD_ARGUMENTS); };

    if (name == "SHOW_CONFIGURATION_MASK")
        return reply(keywordReply("MASK", std::to_string(DATA_MASK) + " " + std::to_string(ROI_FLAG)));
    if (name == "SHOW_WINDOW")
        return reply(pairOf(windowFirst, windowLength));
    if (name == "SHOW_ADC_CONVERSION")
        return reply(number(lastChannel));
    if (name == "SHOW_GATE")
        return reply(dataReply('C', gate == 1 ? "COI" : gate == 2 ? "ANT" : "OFF"));
    if (name == "SHOW_LLD")
        return reply(number(lld));
    if (name == "SHOW_ULD")
        return reply(number(uld));
    if (name == "SHOW_RESET_DELAY")
        return reply(number(static_cast<unsigned long long>(resetDelay)));
    if (name == "SHOW_GAIN_CONVERSION")
        return reply(number(gain));
    if (name == "SHOW_CONFIGURATION") {
        // One converter, no multiplexer, the gain, then the settings that go with it.
        const unsigned fields[18] = {1,
                                     0,
                                     gain,
                                     lld,
                                     uld,
                                     windowFirst,
                                     windowLength,
                                     static_cast<unsigned>(gate),
                                     offsetFine,
                                     static_cast<unsigned>(rois.size()),
                                     overflowPreset ? 1u : 0u};
        std::string value;
        for (unsigned f : fields)
            value += padded(f, 5);
        return reply(dataReply('J', value));
    }
    if (name == "SHOW_OFFSET_FINE")
        return reply(number(offsetFine));
    if (name == "LIST_OFFSET_FINE")
        return reply(keywordReply("OFFSET", std::to_string(offsetFine) + " 0 " + std::to_string(OFFSET_MAX) + " 1"));
    if (name == "SHOW_ACTIVE")
        return reply(dataReply('I', running ? "T" : "F"));
    if (name == "SHOW_STATUS")
        return reply(dataReply('M', padded(static_cast<unsigned long long>(trueTicks()), 10) +
                                        padded(static_cast<unsigned long long>(liveTicks()), 10) +
                                        padded(rois.size(), 5) + (running ? "ACTIV" : "READY")));
    if (name == "SHOW_OVERFLOW_PRESET")
        return reply(dataReply('I', overflowPreset ? "T" : "F"));
    if (name == "SHOW_ROI" || name == "SHOW_NEXT") {
        if (!noArguments)
            return statusReply(BAD_ARGUMENTS);
        // SHOW_ROI starts over at the first region and SHOW_NEXT continues from the cursor, in the
        // order the regions were set.
        if (name == "SHOW_ROI")
            roiCursor = 0;
        if (roiCursor >= rois.size())
            return statusReply(NO_MORE_ROI);
        const auto roi = rois[roiCursor++];
        return pairOf(roi.first, roi.second);
    }
    if (name == "SHOW_PEAK" || name == "SHOW_PEAK_CHANNEL") {
        // On a tie the lowest channel wins, as max_element returns the first maximum.
        const auto peak = std::max_element(counts.begin(), counts.end());
        return reply(number(name == "SHOW_PEAK" ? *peak : static_cast<unsigned>(peak - counts.begin())));
    }
    if (name == "SHOW_PEAK_PRESET")
        return reply(number(peakPreset));
    if (name == "SHOW_INTEGRAL")
        return reply(number(integral()));
    if (name == "SHOW_INTEGRAL_PRESET")
        return reply(number(integralPreset));
    if (name == "SHOW_UNCERTAINTY")
        return reply(dataReply('E', decimal(uncertainty())));
    if (name == "SHOW_UNCERTAINTY_PRESET")
        return reply(dataReply('E', decimal(uncertaintyPreset)));
    if (name == "SHOW_MDA")
        return reply(dataReply('E', decimal(mda())));
    if (name == "SHOW_MDA_PRESET")
        return reply(dataReply('E', decimal(mdaPreset)));
    if (name == "SHOW_ROI_UNCERTAINTY")
        return reply(pairOf(uncertaintyRange.first, uncertaintyRange.second));
    if (name == "SHOW_ROI_MDA")
        return reply(pairOf(mdaRange.first, mdaRange.second));
    if (name == "SHOW_MDA_COEFFICIENT")
        return reply(dataReply('G', decimal(mdaCoefficients[0]) + " " + decimal(mdaCoefficients[1]) + " " +
                                        decimal(mdaCoefficients[2])));
    const auto remaining = [](long long preset, long long elapsed) {
        // Remaining time never goes below zero, and a preset of 0 leaves 0 remaining.
        return static_cast<unsigned long long>(preset > elapsed ? preset - elapsed : 0);
    };
    if (name == "SHOW_TRUE")
        return reply(number(static_cast<unsigned long long>(trueTicks())));
    if (name == "SHOW_LIVE")
        return reply(number(static_cast<unsigned long long>(liveTicks())));
    if (name == "SHOW_TRUE_REMAINING")
        return reply(number(remaining(truePreset, trueTicks())));
    if (name == "SHOW_LIVE_REMAINING")
        return reply(number(remaining(livePreset, liveTicks())));
    if (name == "SHOW_TRUE_PRESET")
        return reply(number(static_cast<unsigned long long>(truePreset)));
    if (name == "SHOW_LIVE_PRESET")
        return reply(number(static_cast<unsigned long long>(livePreset)));
    if (name == "SHOW_FEATURES")
        return reply(keywordReply("FEATURES", std::to_string(features[0]) + " " + std::to_string(features[1]) + " " +
                                                  std::to_string(features[2]) + " " + std::to_string(features[3])));
    if (name == "SHOW_MODE")
        return reply(dataReply('C', "PHA"));
    if (name == "SHOW_RADIX")
        return reply(dataReply('C', "DECIMAL"));
    if (name == "SHOW_SNUM")
        return reply(keywordReply("SERIAL", std::to_string(options.serialNumber)));
    if (name == "SHOW_VERSION")
        return reply(dataReply('F', "V1.05 SIM"));
    known = false;
    return {};
}

// Handles commands that change the card: first those without arguments, then those with real
// numbers, then those with one or two unsigned numbers, checked against a table of names and
// argument counts.
TrumpPCIModel::Reply TrumpPCIModel::setting(const std::string& name, const std::vector<std::string>& args, bool& known)
{
    known = true;
    // Commands without arguments.
    if (args.empty()) {
        if (name == "START") {
            if (running)
                return statusReply(UNCHANGED);
            // A start is refused while any preset is already met, so data or times must be cleared
            // or presets changed before another run.
            if (presetReached())
                return statusReply(PRESET_REACHED);
            running = true;
            return statusReply(OK);
        }
        if (name == "STOP") {
            if (!running)
                return statusReply(UNCHANGED);
            running = false;
            return statusReply(OK);
        }
        if (name == "CLEAR") {
            clearData();
            clearTimes();
            return statusReply(OK);
        }
        if (name == "CLEAR_DATA") {
            clearData();
            return statusReply(OK);
        }
        if (name == "CLEAR_COUNTER") {
            clearTimes();
            return statusReply(OK);
        }
        if (name == "CLEAR_PRESETS") {
            clearPresets();
            return statusReply(OK);
        }
        if (name == "CLEAR_ALL") {
            if (running)
                return statusReply(BUSY);
            clearData();
            clearTimes();
            clearPresets();
            rois.clear();
            return statusReply(OK);
        }
        if (name == "CLEAR_ROI") {
            rois.clear();
            roiCursor = 0;
            return statusReply(OK);
        }
        if (name == "SET_GATE_OFF" || name == "SET_GATE_COINCIDENT" || name == "SET_GATE_ANTICOINCIDENT") {
            gate = name == "SET_GATE_OFF" ? 0 : name == "SET_GATE_COINCIDENT" ? 1 : 2;
            return statusReply(OK);
        }
        if (name == "ENABLE_OVERFLOW_PRESET" || name == "DISABLE_OVERFLOW_PRESET") {
            overflowPreset = name == "ENABLE_OVERFLOW_PRESET";
            return statusReply(OK);
        }
        if (name == "STEP_OFFSET_FINE") {
            if (offsetFine >= OFFSET_MAX)
                return statusReply(OUT_OF_RANGE);
            // Stepping answers with the new offset as a number instead of a bare status.
            return number(++offsetFine);
        }
    }

    // Commands with real-number arguments.
    if (name == "SET_UNCERTAINTY_PRESET" || name == "SET_MDA_PRESET" || name == "SET_MDA_COEF") {
        const std::size_t wanted = name == "SET_MDA_COEF" ? 3 : 1;
        double values[3] = {};
        if (args.size() != wanted)
            return statusReply(BAD_ARGUMENTS);
        for (std::size_t i = 0; i < wanted; ++i)
            if (!doubleArgument(args[i], values[i]))
                return statusReply(BAD_ARGUMENTS);
        if (name == "SET_MDA_COEF") {
            std::copy(values, values + 3, mdaCoefficients);
        } else {
            // Presets cannot be negative; the coefficients may be.
            if (values[0] < 0)
                return statusReply(OUT_OF_RANGE);
            (name == "SET_UNCERTAINTY_PRESET" ? uncertaintyPreset : mdaPreset) = values[0];
        }
        return statusReply(OK);
    }

    // Commands with one or two unsigned arguments.
    struct Shape {
        const char* name;
        std::size_t arguments;
    };
    static const Shape SHAPES[] = {
        {"SET_DEVICE", 1},
        {"SET_WINDOW", 2},
        {"SET_DATA", 1},
        {"SET_LLD", 1},
        {"SET_ULD", 1},
        {"SET_RESET_DELAY", 1},
        {"SET_GAIN_CONVERSION", 1},
        {"SET_OFFSET_FINE", 1},
        {"SET_ROI", 2},
        {"SET_PEAK_PRESET", 1},
        {"SET_INTEGRAL_PRESET", 1},
        {"SET_ROI_UNCERTAINTY", 2},
        {"SET_ROI_MDA", 2},
        {"SET_TRUE", 1},
        {"SET_LIVE", 1},
        {"SET_TRUE_PRESET", 1},
        {"SET_LIVE_PRESET", 1},
    };
    const auto shape =
        std::find_if(std::begin(SHAPES), std::end(SHAPES), [&](const Shape& s) { return name == s.name; });
    if (shape == std::end(SHAPES)) {
        // A command that takes no arguments but got some.
        static const char* const BARE[] = {"START",
                                           "STOP",
                                           "CLEAR",
                                           "CLEAR_DATA",
                                           "CLEAR_COUNTER",
                                           "CLEAR_PRESETS",
                                           "CLEAR_ALL",
                                           "CLEAR_ROI",
                                           "SET_GATE_OFF",
                                           "SET_GATE_COINCIDENT",
                                           "SET_GATE_ANTICOINCIDENT",
                                           "ENABLE_OVERFLOW_PRESET",
                                           "DISABLE_OVERFLOW_PRESET",
                                           "STEP_OFFSET_FINE"};
        // A bare command given arguments is known but gets BAD_ARGUMENTS; any other name is left
        // unknown for answer() to reject.
        known = std::find(std::begin(BARE), std::end(BARE), name) != std::end(BARE);
        return statusReply(BAD_ARGUMENTS);
    }
    unsigned long long v[2] = {};
    if (args.size() != shape->arguments)
        return statusReply(BAD_ARGUMENTS);
    for (std::size_t i = 0; i < args.size(); ++i)
        if (!unsignedArgument(args[i], v[i]))
            return statusReply(BAD_ARGUMENTS);
    // Stored values are clamped to 32 bits, while the range checks below test the full values in
    // v, so a huge argument is rejected rather than wrapped into range.
    const unsigned a = static_cast<unsigned>(std::min<unsigned long long>(v[0], 0xFFFFFFFFu));
    const unsigned b = static_cast<unsigned>(std::min<unsigned long long>(v[1], 0xFFFFFFFFu));
    const auto range = [&](bool ok) { return statusReply(ok ? OK : OUT_OF_RANGE); };

    if (name == "SET_DEVICE")
        return range(v[0] == 1);
    if (name == "SET_WINDOW") {
        if (running)
            return statusReply(BUSY);
        // The window must be non-empty and end within CHANNELS. The sum uses the full values, so
        // it cannot wrap.
        if (b == 0 || v[0] + v[1] > CHANNELS)
            return range(false);
        windowFirst = a;
        windowLength = b;
        return range(true);
    }
    if (name == "SET_DATA") {
        // Fills every channel of the window with the value, capped at DATA_MASK.
        for (unsigned ch = windowFirst; ch < windowFirst + windowLength; ++ch)
            counts[ch] = static_cast<std::uint32_t>(std::min<unsigned long long>(v[0], DATA_MASK));
        return range(true);
    }
    if (name == "SET_LLD" || name == "SET_ULD") {
        if (v[0] >= CHANNELS)
            return range(false);
        (name == "SET_LLD" ? lld : uld) = a;
        return range(true);
    }
    if (name == "SET_RESET_DELAY") {
        if (running)
            return statusReply(BUSY);
        if (v[0] > 99999)
            return range(false);
        resetDelay = static_cast<long long>(v[0]);
        return range(true);
    }
    if (name == "SET_GAIN_CONVERSION") {
        if (running)
            return statusReply(BUSY);
        if (v[0] != 256 && v[0] != 512 && v[0] != 1024 && v[0] != 2048)
            return range(false);
        gain = a;
        return range(true);
    }
    if (name == "SET_OFFSET_FINE") {
        if (v[0] > OFFSET_MAX)
            return range(false);
        offsetFine = a;
        return range(true);
    }
    if (name == "SET_ROI" || name == "SET_ROI_UNCERTAINTY" || name == "SET_ROI_MDA") {
        if (a > b || v[1] >= CHANNELS)
            return range(false);
        // Regions are appended as given, including overlaps and duplicates.
        if (name == "SET_ROI")
            rois.emplace_back(a, b);
        else
            (name == "SET_ROI_MDA" ? mdaRange : uncertaintyRange) = {a, b};
        return range(true);
    }
    if (name == "SET_PEAK_PRESET" || name == "SET_INTEGRAL_PRESET") {
        if (v[0] > DATA_MASK)
            return range(false);
        (name == "SET_PEAK_PRESET" ? peakPreset : integralPreset) = a;
        return range(true);
    }
    // Times in ticks: the running times and the presets.
    if (v[0] > 9999999999ull)
        return range(false);
    // Times and presets are limited to ten digits, as shown by SHOW_STATUS. The largest,
    // 9999999999 ticks × 20 ms, is about 2 × 10^17 ns and fits in 64 bits.
    const long long ticks = static_cast<long long>(v[0]);
    // Only the four time commands reach this point, so the last branch is SET_LIVE_PRESET.
    if (name == "SET_TRUE")
        trueTime = ticks * TICK;
    else if (name == "SET_LIVE")
        liveTime = static_cast<double>(ticks) * TICK_NS;
    else if (name == "SET_TRUE_PRESET")
        truePreset = ticks;
    else
        livePreset = ticks;
    return range(true);
}

// Answers SHOW_SPECTRUM first,count with a SPECTRUM keyword followed by two 16-bit data words per
// channel, low half first, with the channel's ROI flag ORed into its count.
TrumpPCIModel::Reply TrumpPCIModel::spectrum(const std::vector<std::string>& args)
{
    unsigned long long first = 0, count = 0;
    if (args.size() != 2 || !unsignedArgument(args[0], first) || !unsignedArgument(args[1], count))
        return statusReply(BAD_ARGUMENTS);
    if (count == 0 || first + count > CHANNELS)
        return statusReply(OUT_OF_RANGE);
    // The card sends whole blocks of 256, 512, 1024 or 2048 channels.
    unsigned block = 256;
    // Doubles from 256 until the block holds count, so 300 channels give 512 and a keyword value
    // of 512 × 8 = 4096.
    while (block < count)
        block *= 2;
    Reply reply = keywordReply("SPECTRUM", std::to_string(block * 8));
    reply.data.reserve(2 * block);
    for (unsigned i = 0; i < block; ++i) {
        const unsigned ch = static_cast<unsigned>(first) + i;
        std::uint32_t word = 0;
        // Channels past count are sent as zeros and never read from counts, even where first + i
        // lies beyond the array.
        if (i < count)
            word = counts[ch] | (inRoi(ch) ? ROI_FLAG : 0);
        reply.data.push_back(word & 0xFFFF);
        reply.data.push_back(word >> 16);
    }
    return reply;
}

long long TrumpPCIModel::trueTicks() const
{
    // Integer division, so partial ticks are dropped.
    return trueTime / TICK;
}

long long TrumpPCIModel::liveTicks() const
{
    // A hair of tolerance: live time is reached by floating-point steps.
    return static_cast<long long>(std::floor((liveTime + 1.0) / TICK_NS));
}

// Sums an inclusive range clipped at the last channel; first > last gives 0.
std::uint64_t TrumpPCIModel::sum(unsigned first, unsigned last) const
{
    std::uint64_t total = 0;
    for (unsigned ch = first; ch <= last && ch < CHANNELS; ++ch)
        total += counts[ch];
    return total;
}

std::uint64_t TrumpPCIModel::integral() const
{
    // The window's last channel is first + length − 1.
    return sum(windowFirst, windowFirst + windowLength - 1);
}

bool TrumpPCIModel::inRoi(unsigned channel) const
{
    return std::any_of(rois.begin(), rois.end(),
                       [channel](const auto& roi) { return channel >= roi.first && channel <= roi.second; });
}

double TrumpPCIModel::uncertainty() const
{
    // A range of 0,0 means the window integral. The result is a relative error in percent: 10000
    // counts give 1, and no counts give 100.
    const bool whole = uncertaintyRange.first == 0 && uncertaintyRange.second == 0;
    const std::uint64_t n = whole ? integral() : sum(uncertaintyRange.first, uncertaintyRange.second);
    return n > 0 ? 100.0 / std::sqrt(static_cast<double>(n)) : 100.0;
}

double TrumpPCIModel::mda() const
{
    const bool whole = mdaRange.first == 0 && mdaRange.second == 0;
    const double n = static_cast<double>(whole ? integral() : sum(mdaRange.first, mdaRange.second));
    // A polynomial in the square root of the counts: coefficients 1, 2, 0 with 100 counts give 1 +
    // 2 × 10 = 21.
    return mdaCoefficients[0] + mdaCoefficients[1] * std::sqrt(n) + mdaCoefficients[2] * n;
}

void TrumpPCIModel::clearData()
{
    counts.fill(0);
    // Clears only the spectrum and the last conversion; times and presets survive.
    lastChannel = 0;
}

void TrumpPCIModel::clearTimes()
{
    trueTime = std::chrono::nanoseconds(0);
    liveTime = 0;
}

void TrumpPCIModel::clearPresets()
{
    // Also switches the overflow preset off.
    truePreset = livePreset = 0;
    peakPreset = integralPreset = 0;
    uncertaintyPreset = mdaPreset = 0;
    overflowPreset = false;
}

std::chrono::nanoseconds TrumpPCIModel::deadTimePerEvent() const
{
    // A reset delay of 50 gives 4 µs + 50 × 80 ns = 8 µs per event.
    return CONVERSION_TIME + std::chrono::nanoseconds(static_cast<long long>(resetDelay * RESET_STEP_NS));
}

// True once any of these presets that is enabled is met: true or live ticks, the highest channel,
// the window integral, an uncertainty at or below its preset, or, with the overflow preset, a
// channel saturated at DATA_MASK.
bool TrumpPCIModel::presetReached() const
{
    if (truePreset > 0 && trueTicks() >= truePreset)
        return true;
    if (livePreset > 0 && liveTicks() >= livePreset)
        return true;
    if (peakPreset > 0 && *std::max_element(counts.begin(), counts.end()) >= peakPreset)
        return true;
    if (integralPreset > 0 && integral() >= integralPreset)
        return true;
    if (uncertaintyPreset > 0 && uncertainty() <= uncertaintyPreset)
        return true;
    if (overflowPreset && std::find(counts.begin(), counts.end(), DATA_MASK) != counts.end())
        return true;
    return false;
}

void TrumpPCIModel::advance(std::chrono::nanoseconds dt)
{
    // Zero or negative slices change nothing.
    if (dt <= std::chrono::nanoseconds(0))
        return;
    clock += dt;
    runFor(dt);
    deliver();
}

void TrumpPCIModel::runFor(std::chrono::nanoseconds dt)
{
    // Negative rates count as zero.
    const double rate = std::max(0.0, options.eventRate);
    // Non-paralysable dead time: the share of time the converter is ready for events.
    const double liveShare = 1.0 / (1.0 + rate * std::chrono::duration<double>(deadTimePerEvent()).count());
    // At 10000 events per second and 4 µs of dead time, the live share is 1 / 1.04 ≈ 0.96. Each
    // pass takes the whole slice unless a preset would be met inside it.
    while (running && dt > std::chrono::nanoseconds(0)) {
        auto step = dt;
        // Ends the step exactly at the true preset tick.
        if (truePreset > 0)
            step = std::min(step, std::chrono::nanoseconds(truePreset * TICK - trueTime));
        if (livePreset > 0) {
            // The live time still needed is turned into true time by dividing by the live share
            // and rounding up, so the step ends at or just past the preset.
            const double toLive = (static_cast<double>(livePreset) * TICK_NS - liveTime) / liveShare;
            step = std::min(step, std::chrono::nanoseconds(static_cast<long long>(std::ceil(std::max(toLive, 1.0)))));
        }
        // At least 1 ns per pass, so the loop always makes progress even when a preset is already
        // passed.
        step = std::max(step, std::chrono::nanoseconds(1));
        trueTime += step;
        const double live = static_cast<double>(step.count()) * liveShare;
        liveTime += live;
        dt -= step;
        // Events arrive at the given rate during live time only: 10000 per second over 1 ms of
        // live time is a Poisson mean of 10.
        const double mean = rate * live * 1e-9;
        const unsigned events = mean > 0 ? std::poisson_distribution<unsigned>(mean)(random) : 0;
        record(events);
        // Acquisition stops by itself as soon as a preset is met, and the rest of dt then passes
        // with the card idle.
        if (presetReached())
            running = false;
    }
}

void TrumpPCIModel::record(unsigned events)
{
    const bool gated = gate != 0;
    for (unsigned e = 0; e < events; ++e) {
        const unsigned ch = sampleChannel();
        const bool gateSignal = std::bernoulli_distribution(GATE_SHARE)(random);
        // With a gate on, half the events are lost: coincident keeps those with the gate signal,
        // anticoincident keeps those without.
        if (gated && gateSignal != (gate == 1))
            continue;
        // Conversions at or above the gain fall outside the converter's range and are lost.
        if (ch >= gain)
            continue;
        // The last conversion is recorded before the discriminators and the window decide whether
        // the event is counted.
        lastChannel = ch;
        if (ch < lld || ch > uld || ch < windowFirst || ch >= windowFirst + windowLength)
            continue;
        // Counts saturate at DATA_MASK, which the overflow preset looks for.
        if (counts[ch] < DATA_MASK)
            ++counts[ch];
    }
}

// Picks the exponential part with probability 0.35, the flat part with 0.15, and otherwise one of
// the peaks by weight, then maps the fraction of full range onto channels. With gain 1024, x =
// 0.22 and offsetFine 2048, the position is 225.28, which is channel 225.
unsigned TrumpPCIModel::sampleChannel()
{
    double x = 0;
    double pick = std::uniform_real_distribution<double>(0, 1)(random);
    if (pick < EXPONENTIAL_WEIGHT) {
        x = std::exponential_distribution<double>(1.0 / EXPONENTIAL_SCALE)(random);
    } else if ((pick -= EXPONENTIAL_WEIGHT) < FLAT_WEIGHT) {
        x = std::uniform_real_distribution<double>(0, 1)(random);
    } else {
        pick -= FLAT_WEIGHT;
        const Peak* peak = &PEAKS[0];
        // Should rounding leave pick past every weight, the last peak is used.
        for (const auto& p : PEAKS) {
            peak = &p;
            if (pick < p.weight)
                break;
            pick -= p.weight;
        }
        x = std::normal_distribution<double>(peak->centre, peak->width)(random);
    }
    const double position = x * gain + (static_cast<double>(offsetFine) - OFFSET_CENTRE) / 256.0;
    // The negated test also catches NaN; every out-of-range position returns CHANNELS.
    if (!(position >= 0) || position >= gain)
        return CHANNELS;
    return static_cast<unsigned>(position);
}

} // namespace sim
