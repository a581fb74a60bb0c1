// Device platform library: start-up, platform requests, parameter block,
// clock, board registers, IP adapters, notifications and checked memory.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status codes of the kel system functions (0 or positive: success).
#define KEL_ERR_EXCHANGE (-40001)
#define KEL_ERR_ARGUMENT (-40002)
#define KEL_ERR_QUEUES_CLOSED (-40004)
#define KEL_ERR_ADAPTER (-40005)
#define KEL_ERR_TABLE (-40006)
#define KEL_ERR_SIZE_ONLY (-40007)
#define KEL_ERR_NO_MESSAGE (-40008)
#define KEL_ERR_NOTHING_TO_SET (-40011)
#define KEL_ERR_BAD_IMAGE (-40012)
#define KEL_ERR_NO_UPDATE (-40014)
#define KEL_ERR_EPF_BUSY (-40015)
#define KEL_ERR_EPF_ENDED (-40016)
#define KEL_ERR_IP_RELOAD (-40018)
#define KEL_ERR_CORRUPT_BLOCK (-10001)

// Parameter-block tags.
#define KEL_PARAM_SRAM_BASE 3u
#define KEL_PARAM_SRAM_SIZE 4u
#define KEL_PARAM_SCM_ADDRESS_OLD 0x10001u
#define KEL_PARAM_SCM_ADDRESS 0x10002u
#define KEL_PARAM_FS_DRIVERS 0xF0100u

// What main fills in for the platform library before anything else uses it.
typedef void* KEL_QUEUE;
extern KEL_QUEUE g_kelQueueBaseReceive; /* "SYS_BaseReceive" */
extern KEL_QUEUE g_kelQueueScm;         /* "SCM_Queue" */
extern KEL_QUEUE g_kelQueueFpga;        /* "FPGA_Queue" */
extern uint32_t g_kelQueuesOpen;        /* 1 when all three are open */
extern uint64_t g_kelDebugMaskOs;       /* platform debug switches */
extern uint32_t g_kelDebugMaskSocket;
extern uint32_t g_kelDebugMaskFs;
extern uint32_t g_kelDebugMaskSys;
extern uint32_t g_kelEventMaskSys;

void kelSysInit(void);

int32_t kelSysGetParamBlock(void* buffer, uint32_t* size);
void* kelSysFindParam(const void* block, uint32_t blockSize, uint32_t tag);
int32_t kelSysGetParamString(char out[32], uint32_t tag);
uint32_t kelSysGetBoardParams(void);

// A kernel control request of the operation with its three arguments on the
// kernel link: the reply status, 1 when the exchange fails.
int32_t kelSysKernelRequest(uint32_t operation, uint32_t arg1, uint32_t arg2, uint32_t arg3);
// Waits while a drive that is still being mounted shows neither ready nor
// failed: 0, or the status of a drive whose information cannot be read.
int32_t kelSysWaitDrivesReady(void);

// Clock in microseconds since 1970-01-01T00:00:00 UTC.
int32_t kelSysGetTime(uint64_t* microseconds);
int32_t kelSysSetTime(const uint64_t* microseconds);
int32_t kelSysRtcWrite(const uint8_t* data, uint32_t length);

// Board registers: input bits 0 to 3, output bit 0 (mask 1 only, else
// KEL_ERR_ARGUMENT), the battery in tenths of a volt, a free-running 100 MHz
// tick counter and a random word; 0 when a register cannot be read.
uint32_t kelSysGetInputs(void);
int32_t kelSysSetOutputs(uint32_t mask);
int32_t kelSysClearOutputs(uint32_t mask);
int32_t kelSysGetBattery(void);
uint32_t kelSysGetTicks(void);
uint32_t kelSysGetRandom(void);
// Asks the platform to restart the board (types 2, 3 and 4 pass, any other
// is 0): the result of sending the request, 0 when it was delivered.
int32_t kelSysRestart(uint32_t type);
// Waits for the EPF event: KEL_ERR_EPF_ENDED when it came, KEL_ERR_EPF_BUSY
// while another wait is in progress, KEL_ERR_EXCHANGE when the wait failed.
int32_t kelSysEpfWait(void);

// Memory-range check: access 1 = read, 0 = read and write. 1 valid, 0 not.
#define KEL_REGION_READ 0x1u
#define KEL_REGION_WRITE 0x2u
#define KEL_REGION_EXECUTE 0x4u
typedef struct {
  uint32_t flags; /* KEL_REGION_*; 0 = free entry */
  uintptr_t start;
  uintptr_t length;
} KEL_REGION;
int _kelSysValidAddress(uintptr_t start, uintptr_t length, uint32_t access);
int32_t kelSysAddRegion(uint32_t flags, uintptr_t start, uintptr_t length);
int32_t kelSysAddRegions(const KEL_REGION* list);
int32_t kelSysResetRegions(void);

// IP adapters, exchanged with the platform byte for byte.
typedef struct {
  uint8_t address[16]; /* IPv4 in bytes 0..3, first octet first */
  uint8_t mask[16];
  uint8_t gateway[16];
  uint32_t flags; /* KEL_IP_FLAG_ENABLED, KEL_IP_TYPE_IPV4 (IPv4 settings), KEL_IP_FLAG_ETHERNET, KEL_IP_FLAG_LINK */
} KEL_IP_PARAMS;
#define KEL_IP_TYPE_IPV4 2u
#define KEL_IP_FLAG_ENABLED 0x1u
#define KEL_IP_FLAG_ETHERNET 0x100000u
#define KEL_IP_FLAG_LINK 0x80000000u

typedef struct {
  uint32_t type; /* 1 IPv4, 2 IPv6 */
  uint32_t unused;
  uint8_t address[16];
} KEL_DNS_ADDRESS;

int32_t kelSysIPGetNum(void);
int32_t kelSysIPGetParams(uint32_t adapter, uint32_t type, KEL_IP_PARAMS* params);
int32_t kelSysIPSetParams(uint32_t adapter, uint32_t type, const KEL_IP_PARAMS* params);
int32_t kelSysIPGetMAC(uint32_t adapter, uint8_t mac[6]);
int32_t kelSysIPSetDNS(uint32_t index, KEL_DNS_ADDRESS* dns);
int32_t kelSysIPGetDNS(uint32_t index, KEL_DNS_ADDRESS* dns);
int32_t kelSysSetNotify(uint32_t flags);
// Waits up to timeoutMs (0: not at all) for platform notifications of the
// mask (bits of KEL_NOTIFY_MASK only); *received holds the ones that came.
int32_t kelSysGetNotify(uint32_t mask, uint32_t* received, uint32_t timeoutMs);

// Platform notification bits.
#define KEL_NOTIFY_MEMORY_CORRUPTION 0x4u
#define KEL_NOTIFY_DNS_CHANGED 0x1000u
#define KEL_NOTIFY_MASK 0x1077u

// Platform debug output (a printf-like line to the platform's debug text).
void kelSysDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Checked allocation of the platform library.
void* kel_malloc(uint32_t size);
int32_t kel_free(void* data);
uint32_t kelSysGetAllocated(void);

// Raw Ethernet driver table (no drivers on this device).
typedef struct {
  int32_t (*start)(void);
} KEL_STANDARD_IO_DRIVER;
extern const KEL_STANDARD_IO_DRIVER StandardIODevice[];

#ifdef __cplusplus
}
#endif
