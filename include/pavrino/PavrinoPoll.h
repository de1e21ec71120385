/*
 * The poll without a device, for programs linked with the static library
 * (PavrinoDeviceStatic): tools, benchmarks and fuzzers that walk DataPages
 * they built or read from files. The shared library and the DLL do not export
 * these functions; a host uses the five operations of PavrinoDevice.h.
 *
 * The same rules hold as for those operations: one call at a time, no
 * argument checked, nothing allocated.
 */
#ifndef PAVRINO_POLL_H
#define PAVRINO_POLL_H

#include <stdint.h>

#include "pavrino/PavrinoDevice.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Resets the four detectors on all 64 channels, in the order a device open
 * does: ring, tone, DTMF, caller ID.
 */
void PAVRINO_CALL PavrinoResetDetectors(void);

/*
 * Walks the first `records` (0..PAVRINO_PAGE_RECORDS) DataRecords of `page`
 * as PavrinoReadData walks the DataPage it read: feeds the four detectors of
 * device `device` (0..PAVRINO_MAX_DEVICES-1) with every record whose channel
 * byte is 0..7 and writes the EventReport into `report` (at least
 * PAVRINO_REPORT_BYTES). Returns the number of valid records.
 */
int32_t PAVRINO_CALL PavrinoWalkPage(int32_t device, const uint8_t* page, int32_t records, char* report);

/*
 * Nonzero while the caller-ID detector of `channel` (0..7) of device `device`
 * is receiving a message: one started, and neither a spacing too long for
 * either tone nor a block ending that far past the latest turning point has
 * ended it yet, so it has not been decoded.
 */
int32_t PAVRINO_CALL PavrinoCallerIdReceiving(int32_t device, int32_t channel);

#ifdef __cplusplus
}
#endif

#endif /* PAVRINO_POLL_H */
