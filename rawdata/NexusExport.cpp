/*
 * Exports parsed KAVEL raw data files into one NeXus HDF5 file, with one NXentry per RawDataFile.
 * NexusExport::write checks that every entry name is usable and unique, then gives
 * Hdf5NewFile::write a callback that runs one EntryWriter per file and finally sets the root
 * attributes. EntryWriter writes the title, times and run numbers, a sample group, an instrument
 * group with positioners and detectors, the monitor and a default NXdata plot. It stores the group
 * names chosen for motors and counters in maps, so the plots can hard-link to fields already
 * written. Its helpers keep only the first failure in failure and let writing go on, so write
 * reports whether anything failed.
 */
#include "rawdata/NexusExport.h"

#include "rawdata/Hdf5Handle.h"
#include "rawdata/Hdf5NewFile.h"
#include "rawdata/ScanSeries.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <type_traits>

namespace {

using Handle = Hdf5Handle;

Handle stringType(const std::string& value)
{
    return Hdf5Handle::stringType(value);
}

bool stringAttribute(hid_t object, const char* name, const std::string& value)
{
    return Hdf5Handle::stringAttribute(object, name, value);
}

// Entry i names the sample field written for model.comments[i].
const char* const SETUP_FIELDS[KAVELRawData::COMMENTS] = {
    "name", "ms_collimator", "ms_slits", "sample_holder", "sample_environment", "sd_slits", "detector_position"};

// Writes one entry; the first failure names what could not be written.
class EntryWriter {
public:
    // Keeps references to raw and raw.model, so raw must outlive the writer.
    EntryWriter(hid_t file, const RawDataFile& raw) : file(file), raw(raw), model(raw.model)
    {
        // The first counter named as the monitor is the monitor.
        for (const auto& counter : model.counters)
            if (monitor.empty() && RawDataFile::isMonitor(counter.name))
                monitor = counter.name;
    }

    bool write(const std::string& name)
    {
        Handle entry = group(file, name, "NXentry");
        if (!entry.ok())
            return false;
        std::string title = std::filesystem::path(raw.path).filename().string();
        // Example: the second of three runs in a file gets ", run 2 of 3, lines a to b" after the
        // file name.
        if (raw.runsInFile > 1)
            title += ", run " + std::to_string(raw.runInFile) + " of " + std::to_string(raw.runsInFile) + ", lines " +
                     std::to_string(raw.firstLine) + " to " + std::to_string(raw.lastLine);
        text(entry, "title", title);
        // The reader gives -1 for a time it could not read: such a time is left out.
        if (!model.start_times.empty() && model.start_times.front() != -1)
            text(entry, "start_time", NexusExport::isoTime(model.start_times.front()));
        if (!model.end_times.empty() && model.end_times.back() != -1)
            text(entry, "end_time", NexusExport::isoTime(model.end_times.back()));
        int run = 0, item = 0, snapshot = 0;
        // The numbers are written only when numbers() finds them; item and snapshot are written
        // only for BULK files.
        if (raw.numbers(run, item, snapshot)) {
            scalar(entry, "run", run);
            if (raw.bulk) {
                scalar(entry, "item", item);
                scalar(entry, "snapshot", snapshot);
            }
        }
        {
            Handle sample = group(entry, "sample", "NXsample");
            for (int i = 0; i < KAVELRawData::COMMENTS && sample.ok(); ++i)
                text(sample, SETUP_FIELDS[i], model.comments[static_cast<std::size_t>(i)]);
        }
        {
            Handle instrument = group(entry, "instrument", "NXinstrument");
            // taken is shared by motors and counters, so their group names stay unique inside
            // instrument; the maps record each chosen name so counterPath and scanPlot can find it
            // later.
            std::set<std::string> taken;
            for (const auto& motor : model.motors)
                if (instrument.ok())
                    positioner(instrument, motor, motorGroups[motor.name] = fieldName(motor.name, taken));
            for (const auto& counter : model.counters)
                if (instrument.ok() && counter.name != monitor)
                    counterGroup(instrument, counter, "NXdetector",
                                 counterGroups[counter.name] = fieldName(counter.name, taken));
        }
        // The monitor is written beside instrument under the fixed name "monitor" instead of as a
        // detector.
        for (const auto& counter : model.counters)
            if (counter.name == monitor)
                counterGroup(entry, counter, "NXmonitor", "monitor");
        // An empty plot name means nothing was plotted, and then no default attribute is set.
        const std::string plot = raw.bulk ? spectra(entry) : scanPlot(entry);
        if (!plot.empty())
            attribute(entry, "default", plot);
        return failure.empty();
    }

