/*
 * Keeps the in-memory model of one measurement. Motors and counters live in lists searched by
 * name, and adding a name that is already present replaces or extends its entry rather than adding
 * another. Each scanning row adds one position per motor, plus one angle for motors with angles.
 * Each addCounts call appends one row of channel counts, and optionally additional values, flat
 * onto the counter. The clear functions empty either the whole model or only its row data.
 * Write_Time and Read_Time convert between seconds and the local "YYYY-MM-DD HH:MM:SS" text.
 */
#include "rawdata/KAVELRawData.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <fstream>
#include <istream>

namespace {

// A negative wanted count never matches, so a head with a negative size accepts no row at all.
template <typename T> bool sized(const std::vector<T>& values, int wanted)
{
    return wanted >= 0 && values.size() == static_cast<std::size_t>(wanted);
}

} // namespace

// The file order differs from the enum order: the environment line comes before the holder line.
// readHead walks this table, so each line lands in its own comment slot.
const KAVELRawData::SetupLine KAVELRawData::SETUP_LINES[6] = {
    {"# \tMS collimator: ", MS_COLLIMATOR}, {"# \tMS slits: ", MS_SLITS}, {"# \tS environment: ", S_ENVIRONMENT},
    {"# \tS holder: ", S_HOLDER},           {"# \tSD slits: ", SD_SLITS}, {"# \tD position: ", D_POSITION},
};

// A new name, or any standing addition, builds a fresh record, so a standing motor keeps only its
// latest position. Whether the record has angles depends only on whether this first call brought
// one.
void KAVELRawData::addMotor(const std::string& name, int position, bool standing, const double* angle)
{
    motor_data* motor = findMotor(name);
    if (motor == nullptr || standing) {
        motor_data record{name, standing, angle == nullptr, {position}, {}};
        if (angle != nullptr)
            record.angles.push_back(*angle);
        if (motor == nullptr)
            motors.push_back(std::move(record));
        else
            *motor = std::move(record);
        return;
    }
    // For a scanning motor without angles, a given angle is dropped and only the position is kept.
    // For a motor with angles, a call without an angle adds nothing, so positions and angles stay
    // the same length.
    if (motor->no_angles) {
        motor->positions.push_back(position);
    } else if (angle != nullptr) {
        motor->positions.push_back(position);
        motor->angles.push_back(*angle);
    }
}

// For a motor without angles, the caller's angles vector is left as it was.
bool KAVELRawData::getMotor(const std::string& name, std::vector<int>& positions, bool& standing, bool& no_angles,
                            std::vector<double>& angles) const
{
    const motor_data* motor = findMotor(name);
    if (motor == nullptr)
        return false;
    positions = motor->positions;
    standing = motor->standing;
    no_angles = motor->no_angles;
    if (!motor->no_angles)
        angles = motor->angles;
    return true;
}

void KAVELRawData::addCounterHead(const std::string& name, int number_of_channels, int number_of_additionals,
                                  const std::vector<std::string>& captions)
{
    setCounterHead({name, number_of_channels, number_of_additionals, captions, {}, {}});
}

// Replaces the whole record, counts included, so a head set again loses the rows collected before
// it.
void KAVELRawData::setCounterHead(counter_data head)
{
    if (counter_data* counter = findCounter(head.name))
        *counter = std::move(head);
    else
        counters.push_back(std::move(head));
}

bool KAVELRawData::getCounterHead(const std::string& name, int& number_of_channels, int& number_of_additionals,
                                  std::vector<std::string>& captions) const
{
    const counter_data* counter = findCounter(name);
    if (counter == nullptr)
        return false;
    number_of_channels = counter->number_of_channels;
    number_of_additionals = counter->number_of_additionals;
    captions = counter->captions;
    return true;
}

// Rows are appended flat. For a counter with 3 channels, row k occupies entries 3k to 3k+2 of
// channel_counts.
bool KAVELRawData::addCounts(const std::string& name, const std::vector<long>& counts,
                             const std::vector<double>* additional)
{
    counter_data* counter = findCounter(name);
    if (counter == nullptr || !sized(counts, counter->number_of_channels))
        return false;
    // Additional values are checked and appended only for a counter that declares some; for any
    // other counter they are ignored.
    if (additional != nullptr && counter->number_of_additionals != 0) {
        if (!sized(*additional, counter->number_of_additionals))
            return false;
        counter->additional_counts.insert(counter->additional_counts.end(), additional->begin(), additional->end());
    }
    counter->channel_counts.insert(counter->channel_counts.end(), counts.begin(), counts.end());
    return true;
}

