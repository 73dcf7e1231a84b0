/*
 * Reads a detector run into per-tube histograms of counts by position. An HDF5 event file is read
 * dataset by dataset in slices, and a matrix text file line by line. Both loaders first reset the
 * object, so nothing of an earlier load remains. summary renders the result as text.
 * exportRawFiles loads each matrix file in turn and writes it as an NXentry inside the file that
 * Hdf5NewFile::write creates; any failure makes its callback return false with the cause set.
 */
#include "rawdata/DetectorData.h"

#include "rawdata/Hdf5Handle.h"
#include "rawdata/Hdf5NewFile.h"
#include "rawdata/NexusExport.h"
#include "rawdata/QuietHdf5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

namespace {

const char* const MATRIX_HEADER = "#down: position, left: amplitudes";
const std::string EVENTS = "/entry/instrument/detector/events/";

// Returns empty when the dataset is missing, not a string, or a variable-length string. A
// fixed-size string is read whole and cut at its first NUL by the conversion through c_str.
std::string textField(hid_t file, const std::string& path)
{
    if (H5Lexists(file, path.c_str(), H5P_DEFAULT) <= 0)
        return {};
    Hdf5Handle set(H5Dopen2(file, path.c_str(), H5P_DEFAULT), H5Dclose);
    Hdf5Handle type(set.ok() ? H5Dget_type(set) : -1, H5Tclose);
    if (!type.ok() || H5Tget_class(type) != H5T_STRING || H5Tis_variable_str(type) > 0)
        return {};
    std::string value(H5Tget_size(type), '\0');
    if (H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.data()) < 0)
        return {};
    return value.c_str();
}

// A one-dimensional dataset read slice by slice, so that a large one needs little memory.
template <typename T>
bool slices(hid_t file, const std::string& path, hid_t memoryType, std::uint64_t& size,
            const std::function<void(const T*, std::size_t)>& use)
{
    Hdf5Handle set(H5Dopen2(file, path.c_str(), H5P_DEFAULT), H5Dclose);
    Hdf5Handle space(set.ok() ? H5Dget_space(set) : -1, H5Sclose);
    if (!space.ok() || H5Sget_simple_extent_ndims(space) != 1)
        return false;
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    // size holds the full length even when a later slice fails to read.
    size = n;
    // A dataset of 2,500,000 elements is read as two slices of 1,048,576 and one of 402,848, each
    // handed to use before the next read.
    const hsize_t step = 1 << 20;
    std::vector<T> values;
    for (hsize_t from = 0; from < n; from += step) {
        const hsize_t count = std::min(step, n - from);
        values.resize(count);
        Hdf5Handle memory(H5Screate_simple(1, &count, nullptr), H5Sclose);
        if (H5Sselect_hyperslab(space, H5S_SELECT_SET, &from, nullptr, &count, nullptr) < 0 ||
            H5Dread(set, memoryType, memory, space, H5P_DEFAULT, values.data()) < 0)
            return false;
        use(values.data(), count);
    }
    return true;
}

std::string isoNs(std::uint64_t ns)
{
    char fraction[16];
    // For ns = 5,123,456,789 this gives whole second 5 and fraction ".123". A time string of six
    // characters or fewer gets no fraction.
    std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(ns / 1'000'000 % 1000));
    std::string iso = NexusExport::isoTime(static_cast<long>(ns / 1'000'000'000));
    // The milliseconds go before the offset, "+hh:mm".
    if (iso.size() > 6)
        iso.insert(iso.size() - 6, fraction);
    return iso;
}

} // namespace

DetectorData::Kind DetectorData::kindOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string first;
    // Only the first line decides. An event file must start with the HDF5 signature, and a matrix
    // file's first line must equal the header exactly, so one ending in a carriage return gives
    // None.
    if (!in || !std::getline(in, first))
        return Kind::None;
    if (first.compare(0, 4, "\x89HDF") == 0)
        return Kind::EventFile;
    return first == MATRIX_HEADER ? Kind::RawFile : Kind::None;
}

