/*
 * Reads raw data files back into the model in two ways. read is lenient: after the head and the
 * standing motors, it follows either the BULK blocks or the SINGLE column head and its rows, and
 * takes whatever values parse. readRun is strict: it takes one run's text and sets aside a last
 * line that lacks its line end. It then works through readRunText, readWholeRow and the listing
 * form of readBulkyCounters, so a row enters only when every field reads. Every line left out is
 * recorded with its number and reason. Both readers share readHead, the motor block reader and the
 * column head parser, and both add to whatever the model already holds.
 */
#include "rawdata/KAVELRawData.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <istream>
#include <iterator>
#include <string_view>

namespace {

bool readLine(std::istream& file, std::string& line)
{
    return static_cast<bool>(std::getline(file, line));
}

// A missing line gives an empty stream, so the extractions that follow fail and leave their
// targets at their defaults. For example, readHead then sees an empty kind and treats the file as
// SINGLE.
std::istringstream lineWords(std::istream& file)
{
    std::string line;
    readLine(file, line);
    return std::istringstream(line);
}

// Once the stream fails, the remaining extractions do nothing, so skipping past the end is
// harmless.
void skipWords(std::istream& text, int count)
{
    std::string word;
    for (int i = 0; i < count; ++i)
        text >> word;
}

// A line of the file without its label: the text after the first ": ", or after the first
// character when there is no colon (the "#" of a motor line).
bool commentLine(std::istream& file, std::string& text)
{
    if (!readLine(file, text))
        return false;
    const auto colon = text.find(':');
    // For example, "# \tMS slits: 2 mm" gives "2 mm". A line without a colon loses only its first
    // character, and word extraction skips any leading TAB. A colon at the very end leaves empty
    // text, because erase clamps the count.
    text.erase(0, colon == std::string::npos ? 1 : colon + 2);
    return true;
}

// Reads in 64 KiB chunks until a read comes back short. For example, 100000 bytes come in a full
// chunk and then 34464 bytes. The last read sets eof and fail, so the stream is spent afterwards.
std::string remainder(std::istream& file)
{
    constexpr std::size_t CHUNK = 1 << 16;
    std::string text;
    for (std::size_t got = CHUNK; got == CHUNK;) {
        const std::size_t size = text.size();
        text.resize(size + CHUNK);
        file.read(text.data() + size, CHUNK);
        got = static_cast<std::size_t>(file.gcount());
        text.resize(size + got);
    }
    return text;
}

// Stops at the first value that fails to read, so the result can be shorter than count. Callers
// detect a short result by its size, for example through addCounts. A count of zero or less gives
// an empty vector.
template <typename T> std::vector<T> readValues(std::istream& text, long count)
{
    std::vector<T> values;
    T value{};
    for (long i = 0; i < count && text >> value; ++i)
        values.push_back(value);
    return values;
}

// Empty text gives no pieces, but every separator yields a piece, so "a," gives "a" and an empty
// string.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    std::size_t from = 0;
    for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, from)) {
        pieces.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// The blanks of word extraction: space, TAB, line feed, vertical tab, form feed, return.
bool isBlank(char c)
{
    // The first test rejects most characters with a single comparison before the exact set is
    // checked.
    return c <= ' ' && (c == ' ' || (c >= '\t' && c <= '\r'));
}

bool blankLine(const std::string& line)
{
    return std::all_of(line.begin(), line.end(), isBlank);
}

// The words of one spectrum row. The table is the bulk of a BULK file, so it is taken
// apart in place rather than through a stream.
class RowWords {
public:
    // The words are views into [begin, last), so that buffer must outlive them.
    RowWords(const char* begin, const char* last) : at(begin), end(last) {}

    std::string_view next()
    {
        skipBlanks();
        const char* start = at;
        while (at != end && !isBlank(*at))
            ++at;
        return {start, static_cast<std::size_t>(at - start)};
    }

    // False when the next word is not a whole number.
    bool next(long& value)
    {
        skipBlanks();
        // from_chars accepts neither a leading blank nor a plus sign, so "+5" fails. For "12x",
        // value is 12 but the word is not whole, because 'x' is not a blank. The position then
        // stops at 'x', and callers stop reading the row.
        const auto [stop, error] = std::from_chars(at, end, value);
        const bool whole = error == std::errc() && (stop == end || isBlank(*stop));
        at = stop;
        return whole;
    }

private:
    void skipBlanks()
    {
        while (at != end && isBlank(*at))
            ++at;
    }

    const char* at;
    const char* end;
};

// A spectrum gathered from the table before it becomes a counter_data. Its captions are only those
// of its additional values; the row captions are added when the table is done.
struct LargeCounter {
    std::string name;
    int channels = 0;
    int additionals = 0;
    std::vector<double> additional;
    std::vector<std::string> captions;
    std::vector<long> counts;
};

// The whole word must be consumed, so "7.5" is no long and "5a" is no number.
template <typename T> bool wholeValue(std::string_view word, T& value)
{
    const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && stop == word.data() + word.size();
}

std::vector<std::string_view> blankSeparated(std::string_view line)
{
    std::vector<std::string_view> words;
    RowWords row(line.data(), line.data() + line.size());
    for (std::string_view word = row.next(); !word.empty(); word = row.next())
        words.push_back(word);
    return words;
}

// Truncates to 40 characters and marks the cut with "...", keeping the reasons short.
std::string quoted(std::string_view word)
{
    return "\"" + std::string(word.substr(0, 40)) + (word.size() > 40 ? "..." : "") + "\"";
}

std::string plural(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One value per spectrum: a count where the spectrum has this channel, the padding -1
// where it has not. Empty, with the reason, when the row is not that.
std::vector<long> wholeTableRow(RowWords& words, const std::vector<LargeCounter>& large, std::size_t row,
                                std::string& reason)
{
    std::vector<long> values;
    for (const LargeCounter& counter : large) {
        const std::string_view word = words.next();
        long value = 0;
        // Rows below a spectrum's channel count need a count of zero or more; rows at or past it
        // must hold the padding -1. For example, a spectrum of 3 channels must read -1 at row 3
        // and a count at row 1.
        if (word.empty())
            reason = "holds " + plural(values.size(), "value", "values") + " for " +
                     plural(large.size(), "spectrum", "spectra");
        else if (!wholeValue(word, value))
            reason = counter.name + ": " + quoted(word) + " is not a whole number";
        else if (row < static_cast<std::size_t>(counter.channels) ? value < 0 : value != -1)
            reason = counter.name + ": " + quoted(word) + " where its channel " + std::to_string(row) +
                     (value < 0 ? " wants a count" : " does not exist");
        if (!reason.empty())
            return {};
        values.push_back(value);
    }
    // A word left over after the last spectrum rejects the row.
    if (!words.next().empty())
        reason = "holds more values than " + plural(large.size(), "spectrum", "spectra");
    return reason.empty() ? values : std::vector<long>();
}

// A time as the writer writes it, "YYYY-MM-DD HH:MM:SS", in local time.
bool wholeTime(std::string_view date, std::string_view time, long& seconds)
{
    // Checks the exact shape: a date is ten characters with '-' at positions 4 and 7, and a time
    // is eight characters with ':' at positions 2 and 5. Every other character must be a digit.
    const auto shaped = [](std::string_view word, char separator, std::size_t first) {
        if (word.size() != first + 6)
            return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            const bool at = i == first || i == first + 3;
            if (at ? word[i] != separator : !std::isdigit(static_cast<unsigned char>(word[i])))
                return false;
        }
        return true;
    };
    if (!shaped(date, '-', 4) || !shaped(time, ':', 2))
        return false;
    const auto field = [](std::string_view word, std::size_t at, std::size_t size) {
        int value = 0;
        wholeValue(word.substr(at, size), value);
        return value;
    };
    const int month = field(date, 5, 2), day = field(date, 8, 2);
    // Ranges are checked here because mktime would otherwise normalise a value such as month 13
    // into a different date instead of refusing it. A seconds value of 60 is allowed.
    if (month < 1 || month > 12 || day < 1 || day > 31 || field(time, 0, 2) > 23 || field(time, 3, 2) > 59 ||
        field(time, 6, 2) > 60)
        return false;
    std::istringstream text(std::string(date) + ' ' + std::string(time));
    seconds = Read_Time(text);
    return seconds != -1;
}

} // namespace

