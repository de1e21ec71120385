/*
 * PavrinoDevice: driver library for the 8-channel telephone-line monitoring
 * device. A host opens up to eight devices by path and polls them; each poll
 * reads one DataPage of line audio and returns what the ring, 450 Hz tone,
 * DTMF and caller-ID detectors found, as one EventReport text.
 *
 * Everything runs on the caller's thread, one call at a time. No operation
 * checks its arguments: the buffer sizes and device indices below are limits
 * the caller must respect. The library allocates nothing.
 *
 * PavrinoVersion.h, included here, gives the version this header belongs to:
 * PAVRINO_VERSION_MAJOR, _MINOR, _PATCH and the text PAVRINO_VERSION_TEXT.
 */
#ifndef PAVRINO_DEVICE_H
#define PAVRINO_DEVICE_H

#include <stdint.h>

#include <pavrino/PavrinoVersion.h>

#if defined(_WIN32)
/* Exports are named by the module-definition file. */
#define PAVRINO_API
#elif defined(PAVRINO_BUILDING_LIBRARY)
#define PAVRINO_API __attribute__((visibility("default")))
#else
#define PAVRINO_API
#endif

/*
 * The five operations use the C calling convention, spelled out so that a
 * host compiled with another default (MSVC's /Gz, stdcall) still calls and
 * links them as the DLL exports them: PavrinoInit, not _PavrinoInit@4.
 * From C#: [DllImport("PavrinoDevice.dll", CallingConvention = CallingConvention.Cdecl)].
 */
#if defined(_WIN32)
#define PAVRINO_CALL __cdecl
#else
#define PAVRINO_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer sizes the caller provides, in bytes. */
#define PAVRINO_STATUS_PAGE_BYTES 512    /* PavrinoReadStatus */
#define PAVRINO_DATA_PAGE_BYTES 16384    /* PavrinoReadData: 256 records of 64 bytes */
#define PAVRINO_REPORT_BYTES 59137       /* PavrinoReadData: longest EventReport with its NUL */
#define PAVRINO_MAX_DEVICES 8            /* devices open at once */

/*
 * The DataPage's layout. Record i starts at byte PAVRINO_RECORD_BYTES * i:
 * its channel byte (0..7 valid, anything else makes the record invalid), its
 * gate byte, then PAVRINO_BLOCK_SAMPLES unsigned samples at 16000 per second,
 * 128 being the zero level. A report's longest entries per record, ring 6,
 * tone 13, DTMF 14 and caller ID 198 characters, and the NUL give
 * PAVRINO_REPORT_BYTES = 256 * 231 + 1.
 */
#define PAVRINO_PAGE_RECORDS 256         /* DataRecords per DataPage */
#define PAVRINO_RECORD_BYTES 64          /* channel byte, gate byte, samples */
#define PAVRINO_BLOCK_SAMPLES 62         /* samples per record, 3.875 ms */
#define PAVRINO_CHANNELS 8               /* line channels per device */

/*
 * Opens the device at `path` (passed unchanged to the platform's open,
 * read-only, never created) and resets every detector on all 64 channels,
 * also those of devices already open. Prints "<path> opened. fd = <n>." or
 * "failed to open <path>!!!" on standard output.
 * Returns the device index 0..7, or -1 when the open failed (on POSIX also
 * for a directory, FIFO or socket) or eight devices are already open; then
 * the new handle is closed again and no detector is reset.
 */
PAVRINO_API int32_t PAVRINO_CALL PavrinoInit(const char* path);

/*
 * Closes the device. `device` must be an index PavrinoInit returned and not
 * closed since. Frees the entry whatever happens; resets no detector.
 * Returns nonzero on success, 0 when the platform's close failed.
 */
PAVRINO_API int32_t PAVRINO_CALL PavrinoClose(int32_t device);

/*
 * Reads the device's 512-byte StatusPage into `status` (at least
 * PAVRINO_STATUS_PAGE_BYTES writable bytes), uninterpreted.
 * Returns nonzero only when all 512 bytes were read.
 */
PAVRINO_API int32_t PAVRINO_CALL PavrinoReadStatus(int32_t device, uint8_t* status);

/*
 * Sets the volume of channels 0..7 from `volumes` (eight bytes, channel 0
 * first) by issuing one VolumeCommand read per channel, in channel order.
 * All eight commands are issued; returns nonzero only when all eight reached
 * the device in full.
 */
PAVRINO_API int32_t PAVRINO_CALL PavrinoSetVolumes(int32_t device, const uint8_t* volumes);

/*
 * Polls the device once: reads one DataPage into `page` (at least
 * PAVRINO_DATA_PAGE_BYTES), runs the four detectors over every record whose
 * channel byte is 0..7 and writes the EventReport into `report` (at least
 * PAVRINO_REPORT_BYTES): entries ".<channel><code><value>", code 3 ring count,
 * 4 tone power, 2 DTMF digit and hold count, 1 caller-ID text.
 * Returns the number of valid records walked (0..256), or -1 when the page
 * could not be read (the report is then empty and no detector is fed).
 */
PAVRINO_API int32_t PAVRINO_CALL PavrinoReadData(int32_t device, uint8_t* page, char* report);

/* The operations' types, for hosts that load the library at run time. */
typedef int32_t(PAVRINO_CALL* PavrinoInitFn)(const char* path);
typedef int32_t(PAVRINO_CALL* PavrinoCloseFn)(int32_t device);
typedef int32_t(PAVRINO_CALL* PavrinoReadStatusFn)(int32_t device, uint8_t* status);
typedef int32_t(PAVRINO_CALL* PavrinoSetVolumesFn)(int32_t device, const uint8_t* volumes);
typedef int32_t(PAVRINO_CALL* PavrinoReadDataFn)(int32_t device, uint8_t* page, char* report);

#ifdef __cplusplus
}
#endif

#endif /* PAVRINO_DEVICE_H */