bool DetectorData::loadEventFile(const std::string& file, std::string& cause)
{
    *this = {};
    path = file;
    kind = Kind::EventFile;
    QuietHdf5 quiet;
    Hdf5Handle f(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!f.ok()) {
        cause = "HDF5 cannot open it";
        return false;
    }
    std::uint64_t heights = 0, zeros = 0;
    // events becomes the length of event_id with negative ids included, though those are left out
    // of the histograms.
    bool ok = slices<std::int32_t>(f, EVENTS + "event_id", H5T_NATIVE_INT32, events,
                                   [&](const std::int32_t* id, std::size_t n) {
                                       for (std::size_t i = 0; i < n; ++i) {
                                           if (id[i] < 0)
                                               continue;
                                           // An id packs module, tube and position: 70,000 gives
                                           // module 1, tube 68 % 64 = 4 and position 70,000 - 68 *
                                           // 1024 = 368.
                                           const Key key{id[i] / (64 * 1024), id[i] / 1024 % 64};
                                           auto found = positions.find(key);
                                           if (found == positions.end())
                                               found = positions.emplace(key, std::array<std::uint64_t, 1024>{}).first;
                                           ++found->second[static_cast<std::size_t>(id[i] % 1024)];
                                       }
                                   });
    // pulse_height is read only for its length, which must match event_id's.
    ok = ok && slices<std::int32_t>(f, EVENTS + "pulse_height", H5T_NATIVE_INT32, heights,
                                    [](const std::int32_t*, std::size_t) {});
    // Starting at the largest value lets the first time become the minimum. With no buffers it is
    // set back to 0 below.
    firstNs = std::numeric_limits<std::uint64_t>::max();
    ok = ok && slices<std::uint64_t>(f, EVENTS + "event_time_zero", H5T_NATIVE_UINT64, zeros,
                                     [&](const std::uint64_t* t, std::size_t n) {
                                         for (std::size_t i = 0; i < n; ++i) {
                                             firstNs = std::min(firstNs, t[i]);
                                             lastNs = std::max(lastNs, t[i]);
                                         }
                                     });
    // Each && skips the later datasets once one fails. The same cause covers a missing dataset and
    // unequal lengths.
    if (!ok || heights != events) {
        cause = "not an event file: no readable " + EVENTS + "event_id, pulse_height and event_time_zero";
        return false;
    }
    buffers = zeros;
    if (zeros == 0)
        firstNs = 0;
    startTime = textField(f, "/entry/start_time");
    endTime = textField(f, "/entry/end_time");
    variant = textField(f, "/entry/instrument/detector/variant");
    return true;
}

bool DetectorData::loadRawFile(const std::string& file, std::string& cause)
{
    *this = {};
    path = file;
    kind = Kind::RawFile;
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line) || line != MATRIX_HEADER) {
        cause = "not a detector raw file: its first line is not \"" + std::string(MATRIX_HEADER) + "\"";
        return false;
    }
    // A raw file fills the single entry keyed -1, -1.
    auto& counts = positions[{-1, -1}];
    matrix.assign(1024 * 1024, 0);
    int position = 0;
    for (; std::getline(in, line); ++position) {
        if (position >= 1024) {
            cause = "line " + std::to_string(position + 2) + ": more than 1024 positions";
            return false;
        }
        std::istringstream values(line);
        std::uint64_t value = 0;
        int amplitudes = 0;
        // The extraction comes before the bound check, so a 1025th value is read and ends the loop
        // with eof unset, which fails the check below. Exactly 1024 values end with a failed read
        // at the line's end, which sets eof. A token that is not a number stops the loop without
        // eof and also fails.
        for (; values >> value && amplitudes < 1024; ++amplitudes) {
            counts[static_cast<std::size_t>(position)] += value;
            matrix[static_cast<std::size_t>(position) * 1024 + static_cast<std::size_t>(amplitudes)] =
                static_cast<std::uint32_t>(value);
        }
        if (amplitudes != 1024 || !values.eof()) {
            cause = "line " + std::to_string(position + 2) + ": not 1024 counts";
            return false;
        }
        events += counts[static_cast<std::size_t>(position)];
    }
    if (position != 1024) {
        cause = "holds " + std::to_string(position) + " positions, not 1024";
        return false;
    }
    return true;
}

std::string DetectorData::summary() const
{
    std::ostringstream out;
    // Finds the first and last positions with a nonzero count; the string is empty when every
    // count is zero.
    const auto range = [](const std::array<std::uint64_t, 1024>& counts) {
        int low = 0, high = 1023;
        while (low < 1024 && counts[static_cast<std::size_t>(low)] == 0)
            ++low;
        while (high >= 0 && counts[static_cast<std::size_t>(high)] == 0)
            --high;
        return low > high ? std::string() : ", positions " + std::to_string(low) + " to " + std::to_string(high);
    };
    if (kind == Kind::RawFile) {
        out << path << ": detector raw file, " << events << " neutron events"
            << range(positions.begin()->second) << "\n";
        return out.str();
    }
    out << path << ": detector event file" << (variant.empty() ? "" : ", variant " + variant) << "\n";
    if (!startTime.empty())
        out << "run: " << startTime << " to " << (endTime.empty() ? "(not ended: cut short)" : endTime) << "\n";
    out << events << " neutron events in " << buffers << " buffers";
    if (buffers > 0) {
        char span[32];
        // The span of the buffer times in seconds, with three decimals.
        std::snprintf(span, sizeof span, "%.3f", static_cast<double>(lastNs - firstNs) / 1e9);
        out << ", " << isoNs(firstNs) << " to " << isoNs(lastNs) << " (" << span << " s)";
    }
    out << "\n";
    for (const auto& [key, counts] : positions) {
        std::uint64_t total = 0;
        for (auto c : counts)
            total += c;
        // Eight tubes go to an MPSD, so tube 13 is MPSD 1, channel 5. The map lists keys by
        // module, then tube.
        out << "module " << key.first << " tube " << key.second << " (MPSD " << key.second / 8 << ", channel "
            << key.second % 8 << "): " << total << " events" << range(counts) << "\n";
    }
    return out.str();
}