// Returns false only when a stream is closed or a SINGLE head with different columns appears.
// Missing or unreadable lines simply add less.
bool KAVELRawData::read(std::istream& file)
{
    bool bulk = false;
    if (!readHead(file, bulk) || !readStandingMotors(file))
        return false;
    if (bulk)
        return readBulkyScanningMotors(file) && readBulkyTimes(file) && readBulkyCounters(file);

    std::string line;
    if (!readLine(file, line))
        return true;
    readColumnHead(line);

    // A last line without its line end is still being written.
    while (readLine(file, line) && !file.eof()) {
        if (blankLine(line) || line.front() == '#')
            continue;
        if (line.find('[') != std::string::npos) {
            // A sample appended to the file brings its head again. Its rows continue the
            // earlier ones when its columns are the same; rows of other columns do not fit.
            KAVELRawData appended;
            // The appended head is parsed into a fresh model, so that the comparison leaves this
            // one unchanged.
            appended.readColumnHead(line);
            if (!sameColumns(appended))
                return false;
            continue;
        }
        // All three readers take their parts from the same stream in turn: counters first, then
        // scanning motors, then the two times.
        std::stringstream text(line);
        readSingleCounters(text);
        readSingleScanningMotors(text);
        readSingleTimes(text);
    }
    return true;
}

