// MCPD data buffers of arbitrary bytes through the decoder into stores that check
// every index they are handed, and into the rotation store's spectra. The input is cut
// into datagrams by a two-byte length before each.
#include "mesy/DataBufferDecoder.h"
#include "mesy/RotationHistograms.h"
#include "mesy/ViveRERFixedDiscriminators.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using Mesy::ViveRER;

// Three entries are marked active; check accepts tube indices 0 to 2, and three discriminator
// ranges are given.
ViveRER::ActiveTable activeTubes()
{
    ViveRER::ActiveTable table(2);
    table[0][3][5] = table[0][0][0] = table[1][7][7] = true;
    return table;
}

const ViveRER::SourceTable SOURCES{
    {Mesy::PARAMETER_MONITOR_0, Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_MONITOR_2, Mesy::PARAMETER_UNUSED},
    {Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_UNUSED, Mesy::PARAMETER_MASTER_CLOCK}};

ViveRER::CellTable cells()
{
    ViveRER::CellTable table(2);
    table[0].SetEachRearDigitEdge(Mesy::INPUT_REAR_DIGITAL_0, true);
    table[1].SetEachEdge(Mesy::INPUT_MONITOR_2);
    return table;
}

// Aborts on any index outside what the set-up defines.
class CheckingStore : public Mesy::ViveRERFixedDiscriminators {
public:
    // The third range, {0, 0}, lets tube 2 store only amplitude 0; every other amplitude must take
    // the out-of-discriminator path.
    CheckingStore() : ViveRERFixedDiscriminators(activeTubes(), SOURCES, cells(), {{0, 1023}, {5, 900}, {0, 0}}, "") {}
    void check_parameter_and_store(int index, unsigned long value, unsigned long) override
    {
        // Parameter indices must lie in 0 to 2 and values below 2^48.
        if (index < 0 || index > 2 || value >> 48)
            std::abort();
        ++calls;
    }
    void check_event_and_store(int index, Mesy::TRIGGER_SRC source, unsigned int data, unsigned long) override
    {
        // Trigger data must fit in 21 bits and the source must be at most 7.
        if (index < 0 || index > 1 || source > 7 || data >> 21)
            std::abort();
        ++calls;
    }
    void store_neutron(int tube, int amplitude, int position, unsigned long) override
    {
        check(tube, amplitude, position);
        // An amplitude outside the tube's range must not come here; tube 1 with amplitude 4
        // belongs to store_neutron_out_of_discriminator.
        if (amplitude < discriminators[tube][0] || amplitude > discriminators[tube][1])
            std::abort();
    }
    void store_neutron_out_of_discriminator(int tube, int amplitude, int position, unsigned long) override
    {
        check(tube, amplitude, position);
    }
    void write_rawfile(int, std::ofstream&) override {}
    void reset() override {}
    bool GetRecordedData(unsigned int*, int) override { return false; }
    std::vector<std::uint32_t> GetDatasetDimensions() override { return {}; }

    // Incremented by check, so it counts neutrons from both store paths.
    std::uint64_t neutrons = 0;
    std::uint64_t calls = 0;

private:
    void check(int tube, int amplitude, int position)
    {
        if (tube < 0 || tube > 2 || amplitude < 0 || amplitude > 1023 || position < 0 || position > 1023)
            std::abort();
        ++neutrons;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CheckingStore store;
    Mesy::RotationHistograms rotation(activeTubes(), SOURCES, cells(), {{0, 1023}, {0, 1023}, {0, 1023}}, 3, {0, 4}, "",
                                   8);
    std::ostringstream report;
    // Both decoders write to one report stream; only checked's verdicts and counts are tested.
    Mesy::DataBufferDecoder checked(store, report);
    Mesy::DataBufferDecoder binned(rotation, report);
    std::uint64_t decodable = 0;
    std::vector<unsigned char> datagram;
    while (size >= 2) {
        // Bit 15 of the length keeps the module id as it is; else it names a module.
        const bool anyModule = data[1] & 0x80;
        // Bytes 0x2A 0x80 give length 42 with anyModule set.
        std::size_t length = (data[0] | data[1] << 8) & 0x7FFF;
        data += 2;
        size -= 2;
        // The last datagram is cut to the bytes left. A single leftover byte never starts one,
        // because the loop needs two.
        if (length > size)
            length = size;
        datagram.assign(data, data + length);
        // Byte 11 is masked to 0 or 1, within the two rows of the source, cell and active tables.
        if (!anyModule && length > 11)
            datagram[11] &= 1;
        const int bytes = static_cast<int>(length);
        const auto verdict = checked.feed(datagram.data(), bytes);
        binned.feed(datagram.data(), bytes);
        // The decoder must answer Short exactly when fewer than 42 bytes arrive.
        if ((verdict == Mesy::DataBufferDecoder::Verdict::Short) != (bytes < 42))
            std::abort();
        if (verdict == Mesy::DataBufferDecoder::Verdict::Decoded)
            decodable += static_cast<std::uint64_t>(Mesy::DataBuffer::eventCount(bytes));
        data += length;
        size -= length;
    }
    // Every event of the decoded buffers must be counted by the decoder as a neutron or a trigger,
    // and the store cannot receive more neutrons than were decoded.
    if (checked.neutronEvents() + checked.triggerEvents() != decodable || store.neutrons > checked.neutronEvents())
        std::abort();
    // The buffer holds 3 × 3 × 1024 values for the rotation store to fill.
    std::vector<unsigned> spectra(3 * 3 * 1024);
    rotation.GetRecordedData(spectra.data(), -1);
    return 0;
}
