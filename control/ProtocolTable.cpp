/*
 * Describes every request the command interpreter answers: its word, its argument text, a summary
 * and the forms its reply can take, each marked as success or failure. build makes the table once,
 * on the first call of requests. find, classify and helpReply all read that one copy, so the
 * pointers they return stay valid for the rest of the program. find maps a command word to its
 * entry, classify tells which form a reply has, and helpReply turns the table into the reply to
 * the help request.
 */
#include "control/ProtocolTable.h"

#include <cctype>
#include <sstream>

namespace {

// Several entries share these no-such-name replies. All of them read 1 0 and differ only in
// meaning. classify matches exact forms in list order, so within an entry the first 1 0 form
// listed is the one reported.
const ReplyForm NO_CRATE{"1 0", true, "no crate has that name"};
const ReplyForm NO_MOTOR{"1 0", true, "no motor has that name"};
// A crate that could not be reached at start makes up no position.
const ReplyForm NO_POSITION{"1 0", true, "no motor has that name, or its crate is out of service"};
// 1 -1 separates a motor of the wrong kind from an unknown name, which gives 1 0.
const ReplyForm NOT_ANGLE{"1 -1", true, "the motor has no angle scale (a parallel motor)"};
const ReplyForm NO_COUNTER{"1 0", true, "no counter has that name"};

// Entries are listed in the order help reports them. A family word is stored in lower case, as
// find compares it. A form ending in a blank, like 1 1 followed by a blank in csp, is exact and is
// a different form from the one without the blank.
std::vector<ProtocolRequest> build()
{
    // In mpp the exact failure 1 1 4294967295 sits beside 1 1 <pulses>. classify tries exact forms
    // first, so that reply counts as a failure although it also begins with 1 1.
    return {
        {"stop", "", "stops the moving motor and waits until it stands", {{"1", false, "no motor moves any more"}}},

        {"klist",
         "",
         "lists the crate controllers",
         {{"1 <count> <name> ...", false, "the number of crates, then each crate's name followed by a blank"}}},
        {"kcn",
         "OLD NEW",
         "renames a crate controller",
         {{"1 1", false, "renamed"}, {"1 0", true, "no crate has the old name, or the new name is missing"}}},
        {"kr",
         "NAME",
         "resets the crate",
         {{"1 1 1", false, "the crate was reset"}, {"1 1 0", true, "the crate did not take the reset"}, NO_CRATE}},

        {"mlist",
         "",
         "lists the motors",
         {{"1 <count> <name> <kind> ...", false,
           "the number of motors, then each motor's name and kind word (HWMOTOR, CAPMOTOR, APMOTOR, PMOTOR), "
           "each followed by a blank"}}},
        {"mcn",
         "OLD NEW",
         "renames a motor",
         {{"1 1", false, "renamed"}, {"1 0", true, "no motor has the old name, or the new name is missing"}}},
        {"mpp",
         "NAME",
         "reads the motor's position in pulses (the last one read while a motor moves)",
         {{"1 1 4294967295", true, "the position could not be read"},
          {"1 1 <pulses>", false, "the position in pulses"},
          NO_POSITION}},
        {"mpa",
         "NAME",
         "reads the motor's position in degrees",
         {{"1 1 <degrees>", false, "the position in degrees"}, NOT_ANGLE, NO_POSITION}},
        {"mgllp", "NAME", "reads the low limit in pulses", {{"1 1 <pulses>", false, "the low limit"}, NO_MOTOR}},
        {"mghlp", "NAME", "reads the high limit in pulses", {{"1 1 <pulses>", false, "the high limit"}, NO_MOTOR}},
        {"mglla",
         "NAME",
         "reads the limit with the lower angle, in degrees",
         {{"1 1 <degrees>", false, "the lower angle limit"}, NOT_ANGLE, NO_MOTOR}},
        {"mghla",
         "NAME",
         "reads the limit with the higher angle, in degrees",
         {{"1 1 <degrees>", false, "the higher angle limit"}, NOT_ANGLE, NO_MOTOR}},
        {"msllp",
         "NAME PULSES",
         "sets the low limit",
         {{"1 1 1", false, "set"}, {"1 1 0", true, "refused: the low limit must lie below the high limit"}, NO_MOTOR}},
        {"mshlp",
         "NAME PULSES",
         "sets the high limit",
         {{"1 1 1", false, "set"}, {"1 1 0", true, "refused: the high limit must lie above the low limit"}, NO_MOTOR}},
        {"mslla",
         "NAME DEGREES",
         "sets the limit with the lower angle",
         {{"1 1 1", false, "set"},
          {"1 1 0", true, "refused: the limits would cross, or the angle has no position on the motor's scale"},
          NOT_ANGLE,
          NO_MOTOR}},
        {"mshla",
         "NAME DEGREES",
         "sets the limit with the higher angle",
         {{"1 1 1", false, "set"},
          {"1 1 0", true, "refused: the limits would cross, or the angle has no position on the motor's scale"},
          NOT_ANGLE,
          NO_MOTOR}},
        {"mmp",
         "NAME PULSES",
         "starts a move to a position in pulses; the reply does not wait for the move",
         {{"1 1 1", false, "the move was started"},
          {"1 1 0", true,
           "no move: another motor moves, the target is beyond the limits or already reached, or the hardware "
           "failed"},
          NO_MOTOR}},
        {"mma",
         "NAME DEGREES",
         "starts a move to an angle; the reply does not wait for the move",
         {{"1 1 1", false, "the move was started"},
          {"1 1 0", true,
           "no move: another motor moves, the target is beyond the limits or already reached, the angle has no "
           "position, or the hardware failed"},
          NOT_ANGLE,
          NO_MOTOR}},
        {"msza",
         "NAME DEGREES",
         "shifts the angle scale so that every angle reads that much less",
         {{"1 1", false, "shifted"}, NOT_ANGLE, {"1 0", true, "no motor has that name, or the shift is not a number"}}},
        {"mias",
         "",
         "asks whether all motors stand still",
         {{"1 1", false, "no motor moves"}, {"1 0", true, "a motor moves, or no motor is configured"}}},
        {"mea",
         "NAME",
         "lifts the cushion motor on its air cushion once, for about 2 s",
         {{"1 1 1", false, "done"},
          {"1 1 0", true, "failed, or a motor moves"},
          {"1 -1", true, "the motor is not a cushion motor"},
          NO_MOTOR}},
        {"mgs",
         "NAME",
         "reads the Harwell motor's status byte",
         {{"1 1 0x10", true, "the position could not be read"},
          {"1 1 0x<status>", false, "the status byte in hexadecimal: 0x1 and 0x2 are the limit switches"},
          {"1 -1", true, "the motor is not a Harwell motor"},
          NO_MOTOR}},
        {"mgms",
         "NAME",
         "reads the state of the motor's last move and its target",
         {{"1 1 STANDING", false, "the motor has not moved since the daemon started"},
          {"1 1 STANDING <pulses>", false, "the last move reached its target"},
          {"1 1 MOVING <pulses>", false, "the motor moves to the target"},
          {"1 1 STOPPED <pulses>", false, "the last move was stopped before its target"},
          {"1 1 FAILED <pulses>", false, "the last move failed: the motor stalled, oscillated or could not be read"},
          NO_MOTOR}},

        {"clist",
         "",
         "lists the counters",
         {{"1 <count> <names> <name> ...  <kind> ...", false,
           "the number of counters, then for each: the number of its names, the names, and its kind word "
           "(PSDCOUNTER, MONCOUNTER, HWCOUNTER, RTCCOUNTER) with a blank before and after"}}},
        {"ccn",
         "OLD NEW",
         "renames a counter",
         {{"1 1", false, "renamed"}, {"1 0", true, "no counter has the old name, or the new name is missing"}}},
        {"cgp",
         "NAME",
         "reads the preset (a PSD counter's true and live time presets)",
         {{"1 1 <preset>", false, "the preset; for a PSD counter the true and live time presets in seconds"},
          {"1 0 <true> <live>", true, "a PSD counter's presets could not be read"},
          NO_COUNTER}},
        {"csp",
         "NAME PRESET...",
         "sets the preset: a PSD counter takes the true and live time in seconds, the others one integer",
         {{"1 1", false, "set"},
          {"1 1 ", false, "a PSD counter's presets were set"},
          {"1 0 ", true, "a PSD counter refused the presets"},
          {"1 0", true, "no counter has that name, or the preset was refused (out of range, or while counting)"}}},
        {"ccsp",
         "NAME SETTINGS...",
         "changes the set-up: PSD gate letter, channels, low and high discriminator; monitor mode letter, warning "
         "level, repeat count; Harwell code word; RTC division",
         {{"1 1", false, "changed"}, {"1 0", true, "no counter has that name, or the set-up was refused"}}},
        {"cgsp",
         "NAME",
         "reads the set-up",
         {{"1 1 <settings>", false,
           "PSD: gate letter, channels, low and high discriminator; monitor: mode letter, warning level, repeat "
           "count; Harwell: the code word in double quotes; RTC: the division"},
          {"1 0 <settings>", true, "a PSD counter's set-up could not be read"},
          NO_COUNTER}},
        {"csc",
         "NAME PRESET...",
         "starts a count with a preset: a PSD counter takes the true and live time in seconds, a monitor counter "
         "T (time in seconds) or C (monitor counts) and the preset, a Harwell counter or RTC timer one integer; "
         "the count runs on after the reply",
         {{"1 1 1", false, "the count was started"},
          {"1 1 0", true, "no count: the counter counts already, the preset was refused or the hardware failed"},
          NO_COUNTER}},
        {"cgs",
         "NAME",
         "reads the state of the counter's count",
         {{"1 1 IDLE", false, "no count was started since the daemon started"},
          {"1 1 COUNTING", false, "the count runs"},
          {"1 1 DONE", false, "the count reached its preset"},
          {"1 1 STOPPED", false, "the count was stopped before its preset"},
          {"1 1 FAILED", false, "the count failed: the counter did not answer"},
          NO_COUNTER}},
        {"cgc",
         "NAME",
         "reads the counts and the elapsed time of the counter's count, while it runs or after",
         {{"1 1 0", true, "no counts: the count failed, or none was started"},
          {"1 1 <seconds> <n> <value> ...", false,
           "the seconds since the start (to its end once ended), the number of values, and the values: a monitor "
           "counter's monitor counts and the elapsed part of its preset, a PSD counter's channels, a Harwell "
           "counter's counts, an RTC timer's ticks"},
          NO_COUNTER}},
        {"cec",
         "NAME",
         "stops the counter's count and keeps its counts",
         {{"1 1 1", false, "the counter counts no more"}, {"1 1 0", true, "the counter did not stop"}, NO_COUNTER}},

        {"help",
         "",
         "lists the requests with their arguments",
         {{"1 <count> <request> <arguments>; ...", false, "the number of requests, then each with its arguments"}}},
        {"version",
         "",
         "reads the daemon's version and the protocol's revision",
         {{"1 1 <version> <revision>", false,
           "the version, and the revision of the protocol (2: with the count, move state, help and version "
           "requests)"}}},
    };
}

// Marks the crate (k), motor (m) and counter (c) families, whose words find compares without
// regard to case.
bool inFamily(char c)
{
    switch (c) {
    case 'k':
    case 'K':
    case 'm':
    case 'M':
    case 'c':
    case 'C':
        return true;
    default:
        return false;
    }
}

} // namespace

