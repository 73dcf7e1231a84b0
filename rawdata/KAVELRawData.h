#pragma once

#include <array>
#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

// One measurement in the shape of the raw data files: set-up comments, motors, counters
// with their heads and data rows, the run bookkeeping the file names are made of, and the
// times of the rows. Producers fill it, the writers turn it into files (SINGLE: one data
// line per write appended to the run's file; BULK: one complete snapshot file per write,
// linked as the item's newest), the reader fills it back from a file.
class KAVELRawData {
public:
    struct motor_data {
        std::string name;
        bool standing = false;
        bool no_angles = true;
        std::vector<int> positions;
        std::vector<double> angles;
        bool operator==(const motor_data&) const = default;
    };
    struct counter_data {
        std::string name;
        int number_of_channels = 0;
        int number_of_additionals = 0;
        std::vector<std::string> captions;
        std::vector<long> channel_counts;
        std::vector<double> additional_counts;
        bool operator==(const counter_data&) const = default;
    };
    struct run_data {
        std::string sample;
        int run = 0;
        int item = 0;
        int snapshot = 0;
        bool operator==(const run_data&) const = default;
    };

    // A counter with more channels is large: it makes BULK files.
    static constexpr int SMALL_COUNTER_CHANNELS = 10;

    // Comment indices.
    enum { SAMPLE, MS_COLLIMATOR, MS_SLITS, S_HOLDER, S_ENVIRONMENT, SD_SLITS, D_POSITION, COMMENTS };

    std::vector<motor_data> motors;
    std::vector<counter_data> counters;
    std::vector<run_data> runs;
    std::array<std::string, COMMENTS> comments;
    std::vector<long> start_times;
    std::vector<long> end_times;

    // A null angle makes a motor without angles. A scanning addition to a motor that has
    // angles needs one; without it the call is ignored, so that every position keeps its angle.
    void addMotor(const std::string& name, int position, bool standing, const double* angle);
    bool getMotor(const std::string& name, std::vector<int>& positions, bool& standing, bool& no_angles,
                  std::vector<double>& angles) const;
    void addCounterHead(const std::string& name, int number_of_channels, int number_of_additionals,
                        const std::vector<std::string>& captions);
    bool getCounterHead(const std::string& name, int& number_of_channels, int& number_of_additionals,
                        std::vector<std::string>& captions) const;
    bool addCounts(const std::string& name, const std::vector<long>& counts, const std::vector<double>* additional);
    bool getCounts(const std::string& name, std::vector<long>& counts, std::vector<double>& additional) const;
    void clear_comments();
    void clear_motors(bool data_only, bool scanning_only);
    void clear_counters(bool data_only);

    // The file operations: false, and nothing written, when there is no run record or the
    // model lacks what the file needs (a counter, a complete last row, both times as dates,
    // captions, a position per motor and an angle per motor with angles). clearAfter empties the row data after a
    // successful write. BULK files are never appended to: a run, item or snapshot number whose
    // file exists is passed over for the next free one.
    bool WriteNewSample(const std::string& sample, bool clearAfter, int firstRun);
    bool WriteNewRun(bool clearAfter);
    bool WriteNewItem(bool clearAfter);
    bool WriteNewSnapshot(bool clearAfter);

    // Writers for an open stream; every line is flushed as it ends.
    bool write(std::ostream& file, bool bulk, bool withHead) const;
    bool writeHead(std::ostream& file, bool bulk) const;
    bool writeStandingMotors(std::ostream& file) const;
    bool writeBulkyScanningMotors(std::ostream& file) const;
    bool writeBulkyTimes(std::ostream& file) const;
    bool writeBulkyCounters(std::ostream& file) const;
    bool writeSingleCountersHead(std::ostream& file) const;
    bool writeSingleScanningMotors(bool head, std::ostream& file) const;
    bool writeSingleTimes(std::ostream& file, bool head) const;
    bool writeSingleCounters(std::ostream& file) const;

    // A line the strict reader left out: its number in the file, from 1, and why.
    struct skipped_line {
        long line = 0;
        std::string reason;
        bool operator==(const skipped_line&) const = default;
    };

    // The reader adds to the model what it finds; it checks little beyond what it can read.
    // A SINGLE file may hold several samples, each with its head: their rows are read as one
    // series when their columns agree; at a head with other columns read stops with false.
    // The spectrum table closes a BULK file: readBulkyCounters takes the rest of the stream.
    bool read(std::istream& file);
    bool readHead(std::istream& file, bool& bulk);
    std::string get_comment(std::istream& file);
    bool readStandingMotors(std::istream& file);
    bool readBulkyScanningMotors(std::istream& file);
    bool readBulkyTimes(std::istream& file);
    bool readBulkyCounters(std::istream& file);
    void readSingleCounters(std::stringstream& text);
    void readSingleScanningMotors(std::stringstream& text);
    void readSingleTimes(std::stringstream& text);

    // One run of a file: a stream that holds one head and the lines after it, up to the
    // next head; firstLine is the head's line in the file. Unlike read, a data row (or a
    // spectrum table row) enters the model whole or not at all, and every line left out is
    // listed with its reason: rows that cannot be read whole, lines that are no rows, a
    // table that ends early and a last line without its line end.
    bool readRun(std::istream& file, long firstLine, bool& bulk, std::vector<skipped_line>& skipped);

private:
    motor_data* findMotor(const std::string& name);
    const motor_data* findMotor(const std::string& name) const;
    counter_data* findCounter(const std::string& name);
    const counter_data* findCounter(const std::string& name) const;

    void setCounterHead(counter_data head);
    int widestCounter() const;
    bool motorsWritable(bool standing) const;
    bool countersWritable() const;
    bool timesWritable() const;
    bool writable() const;
    std::string dataFileName(bool bulk) const;
    void linkNewestSnapshot(const std::string& dataFile) const;
    bool isBulk() const;
    void skipTakenRuns();
    static std::string firstSnapshotName(const run_data& record);
    static bool pathTaken(const std::string& path);
    bool readMotorBlock(std::istream& file, bool standing, bool captionAlways);
    void readColumnHead(const std::string& line);
    bool sameColumns(const KAVELRawData& other) const;
    bool readBulkyCounters(std::istream& file, long firstLine, std::vector<skipped_line>* skipped);
    bool readRunText(const std::string& text, long firstLine, bool& bulk, std::vector<skipped_line>& skipped);
    bool readWholeRow(const std::string& line, std::string& reason);

    static bool isOpen(const std::ios& stream);

    // The set-up lines of the head in file order, each with the comment it shows.
    struct SetupLine {
        const char* label;
        int comment;
    };
    static const SetupLine SETUP_LINES[6];
};

// t (seconds since the epoch) as local time "YYYY-MM-DD HH:MM:SS"; empty when t has no
// local time.
std::string Write_Time(long t);
// Reads two words written by Write_Time and returns their seconds since the epoch; -1 when
// they hold no representable time.
long Read_Time(std::istream& text);
