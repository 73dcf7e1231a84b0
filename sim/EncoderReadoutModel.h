#pragma once

#include "sim/CamacModule.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

// The encoder read-out module: one display that shows one motor's encoder at a time.
// A(sub) F26 connects the display to the motor on that subaddress (no Q where no motor is
// wired), A0 F24 disconnects it, A(sub) F0 reads that motor's encoder, with Q only while it
// is the connected one.
class EncoderReadoutModel : public CamacModule {
public:
    // The encoder wired to a subaddress; nothing when the subaddress is unused.
    using Encoders = std::function<std::optional<std::uint32_t>(unsigned sub)>;

    explicit EncoderReadoutModel(Encoders encoders);

    CamacAnswer command(unsigned a, unsigned f, std::uint32_t data) override;
    void initialise() override;

    // The subaddress on the display, nothing when disconnected.
    std::optional<unsigned> connected() const;

private:
    static constexpr int NONE = -1;

    Encoders encoders;
    std::atomic<int> display{NONE};
};

} // namespace sim