// The function-local static is built on the first call only, and C++ runs that initialisation once
// even with several threads. Every later call returns the same vector.
const std::vector<ProtocolRequest>& ProtocolTable::requests()
{
    static const std::vector<ProtocolRequest> table = build();
    return table;
}

// Returns the first blank-separated word and skips leading white space, so a request of two blanks
// then mpp A gives mpp. A request of only white space gives an empty word.
std::string ProtocolTable::commandWord(const std::string& request)
{
    std::istringstream in(request);
    std::string word;
    in >> word;
    return word;
}

// Returns the entry for a command word, or nullptr. Words of the k, m and c families are lowered
// first, so MPP finds mpp. Other words such as help and version must match exactly, so Help finds
// nothing. An empty word returns before its first letter is looked at.
const ProtocolRequest* ProtocolTable::find(const std::string& commandWord)
{
    if (commandWord.empty())
        return nullptr;
    std::string word = commandWord;
    if (word != "stop" && inFamily(word[0]))
        for (char& c : word)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A linear search, in which the first entry with the word wins.
    for (const ProtocolRequest& request : requests())
        if (request.word == word)
            return &request;
    return nullptr;
}

// The text before the first angle bracket: 1 1 0x from 1 1 0x<status>. A form without a bracket
// comes back whole, because find gives npos and substr then takes everything.
std::string ProtocolTable::literalPart(const std::string& form)
{
    return form.substr(0, form.find('<'));
}

