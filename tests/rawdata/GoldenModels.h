/*
 * Builds the KAVELRawData models from which the golden files are made. scanSetup declares the
 * comments, the monitor's head and the four motors; addScanPoint is then called once per
 * SCAN_POINTS entry to append its times, monitor row and motor positions. bulkModel builds a
 * single snapshot with monitor, two spectra and motors both standing and scanning, with and
 * without angles.
 */
#pragma once

#include "rawdata/KAVELRawData.h"

#include <string>
#include <vector>

// The measurements behind the golden files, built the way their producers build them.
namespace golden {

// counts is the monitor's count, rotate the MRotate position, and start the start time in seconds;
// the end time is start + SCAN_TIME.
struct ScanPoint {
    long counts;
    int rotate;
    long start;
};
inline constexpr ScanPoint SCAN_POINTS[] = {
    {5123, 38200, 1781006400}, {7311, 38245, 1781006415}, {5020, 38290, 1781006430}};
inline constexpr long SCAN_TIME = 10;
// Order matters: addScanPoint's positions array is indexed in this same order.
inline const char* const SCAN_MOTORS[] = {"MTilt", "MShift", "MRotate", "DArmRotate"};

// The scan tool's set-up: comments, the monitor's head, the four motors where they stand.
inline KAVELRawData scanSetup()
{
    KAVELRawData model;
    model.comments = {"Monochromator setup",   "40 min", "10 x 40 mm",   "Al can",
                      "closed cycle cryostat", "5 mm",   "2theta 90 deg"};
    // Two channels and no additional values, so each Monitor row needs exactly two counts and no
    // extras.
    model.addCounterHead("Monitor", 2, 0, {"Counts", "Time-sec"});
    for (const char* motor : SCAN_MOTORS)
        model.addMotor(motor, 1, false, nullptr);
    return model;
}

inline void addScanPoint(KAVELRawData& model, const ScanPoint& point)
{
    model.start_times.push_back(point.start);
    model.end_times.push_back(point.start + SCAN_TIME);
    model.addCounts("Monitor", {point.counts, SCAN_TIME}, nullptr);
    const int positions[] = {2500, 3000, point.rotate, 3000};
    for (int m = 0; m < 4; ++m)
        model.addMotor(SCAN_MOTORS[m], positions[m], false, nullptr);
}

// numbered("c", 3, {"T"}) gives c0, c1, c2, T.
inline std::vector<std::string> numbered(const char* prefix, int count, std::vector<std::string> tail)
{
    std::vector<std::string> captions;
    for (int i = 0; i < count; ++i)
        captions.push_back(prefix + std::to_string(i));
    captions.insert(captions.end(), tail.begin(), tail.end());
    return captions;
}

// These produce fixed, varied counts: channel 30 gives 1110 % 1001 = 109, and diffCount(20) gives
// 400 % 97 = 12.
inline long psdCount(int channel)
{
    return channel * 37L % 1001;
}
inline long diffCount(int channel)
{
    return long(channel) * channel % 97;
}

// A detector snapshot: monitor, a 1024-channel and a 512-channel spectrum, motors that
// stand (with and without angle) and motors that scanned.
inline KAVELRawData bulkModel()
{
    KAVELRawData model;
    model.comments = {"Si powder", "60 min", "20 x 40 mm", "V can 8 mm", "none", "10 mm", "2theta 45 deg"};
    const double tableBefore = 44, table = 45.5, armBefore = 29.5, arm = 30.1234567;
    // A second standing add replaces the first, so STable ends as {1200} with angle 45.5.
    model.addMotor("STable", 1100, true, &tableBefore);
    model.addMotor("STable", 1200, true, &table);
    model.addMotor("SSlit", -5, true, nullptr);
    model.addMotor("MRotate", 38245, false, nullptr);
    // DArmRotate scans with angles, so it keeps both positions 2990 and 3000 and both angles.
    model.addMotor("DArmRotate", 2990, false, &armBefore);
    model.addMotor("DArmRotate", 3000, false, &arm);

    model.addCounterHead("Mon", 2, 1, {"Counts", "Time-sec", "Rate"});
    const std::vector<double> rateBefore{1.0}, rate{5123 / 600.0};
    model.addCounts("Mon", {17, 1}, &rateBefore);
    model.addCounts("Mon", {5123, 600}, &rate);

    // 1024 channels plus 2 additional values need 1026 captions, and each row must give exactly
    // two extras, here psdExtra.
    model.addCounterHead("PSD", 1024, 2, numbered("c", 1024, {"Time-sec", "Total"}));
    std::vector<long> psd;
    for (int i = 0; i < 1024; ++i)
        psd.push_back(psdCount(i));
    const std::vector<double> psdExtra{600, 1e6};
    model.addCounts("PSD", psd, &psdExtra);

    model.addCounterHead("Diff", 512, 1, numbered("d", 512, {"Time-sec"}));
    std::vector<long> diff;
    for (int i = 0; i < 512; ++i)
        diff.push_back(diffCount(i));
    const std::vector<double> diffExtra{0.000123456789};
    model.addCounts("Diff", diff, &diffExtra);

    // One row spanning 600 s, which matches the 600 in Mon's time count and PSD's first extra.
    model.start_times.push_back(1765800000);
    model.end_times.push_back(1765800600);
    return model;
}

} // namespace golden