    std::string failure;

private:
    // Callers check the returned handle; on failure it is not ok and the failure has been
    // recorded.
    Handle group(hid_t parent, const std::string& name, const char* nxClass)
    {
        Handle made(H5Gcreate2(parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!made.ok())
            fail("group " + name);
        else
            attribute(made, "NX_class", nxClass);
        return made;
    }

    void attribute(hid_t object, const char* name, const std::string& value)
    {
        if (!stringAttribute(object, name, value))
            fail(std::string("attribute ") + name);
    }

    // Stored as a 32-bit little-endian integer, as used for the *_indices attributes.
    void attribute(hid_t object, const char* name, int value)
    {
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        Handle attr(H5Acreate2(object, name, H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        if (!attr.ok() || H5Awrite(attr, H5T_NATIVE_INT, &value) < 0)
            fail(std::string("attribute ") + name);
    }

    // A scalar dataset whose string type is sized from value by stringType.
    void text(hid_t parent, const char* name, const std::string& value)
    {
        Handle type = stringType(value);
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        Handle set(H5Dcreate2(parent, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
        if (!set.ok() || H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, value.c_str()) < 0)
            fail(std::string("field ") + name);
    }

    // double maps to 64-bit IEEE, other 8-byte types such as a 64-bit long to 64-bit integers, and
    // everything else to 32-bit integers; memoryType picks the matching native type so HDF5
    // converts on write.
    template <typename T> static hid_t fileType()
    {
        if constexpr (std::is_same_v<T, double>)
            return H5T_IEEE_F64LE;
        else if constexpr (sizeof(T) == 8)
            return H5T_STD_I64LE;
        else
            return H5T_STD_I32LE;
    }
    template <typename T> static hid_t memoryType()
    {
        if constexpr (std::is_same_v<T, double>)
            return H5T_NATIVE_DOUBLE;
        else if constexpr (sizeof(T) == 8)
            return H5T_NATIVE_INT64;
        else
            return H5T_NATIVE_INT32;
    }

    template <typename T> bool scalar(hid_t parent, const std::string& name, T value)
    {
        Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        Handle set(H5Dcreate2(parent, name.c_str(), fileType<T>(), space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                   H5Dclose);
        if (!set.ok() || H5Dwrite(set, memoryType<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0)
            return fail("field " + name);
        return true;
    }

    // An empty vector still creates a zero-length dataset; only the write is skipped.
    template <typename T> bool array(hid_t parent, const std::string& name, const std::vector<T>& values)
    {
        const hsize_t size = values.size();
        Handle space(H5Screate_simple(1, &size, nullptr), H5Sclose);
        Handle set(H5Dcreate2(parent, name.c_str(), fileType<T>(), space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                   H5Dclose);
        if (!set.ok() || (size > 0 && H5Dwrite(set, memoryType<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0))
            return fail("field " + name);
        return true;
    }

    // A hard link gives an existing dataset a second name without copying its data.
    bool link(hid_t from, const std::string& target, hid_t parent, const std::string& name)
    {
        if (H5Lcreate_hard(from, target.c_str(), parent, name.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0)
            return fail("link " + name);
        return true;
    }

    // Only the first message is kept, so failure names the first thing that went wrong; always
    // returns false so callers can return it.
    bool fail(const std::string& what)
    {
        if (failure.empty())
            failure = what;
        return false;
    }

    // A standing motor gets scalars of its first position and angle, and a scanning motor gets
    // arrays of all its values.
    void positioner(hid_t instrument, const KAVELRawData::motor_data& motor, const std::string& name)
    {
        Handle group = this->group(instrument, name, "NXpositioner");
        if (!group.ok())
            return;
        text(group, "name", motor.name);
        if (motor.standing) {
            if (!motor.positions.empty())
                unitScalar(group, "value", motor.positions.front(), "pulses");
            if (!motor.no_angles && !motor.angles.empty())
                unitScalar(group, "angle", motor.angles.front(), "degrees");
        } else {
            unitArray(group, "value", motor.positions, "pulses");
            if (!motor.no_angles)
                unitArray(group, "angle", motor.angles, "degrees");
        }
    }

    // The units attribute is added only when units is not null, and only after the dataset was
    // written.
    template <typename T> bool unitScalar(hid_t parent, const std::string& name, T value, const char* units)
    {
        if (!scalar(parent, name, value))
            return false;
        if (units != nullptr)
            fieldAttribute(parent, name, "units", units);
        return true;
    }

    template <typename T>
    bool unitArray(hid_t parent, const std::string& name, const std::vector<T>& values, const char* units)
    {
        if (!array(parent, name, values))
            return false;
        if (units != nullptr)
            fieldAttribute(parent, name, "units", units);
        return true;
    }

    // A counter's value has its unit by its caption: times in seconds, rates per second,
    // channels and totals in counts; nullptr for another additional value.
    static const char* unitOf(const std::string& caption, bool channel)
    {
        std::string lower;
        for (char c : caption)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto has = [&](const char* word) { return lower.find(word) != std::string::npos; };
        if (has("time") || has("sec"))
            return "s";
        if (has("rate"))
            return "counts/s";
        if (channel || has("total") || has("count"))
            return "counts";
        return nullptr;
    }

    // Reopens the dataset by name to attach the attribute.
    void fieldAttribute(hid_t parent, const std::string& field, const char* name, const std::string& value)
    {
        Handle set(H5Dopen2(parent, field.c_str(), H5P_DEFAULT), H5Dclose);
        if (!set.ok())
            fail("field " + field);
        else
            attribute(set, name, value);
    }

    // A field name NeXus accepts, unique within its group.
    static std::string fieldName(const std::string& caption, std::set<std::string>& taken)
    {
        std::string name;
        for (char c : caption)
            name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
        if (name.empty())
            name = "value";
        const std::string stem = name;
        for (int i = 2; !taken.insert(name).second; ++i)
            name = stem + '_' + std::to_string(i);
        return name;
    }

    // A small counter's channels and additional values, each a field named by its caption
    // over the rows, and "data" for its first channel. A spectrum's channels make its "data".
    void counterGroup(hid_t parent, const KAVELRawData::counter_data& counter, const char* nxClass,
                      const std::string& name)
    {
        Handle group = this->group(parent, name, nxClass);
        if (!group.ok())
            return;
        // "data" and "name" are reserved so that no caption can take the names of the link and the
        // name field.
        std::set<std::string> taken{"data", "name"};
        text(group, "name", counter.name);
        const auto channels = static_cast<std::size_t>(std::max(counter.number_of_channels, 0));
        const auto additionals = static_cast<std::size_t>(std::max(counter.number_of_additionals, 0));
        const std::size_t rows = RawDataFile::rows(counter);
        const auto caption = [&](std::size_t i) {
            return i < counter.captions.size() ? counter.captions[i] : std::string();
        };
        // A spectrum's "data" holds only its first row of channel counts, which is empty when
        // there are no rows; each additional value is a scalar taken from the first row and
        // captioned from the end of captions.
        if (counter.number_of_channels > KAVELRawData::SMALL_COUNTER_CHANNELS) {
            unitArray(group, "data",
                      std::vector<long>(counter.channel_counts.begin(),
                                        counter.channel_counts.begin() + static_cast<long>(rows ? channels : 0)),
                      "counts");
            for (std::size_t a = 0; a < additionals && a < counter.additional_counts.size(); ++a) {
                const std::string own = caption(counter.captions.size() - additionals + a);
                const std::string field = fieldName(own, taken);
                if (unitScalar(group, field, counter.additional_counts[a], unitOf(own, false)))
                    fieldAttribute(group, field, "long_name", own);
            }
            return;
        }
        std::string first;
        // A small counter's counts are row-major, so channel c of a row is at row * channels + c;
        // each channel becomes one column over all rows.
        for (std::size_t c = 0; c < channels; ++c) {
            std::vector<long> values;
            for (std::size_t row = 0; row < rows; ++row)
                values.push_back(counter.channel_counts[row * channels + c]);
            const std::string field = fieldName(caption(c), taken);
            if (unitArray(group, field, values, unitOf(caption(c), true)))
                fieldAttribute(group, field, "long_name", caption(c));
            if (c == 0)
                first = field;
        }
        // The number of rows of additional values comes from their own size: 10 values with 2 per
        // row give 5 rows.
        const std::size_t additionalRows = additionals ? counter.additional_counts.size() / additionals : 0;
        for (std::size_t a = 0; a < additionals; ++a) {
            std::vector<double> values;
            for (std::size_t row = 0; row < additionalRows; ++row)
                values.push_back(counter.additional_counts[row * additionals + a]);
            const std::string field = fieldName(caption(channels + a), taken);
            if (unitArray(group, field, values, unitOf(caption(channels + a), false)))
                fieldAttribute(group, field, "long_name", caption(channels + a));
        }
        // "data" is a hard link to the first channel's field, the one scanPlot links to.
        if (!first.empty())
            link(group, first, group, "data");
    }

    std::string counterPath(const KAVELRawData::counter_data& counter) const
    {
        // at() finds every non-monitor counter, because write entered each of them into
        // counterGroups.
        return counter.name == monitor ? "monitor" : "instrument/" + counterGroups.at(counter.name);
    }

    // Counts against the motor that moved; with no motor or several, every moving one is an
    // alternative axis and the first is plotted.
    std::string scanPlot(hid_t entry)
    {
        // When ScanSeries picks no counter, no plot is made and the entry gets no default.
        const KAVELRawData::counter_data* signal = ScanSeries::signalCounter(model);
        if (signal == nullptr)
            return {};
        Handle data = group(entry, "data", "NXdata");
        if (!data.ok())
            return {};
        link(entry, counterPath(*signal) + "/data", data, "counts");
        attribute(data, "signal", "counts");
        const auto moving = ScanSeries::movingMotors(model);
        std::set<std::string> taken{"counts"};
        // "." means no axis; otherwise the first moving motor becomes the axis, and every moving
        // motor's positions are linked with _indices 0 as an alternative axis.
        std::string axis = ".";
        for (const auto& motor : moving) {
            const std::string field = fieldName(motor, taken);
            if (link(entry, "instrument/" + motorGroups.at(motor) + "/value", data, field))
                attribute(data, (field + "_indices").c_str(), 0);
            if (axis == ".")
                axis = field;
        }
        attribute(data, "axes", axis);
        return "data";
    }

    // One plot per spectrum, counts against channel.
    std::string spectra(hid_t entry)
    {
        std::string first;
        // Seeded with the names already used at entry level, so a plot group cannot take one of
        // them.
        std::set<std::string> plots{"instrument", "sample", "monitor", "title",   "start_time",
                                    "end_time",   "run",    "item",    "snapshot"};
        for (const auto& counter : model.counters) {
            if (counter.number_of_channels <= KAVELRawData::SMALL_COUNTER_CHANNELS)
                continue;
            const std::string name = fieldName(counter.name + "_data", plots);
            Handle data = group(entry, name, "NXdata");
            if (!data.ok())
                continue;
            link(entry, counterPath(counter) + "/data", data, "counts");
            // The channel axis is simply 0 to number_of_channels - 1.
            std::vector<int> channels(static_cast<std::size_t>(counter.number_of_channels));
            for (std::size_t i = 0; i < channels.size(); ++i)
                channels[i] = static_cast<int>(i);
            array(data, "channel", channels);
            attribute(data, "signal", "counts");
            attribute(data, "axes", "channel");
            attribute(data, "channel_indices", 0);
            if (first.empty())
                first = name;
        }
        // The first spectrum's plot becomes the default; the result is empty when no counter is
        // large.
        return first;
    }

    // The file handle belongs to the caller and is not closed here.
    hid_t file;
    std::map<std::string, std::string> motorGroups, counterGroups;
    std::string monitor;
    const RawDataFile& raw;
    const KAVELRawData& model;
};

std::string nowIso()
{
    return NexusExport::isoTime(static_cast<long>(std::time(nullptr)));
}

} // namespace

std::string NexusExport::isoTime(long t)
{
    const std::time_t time = t;
    std::tm local{};
    char text[64];
    // Empty text on failure. %z gives the offset as +hhmm.
    if (localtime_r(&time, &local) == nullptr || std::strftime(text, sizeof text, "%FT%T%z", &local) == 0)
        return {};
    std::string iso = text;
    // ISO 8601 writes the offset as +hh:mm.
    if (iso.size() >= 5)
        iso.insert(iso.size() - 2, ":");
    return iso;
}

std::string NexusExport::entryName(const RawDataFile& file)
{
    std::string name = std::filesystem::path(file.path).filename().string();
    // Example: "Fe_3.dat" gives "Fe_3", and as the second of several runs in its file "Fe_3_run2".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dat") == 0)
        name.resize(name.size() - 4);
    if (file.runsInFile > 1)
        name += "_run" + std::to_string(file.runInFile);
    return name;
}

bool NexusExport::write(const std::vector<const RawDataFile*>& files, const std::string& out, std::string& cause)
{
    std::set<std::string> names;
    for (const RawDataFile* raw : files) {
        const std::string name = entryName(*raw);
        // Names are checked before Hdf5NewFile::write is called, so a clash or an unusable name
        // stops the export before anything is written.
        if (name.empty() || name == "." || name == ".." || !names.insert(name).second) {
            cause = raw->path + ": its entry name \"" + name + "\" is not usable or not unique";
            return false;
        }
    }
    return Hdf5NewFile::write(out, cause, [&](hid_t file) {
        bool ok = true;
        for (const RawDataFile* raw : files) {
            EntryWriter writer(file, *raw);
            // The first entry that fails stops the loop, and cause names that entry's first
            // failure.
            if (!writer.write(entryName(*raw))) {
                cause = out + ": HDF5 cannot write the " + writer.failure + " of " + raw->path;
                ok = false;
                break;
            }
        }
        if (ok) {
            Handle root(H5Gopen2(file, "/", H5P_DEFAULT), H5Gclose);
            // default points at the first file's entry, and is an empty string when there are no
            // files.
            const std::pair<const char*, std::string> attributes[] = {
                {"NX_class", "NXroot"},
                {"file_name", std::filesystem::path(out).filename().string()},
                {"file_time", nowIso()},
                {"creator", "kavel_rawdata"},
                {"default", files.empty() ? std::string() : entryName(*files.front())}};
            for (const auto& [name, value] : attributes) {
                if (ok && !stringAttribute(root, name, value)) {
                    cause = out + ": HDF5 cannot write the attribute " + name;
                    ok = false;
                }
            }
            // The flush runs only after everything else succeeded, and its failure also makes the
            // export fail.
            ok = ok && H5Fflush(file, H5F_SCOPE_GLOBAL) >= 0;
        }
        return ok;
    });
}
