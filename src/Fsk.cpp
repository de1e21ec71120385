// FSK caller-ID detector: placeholder until the demodulator lands.
#include "Fsk.h"

#include "Channels.h"

namespace pavrino {
namespace {

std::uint8_t callerIdTexts[kSlotCount][256];

}  // namespace

void FskReset() {}

std::uint8_t* FskFeed(std::int32_t slot, const std::uint8_t*) { return callerIdTexts[slot]; }

}  // namespace pavrino