// For example, in "cnt [c1,c2] m [pulse]" the cut falls just after "]" of c2. The counters then
// see "cnt [c1,c2]" and the motors see " m [pulse]".
void KAVELRawData::readColumnHead(const std::string& line)
{
    // The counters' captions end at the last bracket before the first motor's.
    const auto firstMotor = line.find("[pul");
    const auto lastCounter = firstMotor == std::string::npos ? line.rfind(']') : line.rfind(']', firstMotor);
    const auto split = lastCounter == std::string::npos ? 0 : lastCounter + 1;
    std::stringstream counterHead(line.substr(0, split));
    std::stringstream motorHead(line.substr(split));
    readSingleCounters(counterHead);
    readSingleScanningMotors(motorHead);
}

// This model's standing motors are left out, while the other model holds only scanning motors,
// which its readColumnHead added. Both lists must match in length and in order.
bool KAVELRawData::sameColumns(const KAVELRawData& other) const
{
    const auto sameCounter = [](const counter_data& a, const counter_data& b) {
        return a.name == b.name && a.number_of_channels == b.number_of_channels &&
               a.number_of_additionals == b.number_of_additionals && a.captions == b.captions;
    };
    const auto sameMotor = [](const motor_data& a, const motor_data& b) {
        return a.name == b.name && a.no_angles == b.no_angles;
    };
    std::vector<motor_data> scanning;
    std::copy_if(motors.begin(), motors.end(), std::back_inserter(scanning),
                 [](const motor_data& m) { return !m.standing; });
    return std::equal(counters.begin(), counters.end(), other.counters.begin(), other.counters.end(), sameCounter) &&
           std::equal(scanning.begin(), scanning.end(), other.motors.begin(), other.motors.end(), sameMotor);
}