// For a counter without additionals, the caller's additional vector is left untouched.
bool KAVELRawData::getCounts(const std::string& name, std::vector<long>& counts, std::vector<double>& additional) const
{
    const counter_data* counter = findCounter(name);
    if (counter == nullptr)
        return false;
    counts = counter->channel_counts;
    if (counter->number_of_additionals != 0)
        additional = counter->additional_counts;
    return true;
}

void KAVELRawData::clear_comments()
{
    for (auto& comment : comments)
        comment.clear();
}

// With data_only false, all motors are removed, heads included. Otherwise only the collected
// positions and angles are emptied, and scanning_only also spares the standing motors.
void KAVELRawData::clear_motors(bool data_only, bool scanning_only)
{
    if (!data_only) {
        motors.clear();
        return;
    }
    for (auto& motor : motors) {
        if (scanning_only && motor.standing)
            continue;
        motor.positions.clear();
        motor.angles.clear();
    }
}

void KAVELRawData::clear_counters(bool data_only)
{
    if (!data_only) {
        counters.clear();
        return;
    }
    for (auto& counter : counters) {
        counter.channel_counts.clear();
        counter.additional_counts.clear();
    }
}

KAVELRawData::motor_data* KAVELRawData::findMotor(const std::string& name)
{
    auto it = std::find_if(motors.begin(), motors.end(), [&](const motor_data& m) { return m.name == name; });
    return it == motors.end() ? nullptr : &*it;
}

// Shares the search with the non-const overload; that search only reads the list.
const KAVELRawData::motor_data* KAVELRawData::findMotor(const std::string& name) const
{
    return const_cast<KAVELRawData*>(this)->findMotor(name);
}

KAVELRawData::counter_data* KAVELRawData::findCounter(const std::string& name)
{
    auto it = std::find_if(counters.begin(), counters.end(), [&](const counter_data& c) { return c.name == name; });
    return it == counters.end() ? nullptr : &*it;
}

const KAVELRawData::counter_data* KAVELRawData::findCounter(const std::string& name) const
{
    return const_cast<KAVELRawData*>(this)->findCounter(name);
}

bool KAVELRawData::isOpen(const std::ios& stream)
{
    // File streams must have their file open; other streams (memory) always are.
    if (auto* file = dynamic_cast<const std::ifstream*>(&stream))
        return file->is_open();
    if (auto* file = dynamic_cast<const std::ofstream*>(&stream))
        return file->is_open();
    if (auto* file = dynamic_cast<const std::fstream*>(&stream))
        return file->is_open();
    // A stream without a buffer counts as closed.
    return stream.rdbuf() != nullptr;
}

// "%F %T" gives the date and time separated by one blank, which makes two words. The result is
// empty when localtime_r fails or when strftime cannot fit the text into the buffer.
std::string Write_Time(long t)
{
    const std::time_t time = t;
    std::tm local{};
    char text[80];
    if (localtime_r(&time, &local) == nullptr || std::strftime(text, sizeof text, "%F %T", &local) == 0)
        return {};
    return text;
}

// Needs both words. If one is missing, or the six numbers cannot be read, the result is -1 before
// mktime is reached.
long Read_Time(std::istream& text)
{
    std::string date, time;
    if (!(text >> date >> time))
        return -1;
    // Turning the separators into blanks lets six plain integer reads pick out year, month, day,
    // hour, minute and second.
    std::replace(date.begin(), date.end(), '-', ' ');
    std::replace(time.begin(), time.end(), ':', ' ');
    std::istringstream fields(date + ' ' + time);
    long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!(fields >> year >> month >> day >> hour >> minute >> second))
        return -1;
    // These values are range-checked here before being narrowed to the int fields of std::tm;
    // tm_year counts from 1900 and tm_mon counts from 0.
    const long values[] = {year - 1900, month - 1, day, hour, minute, second};
    for (long v : values)
        if (v < INT_MIN || v > INT_MAX)
            return -1;
    std::tm local{};
    local.tm_year = static_cast<int>(values[0]);
    local.tm_mon = static_cast<int>(values[1]);
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    // -1 lets mktime decide whether daylight saving applies. mktime also normalises fields that
    // are out of range, so month 13 rolls over into the following year.
    local.tm_isdst = -1;
    return std::mktime(&local);
}