// A form counts as exact only when it has no angle bracket at all.
bool ProtocolTable::isExact(const std::string& form)
{
    return form.find('<') == std::string::npos;
}

// Returns the form a reply has. Exact forms come first and must equal the whole reply. After that,
// a form with values matches when the reply begins with its literal part, and the longest such
// part wins. For mgms, 1 1 MOVING 1200 fits 1 1 MOVING <pulses>, while 1 1 STANDING alone fits the
// exact form. Among parts of equal length the earlier form stays, since only a longer part
// replaces it.
const ReplyForm* ProtocolTable::classify(const ProtocolRequest& request, const std::string& reply)
{
    for (const ReplyForm& form : request.replies)
        if (isExact(form.form) && form.form == reply)
            return &form;
    // best stays nullptr when no form with values fits either, and the reply then has no listed
    // form.
    const ReplyForm* best = nullptr;
    for (const ReplyForm& form : request.replies) {
        if (isExact(form.form))
            continue;
        const std::string literal = literalPart(form.form);
        // compare reads only as far as the reply goes, so a reply shorter than the literal does
        // not match and is never read past its end.
        if (reply.compare(0, literal.size(), literal) == 0 &&
            (!best || literal.size() > literalPart(best->form).size()))
            best = &form;
    }
    return best;
}

std::string ProtocolTable::helpReply()
{
    // The reply begins with 1 and the number of entries, then gives each word with its argument
    // text, with entries separated by a semicolon and a blank. A table of stop and kcn would give
    // 1 2 stop; kcn OLD NEW.
    std::string reply = "1 " + std::to_string(requests().size()) + ' ';
    bool first = true;
    for (const ProtocolRequest& request : requests()) {
        if (!first)
            reply += "; ";
        first = false;
        reply += request.word;
        // An entry without arguments adds no blank, so the separator follows the word directly.
        if (!request.arguments.empty())
            reply += ' ' + request.arguments;
    }
    return reply;
}