// Returns false only for a closed stream. The kind is the seventh word of the first line, and only
// "BULK" selects bulk. The title line between the sample and the set-up lines is read and
// discarded.
bool KAVELRawData::readHead(std::istream& file, bool& bulk)
{
    if (!isOpen(file))
        return false;
    std::istringstream first = lineWords(file);
    skipWords(first, 5);
    int version = 0;
    std::string kind;
    first >> version >> kind;
    bulk = kind == "BULK";
    comments[SAMPLE] = get_comment(file);
    std::string title;
    readLine(file, title);
    for (const SetupLine& setup : SETUP_LINES)
        comments[setup.comment] = get_comment(file);
    return true;
}

std::string KAVELRawData::get_comment(std::istream& file)
{
    std::string text;
    commentLine(file, text);
    return text;
}

bool KAVELRawData::readStandingMotors(std::istream& file)
{
    return readMotorBlock(file, true, false);
}

bool KAVELRawData::readBulkyScanningMotors(std::istream& file)
{
    return readMotorBlock(file, false, true);
}

// The count is the sixth word of the count line. An empty standing block has no caption line after
// it, but the scanning block always has one. That caption line is read here and discarded.
bool KAVELRawData::readMotorBlock(std::istream& file, bool standing, bool captionAlways)
{
    if (!isOpen(file))
        return false;
    std::istringstream countLine = lineWords(file);
    skipWords(countLine, 5);
    long count = 0;
    countLine >> count;
    if (count == 0 && !captionAlways)
        return true;
    std::string text;
    readLine(file, text);
    // At most count lines are taken. A line without a readable name and position is skipped, but
    // it still counts toward count.
    for (long i = 0; i < count && commentLine(file, text); ++i) {
        std::istringstream words(text);
        std::string name;
        int position = 0;
        if (!(words >> name >> position))
            continue;
        double angle = 0;
        // A readable third word makes the motor one with angles; otherwise it has none.
        addMotor(name, position, standing, words >> angle ? &angle : nullptr);
    }
    return true;
}

// Both times sit on one line: three words, the start date and time, two more words, then the end
// date and time. A time that cannot be read is stored as -1, so both lists still grow by one.
bool KAVELRawData::readBulkyTimes(std::istream& file)
{
    if (!isOpen(file))
        return false;
    std::istringstream words = lineWords(file);
    skipWords(words, 3);
    start_times.push_back(Read_Time(words));
    skipWords(words, 2);
    end_times.push_back(Read_Time(words));
    return true;
}

// The lenient form: it has no line numbers and lists nothing.
bool KAVELRawData::readBulkyCounters(std::istream& file)
{
    return readBulkyCounters(file, 0, nullptr);
}