bool DetectorData::exportRawFiles(const std::vector<std::string>& files, const std::string& out, std::string& cause)
{
    return Hdf5NewFile::write(out, cause, [&](hid_t file) {
        bool ok = true;
        // The values 0 to 1023, written as both the position axis and the amplitude axis.
        std::vector<std::int32_t> channels(1024);
        for (std::size_t i = 0; i < channels.size(); ++i)
            channels[i] = static_cast<std::int32_t>(i);
        // Creates and fills a dataset. Only the U32 dataset, the counts, gets the units "counts".
        const auto array = [](hid_t parent, const char* name, hid_t fileType, hid_t memoryType,
                              std::vector<hsize_t> dims, const void* values) {
            Hdf5Handle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose);
            Hdf5Handle set(H5Dcreate2(parent, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                           H5Dclose);
            return set.ok() && H5Dwrite(set, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0 &&
                   (fileType != H5T_STD_U32LE || Hdf5Handle::stringAttribute(set, "units", "counts"));
        };
        // A group whose NX_class cannot be set comes back as an invalid handle, which fails the
        // chain below.
        const auto group = [](hid_t parent, const std::string& name, const char* nxClass) {
            Hdf5Handle made(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
            if (made.ok() && !Hdf5Handle::stringAttribute(made, "NX_class", nxClass))
                return Hdf5Handle(-1, H5Gclose);
            return made;
        };
        std::string first;
        for (const std::string& name : files) {
            DetectorData data;
            if (!data.loadRawFile(name, cause)) {
                cause = name + ": " + cause;
                ok = false;
                break;
            }
            // Names the entry after the file without its directory and its ".dat":
            // "/data/run7.dat" becomes "run7", while a name that is just ".dat" stays whole.
            std::string entryName = std::filesystem::path(name).filename().string();
            if (entryName.size() > 4 && entryName.compare(entryName.size() - 4, 4, ".dat") == 0)
                entryName.resize(entryName.size() - 4);
            if (first.empty())
                first = entryName;
            // Files with the same name in different directories collide here.
            if (H5Lexists(file, entryName.c_str(), H5P_DEFAULT) > 0) {
                cause = name + ": its entry name \"" + entryName + "\" is not unique";
                ok = false;
                break;
            }
            Hdf5Handle entry = group(file, entryName, "NXentry");
            // Each step takes an invalid handle from the step before, so a failure anywhere fails
            // the condition below.
            Hdf5Handle plot = entry.ok() ? group(entry, "data", "NXdata") : Hdf5Handle(-1, H5Gclose);
            const char* axes[] = {"position", "amplitude"};
            // axes is written as a two-element array of variable-length strings.
            Hdf5Handle axesType(H5Tcopy(H5T_C_S1), H5Tclose);
            H5Tset_size(axesType, H5T_VARIABLE);
            const hsize_t two = 2;
            Hdf5Handle axesSpace(H5Screate_simple(1, &two, nullptr), H5Sclose);
            Hdf5Handle attr(plot.ok() ? H5Acreate2(plot, "axes", axesType, axesSpace, H5P_DEFAULT, H5P_DEFAULT) : -1,
                            H5Aclose);
            if (!attr.ok() || H5Awrite(attr, axesType, axes) < 0 ||
                !Hdf5Handle::stringAttribute(plot, "signal", "counts") ||
                !Hdf5Handle::stringAttribute(entry, "default", "data") ||
                !array(plot, "counts", H5T_STD_U32LE, H5T_NATIVE_UINT32, {1024, 1024}, data.matrix.data()) ||
                !array(plot, "position", H5T_STD_I32LE, H5T_NATIVE_INT32, {1024}, channels.data()) ||
                !array(plot, "amplitude", H5T_STD_I32LE, H5T_NATIVE_INT32, {1024}, channels.data())) {
                cause = out + ": HDF5 cannot write the entry of " + name;
                ok = false;
                break;
            }
        }
        if (ok) {
            // The root attributes are written only after every entry, and a flush ends the
            // callback.
            Hdf5Handle root(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
            ok = Hdf5Handle::stringAttribute(root, "NX_class", "NXroot") &&
                 Hdf5Handle::stringAttribute(root, "creator", "kavel_rawdata") &&
                 Hdf5Handle::stringAttribute(root, "default", first) && H5Fflush(file, H5F_SCOPE_GLOBAL) >= 0;
            if (!ok)
                cause = out + ": HDF5 cannot write the file";
        }
        return ok;
    });
}