// With skipped, a table row is taken whole or not at all and every line left out is listed;
// firstLine is the number of the counter count line.
bool KAVELRawData::readBulkyCounters(std::istream& file, long firstLine, std::vector<skipped_line>* skipped)
{
    if (!isOpen(file))
        return false;
    const auto leaveOut = [skipped](long line, std::string reason) {
        if (skipped != nullptr)
            skipped->push_back({line, std::move(reason)});
    };
    // Here the count is the fifth word, and a caption line follows the count line.
    std::istringstream countLine = lineWords(file);
    skipWords(countLine, 4);
    long count = 0;
    countLine >> count;
    std::string line;
    readLine(file, line);

    // firstLine is the count line, so the caption line is firstLine + 1, and each counter line
    // adds one more before it is used.
    long lineNumber = firstLine + 1;
    std::vector<LargeCounter> large;
    for (long i = 0; i < count && readLine(file, line); ++i) {
        ++lineNumber;
        std::istringstream words(line);
        std::string name;
        int channels = 0, additionals = 0;
        skipWords(words, 1);
        words >> name >> channels >> additionals;
        // A small counter carries everything on its own line. After the first word, "mon 2 1 5 7
        // 0.5 a b t" gives counts {5, 7}, additional {0.5} and captions {a, b, t}.
        if (channels <= SMALL_COUNTER_CHANNELS) {
            const auto counts = readValues<long>(words, channels);
            auto additional = readValues<double>(words, additionals);
            // The head must come first, because setting it replaces the record and with it any
            // counts already collected.
            addCounterHead(name, channels, additionals, readValues<std::string>(words, long{channels} + additionals));
            if (!addCounts(name, counts, additionals != 0 ? &additional : nullptr))
                leaveOut(lineNumber, "counter " + name + ": its values cannot be read whole");
            continue;
        }
        // A large counter's line has one more word before its additional values and their
        // captions. Its channel counts come from the table.
        skipWords(words, 1);
        LargeCounter counter{name, channels, additionals, readValues<double>(words, additionals), {}, {}};
        counter.captions = readValues<std::string>(words, additionals);
        // Clamping at zero makes a negative count compare with an empty result.
        if (counter.additional.size() != static_cast<std::size_t>(std::max(additionals, 0)))
            leaveOut(lineNumber, "counter " + name + ": its additional values cannot be read whole");
        large.push_back(std::move(counter));
    }
    if (readLine(file, line))
        ++lineNumber;

    // The table has one row per channel of the longest spectrum. Shorter spectra hold the padding
    // -1 in the rows they lack.
    int rows = 0;
    std::size_t ownCaptions = 0;
    for (const LargeCounter& counter : large) {
        rows = std::max(rows, counter.channels);
        ownCaptions = std::max(ownCaptions, counter.captions.size());
    }
    // Sized from the file, within reason: the file may lie.
    const auto expected = static_cast<std::size_t>(std::min(rows, 1 << 16));
    std::vector<std::string> rowCaptions;
    rowCaptions.reserve(expected + ownCaptions);
    for (LargeCounter& counter : large)
        counter.counts.reserve(std::min(expected, static_cast<std::size_t>(counter.channels)));
    // The table closes the file: it is taken in one piece and split in place.
    const std::string table = rows > 0 || skipped != nullptr ? remainder(file) : std::string();
    const char* next = table.data();
    const char* const end = next + table.size();
    // The lenient reader stops after the table's rows, while the strict one reads on to the end so
    // it can list extra lines.
    while ((static_cast<int>(rowCaptions.size()) < rows || skipped != nullptr) && next != end) {
        // A last piece without a newline ends at the end of the text.
        const auto* lineEnd = static_cast<const char*>(std::memchr(next, '\n', static_cast<std::size_t>(end - next)));
        if (lineEnd == nullptr)
            lineEnd = end;
        RowWords words(next, lineEnd);
        next = lineEnd == end ? end : lineEnd + 1;
        ++lineNumber;
        // The first word is the row caption. Blank lines are passed over, but they still count as
        // lines.
        const std::string_view caption = words.next();
        if (caption.empty())
            continue;
        if (static_cast<int>(rowCaptions.size()) >= rows) {
            leaveOut(lineNumber, "after the spectrum table");
            continue;
        }
        // The row's index in the table decides which spectra have this channel.
        const auto row = rowCaptions.size();
        rowCaptions.emplace_back(caption);
        if (skipped != nullptr) {
            // A row left out keeps its place: the spectra that lack it are not kept.
            std::string reason;
            const std::vector<long> values = wholeTableRow(words, large, row, reason);
            if (!reason.empty())
                leaveOut(lineNumber, reason);
            // A rejected row comes back empty, so it adds to no spectrum, and the padding -1 is
            // never stored.
            for (std::size_t c = 0; c < values.size(); ++c)
                if (values[c] >= 0)
                    large[c].counts.push_back(values[c]);
            continue;
        }
        // At the first unreadable value, the rest of the row is dropped. The spectra that miss it
        // then end short and are cleared below.
        for (LargeCounter& counter : large) {
            long value = 0;
            if (!words.next(value))
                break;
            if (value >= 0)
                counter.counts.push_back(value);
        }
    }

    // In lenient mode, leaveOut records nothing. The reported line is the one after the last line
    // read.
    if (static_cast<int>(rowCaptions.size()) < rows)
        leaveOut(lineNumber + 1, "the spectrum table ends after " + std::to_string(rowCaptions.size()) + " of " +
                                     std::to_string(rows) + " rows");

    // Each spectrum's captions are the row captions followed by its own additional captions. For
    // example, rows r0, r1, r2 with additional caption t give {r0, r1, r2, t}. Only the last
    // spectrum may take rowCaptions by move, because the others still need a copy.
    for (LargeCounter& counter : large) {
        std::vector<std::string> captions;
        if (&counter == &large.back()) {
            captions = std::move(rowCaptions);
        } else {
            captions.reserve(rowCaptions.size() + counter.captions.size());
            captions = rowCaptions;
        }
        captions.insert(captions.end(), counter.captions.begin(), counter.captions.end());
        // The spectrum is kept only when it is complete, as addCounts would keep it.
        const bool complete = counter.counts.size() == static_cast<std::size_t>(counter.channels) &&
                              counter.additional.size() == static_cast<std::size_t>(counter.additionals);
        // An incomplete spectrum keeps its head but has no data.
        if (!complete) {
            counter.counts.clear();
            counter.additional.clear();
        }
        // Replaces any counter of the same name already in the model.
        setCounterHead({counter.name, counter.channels, counter.additionals, std::move(captions),
                        std::move(counter.counts), std::move(counter.additional)});
    }
    return true;
}

void KAVELRawData::readSingleCounters(std::stringstream& text)
{
    // Text without '[' is a data row, read counter by counter in model order. If a read fails, the
    // stream stays failed, so later counters and motors get nothing and readSingleTimes records -1
    // for both times.
    if (text.str().find('[') == std::string::npos) {
        for (std::size_t c = 0; c < counters.size(); ++c) {
            const auto counts = readValues<long>(text, counters[c].number_of_channels);
            const auto additional = readValues<double>(text, counters[c].number_of_additionals);
            // A row whose counts fall short is refused by addCounts, so this counter simply gains
            // no row.
            addCounts(counters[c].name, counts, counters[c].number_of_additionals != 0 ? &additional : nullptr);
        }
        return;
    }
    std::string name;
    while (text >> name) {
        std::string joined, word;
        // Words are joined without their blanks until one holds ']'. For example, "det [a, b; t]"
        // becomes "[a,b;t]", a counter with 2 channels, 1 additional value, and captions {a, b,
        // t}.
        while (joined.find(']') == std::string::npos && text >> word)
            joined += word;
        const auto open = joined.find('[');
        const auto close = joined.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        // Before ';' are the channel captions and after it the additional captions. "[]" gives a
        // counter with no channels.
        const std::string inside = joined.substr(open + 1, close - open - 1);
        const auto semicolon = inside.find(';');
        std::vector<std::string> captions = split(inside.substr(0, semicolon), ',');
        const int channels = static_cast<int>(captions.size());
        if (semicolon != std::string::npos) {
            const auto additional = split(inside.substr(semicolon + 1), ',');
            captions.insert(captions.end(), additional.begin(), additional.end());
        }
        addCounterHead(name, channels, static_cast<int>(captions.size()) - channels, captions);
    }
}

void KAVELRawData::readSingleScanningMotors(std::stringstream& text)
{
    // Without a "[pulse" head, the text is a data row: one position per scanning motor, plus an
    // angle for motors with angles. At the first value that fails to read, the row stops, so
    // earlier motors keep their values and later ones do not.
    if (text.str().find("[pulse", 1) == std::string::npos) {
        for (motor_data& motor : motors) {
            if (motor.standing)
                continue;
            int position = 0;
            double angle = 0;
            // Any failure ends the row for this motor and for every later motor.
            if (!(text >> position) || (!motor.no_angles && !(text >> angle)))
                return;
            motor.positions.push_back(position);
            if (!motor.no_angles)
                motor.angles.push_back(angle);
        }
        return;
    }
    std::string name, bracket;
    // The time captions follow the motors.
    while (text >> name >> bracket && bracket.rfind("[pulse", 0) == 0) {
        // "[pulse]" exactly means a motor without angles; a longer word that starts with "[pulse"
        // means one with angles. The pair that ends the loop has already been consumed. A motor of
        // the same name, even a standing one, is replaced as a scanning motor without data.
        motor_data record{name, false, bracket == "[pulse]", {}, {}};
        if (motor_data* motor = findMotor(name))
            *motor = std::move(record);
        else
            motors.push_back(std::move(record));
    }
}

// Each call adds exactly one start time and one end time, with -1 for a time that cannot be read.
void KAVELRawData::readSingleTimes(std::stringstream& text)
{
    start_times.push_back(Read_Time(text));
    end_times.push_back(Read_Time(text));
}

// Returns false only for a closed stream or a head that cannot be read. The line without a line
// end is listed after the lines that readRunText lists.
bool KAVELRawData::readRun(std::istream& file, long firstLine, bool& bulk, std::vector<skipped_line>& skipped)
{
    if (!isOpen(file))
        return false;
    std::string text = remainder(file);
    // A last line without its line end may be cut short, or still being written.
    std::vector<skipped_line> unended;
    if (!text.empty() && text.back() != '\n') {
        const auto lastEnd = text.rfind('\n');
        const std::size_t start = lastEnd == std::string::npos ? 0 : lastEnd + 1;
        // The number is firstLine plus the newlines before the cut line. For "H\nA\nB" with
        // firstLine 10, that is 10 + 2 = 12 for "B".
        unended.push_back({firstLine + std::count(text.begin(), text.begin() + static_cast<long>(start), '\n'),
                           "no line end: the line may be cut short or still being written"});
        text.resize(start);
    }
    const bool read = readRunText(text, firstLine, bulk, skipped);
    skipped.insert(skipped.end(), unended.begin(), unended.end());
    return read;
}

bool KAVELRawData::readRunText(const std::string& text, long firstLine, bool& bulk, std::vector<skipped_line>& skipped)
{
    std::istringstream in(text);
    // The number of the next unread line. When tellg fails, as it does after the stream has
    // failed, the whole text is counted.
    const auto nextLine = [&] {
        const auto at = in.tellg();
        const auto offset = at < 0 ? static_cast<long>(text.size()) : static_cast<long>(at);
        return firstLine + std::count(text.begin(), text.begin() + offset, '\n');
    };
    if (!readHead(in, bulk) || !readStandingMotors(in))
        return false;
    if (bulk)
        return readBulkyScanningMotors(in) && readBulkyTimes(in) && readBulkyCounters(in, nextLine(), &skipped);

    // Only one head belongs in this text. The first non-blank line must be the column head:
    // without one, that line is listed and every later row is checked against columns that hold no
    // counters or motors.
    long number = nextLine();
    bool columns = false;
    for (std::string line; readLine(in, line); ++number) {
        if (blankLine(line))
            continue;
        std::string reason;
        // Each rejected line ends up in skipped with its number; a blank line is passed over
        // without being listed.
        if (!columns) {
            columns = true;
            if (line.find('[') != std::string::npos) {
                readColumnHead(line);
                continue;
            }
            reason = "not a column head";
        } else if (line.find('[') != std::string::npos) {
            reason = "a column head without a file head before it";
        } else if (line.front() == '#') {
            reason = "not a data row";
        } else {
            readWholeRow(line, reason);
        }
        if (!reason.empty())
            skipped.push_back({number, reason});
    }
    return true;
}

// A SINGLE data line, taken only when every field of the columns is there and readable.
bool KAVELRawData::readWholeRow(const std::string& line, std::string& reason)
{
    // Counting the fields first keeps every later words index inside the row.
    const std::vector<std::string_view> words = blankSeparated(line);
    // The 4 stands for the two date and time pairs. One counter of 2 channels and 1 additional
    // value, with one motor that has angles, wants 4 + 3 + 2 = 9 fields.
    std::size_t wanted = 4;
    for (const counter_data& counter : counters)
        wanted += static_cast<std::size_t>(std::max(counter.number_of_channels, 0)) +
                  static_cast<std::size_t>(std::max(counter.number_of_additionals, 0));
    for (const motor_data& motor : motors)
        if (!motor.standing)
            wanted += motor.no_angles ? 1 : 2;
    if (words.size() != wanted) {
        reason =
            "holds " + plural(words.size(), "field", "fields") + " where its columns want " + std::to_string(wanted);
        return false;
    }

    std::size_t at = 0;
    const auto bad = [&](const std::string& what, const char* wants) {
        reason = what + ": " + quoted(words[at]) + " is not " + wants;
        return false;
    };
    // Values are parsed into temporaries, and the model changes only once every field, both times
    // included, has been read. A rejected row leaves nothing behind.
    std::vector<std::vector<long>> counts(counters.size());
    std::vector<std::vector<double>> additional(counters.size());
    for (std::size_t c = 0; c < counters.size(); ++c) {
        const counter_data& counter = counters[c];
        // The label used in a reason. When the captions run short, it falls back to "value N",
        // counting from 1.
        const auto caption = [&](int i) {
            return counter.name + " " +
                   (static_cast<std::size_t>(i) < counter.captions.size()
                        ? counter.captions[static_cast<std::size_t>(i)]
                        : "value " + std::to_string(i + 1));
        };
        // Each value is parsed in place into a new element. On failure the function returns, and
        // the temporaries are discarded along with it.
        for (int i = 0; i < counter.number_of_channels; ++i, ++at)
            if (!wholeValue(words[at], counts[c].emplace_back()))
                return bad(caption(i), "a whole number");
        for (int i = 0; i < counter.number_of_additionals; ++i, ++at)
            if (!wholeValue(words[at], additional[c].emplace_back()))
                return bad(caption(counter.number_of_channels + i), "a number");
    }
    std::vector<std::pair<int, double>> positions;
    for (const motor_data& motor : motors) {
        if (motor.standing)
            continue;
        // One slot per scanning motor, in model order. The angle stays 0.0 for a motor without
        // angles.
        auto& [position, angle] = positions.emplace_back(0, 0.0);
        if (!wholeValue(words[at], position))
            return bad(motor.name, "a position in pulses");
        ++at;
        if (motor.no_angles)
            continue;
        if (!wholeValue(words[at], angle))
            return bad(motor.name + " degrees", "a number");
        ++at;
    }
    // The start time is the pair at and at + 1; the end time is the pair at + 2 and at + 3, the
    // last four words.
    long start = 0, end = 0;
    if (!wholeTime(words[at], words[at + 1], start)) {
        reason = "start time " + quoted(std::string(words[at]) + " " + std::string(words[at + 1])) + " is not a date";
        return false;
    }
    if (!wholeTime(words[at + 2], words[at + 3], end)) {
        reason = "end time " + quoted(std::string(words[at + 2]) + " " + std::string(words[at + 3])) + " is not a date";
        return false;
    }

    // These rows already have the sizes the heads want, so addCounts appends them.
    for (std::size_t c = 0; c < counters.size(); ++c)
        addCounts(counters[c].name, counts[c], counters[c].number_of_additionals != 0 ? &additional[c] : nullptr);
    std::size_t m = 0;
    for (motor_data& motor : motors) {
        if (motor.standing)
            continue;
        motor.positions.push_back(positions[m].first);
        if (!motor.no_angles)
            motor.angles.push_back(positions[m].second);
        ++m;
    }
    start_times.push_back(start);
    end_times.push_back(end);
    return true;
}
