// The platform's raw Ethernet driver interface ("StandardIODevice"): drivers
// of the I/O-device interface that send and receive whole Ethernet frames.
// The platform lists its drivers as a table of start routines; on this
// device the table is empty, so no raw adapter is ever driven.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KEL_ETH_DRIVER_NAME "StandardIODevice"

// Activity states of a device (activity); any other non-zero state is a
// fault.
#define KEL_ETH_ACTIVITY_DONE 0
#define KEL_ETH_ACTIVITY_NO_DATA 59
#define KEL_ETH_ACTIVITY_IDLE 76

// One buffer of a frame to send.
#define KEL_ETH_BUFFER_WHOLE_FRAME 129u  // first and last buffer of the frame
typedef struct {
  uint32_t flags;
  const void* data;
  uint32_t length;
  uint32_t reserved;
} KEL_ETH_BUFFER;

// The location word of a device: bus in bits 8..15, device in bits 3..7,
// function in bits 0..2.
#define KEL_ETH_LOCATION_BUS(location) (((location) >> 8) & 0xFFu)
#define KEL_ETH_LOCATION_DEVICE(location) (((location) >> 3) & 0x1Fu)
#define KEL_ETH_LOCATION_FUNCTION(location) ((location)&0x7u)

// Called by the driver in its own context for every frame received into a
// registered buffer; the buffer is the driver's until it is registered again.
typedef void (*KEL_ETH_RECEIVE)(void* context, uint32_t packetIndex, uint32_t length);

// A driver: its name and operations. Every operation answers 0 on success.
typedef struct KEL_ETH_DRIVER_S {
  const char* name;
  int32_t (*openDevice)(int32_t deviceIndex, void** device, uint32_t* location);
  int32_t (*closeDevice)(void* device);
  int32_t (*readMac)(void* device, uint8_t mac[6]);
  int32_t (*connectActivity)(void* device, KEL_ETH_RECEIVE receive, void* context);
  int32_t (*enable)(void* device);
  int32_t (*enableReceiver)(void* device);
  int32_t (*readStatus)(void* device, uint32_t* status);
  int32_t (*registerReceiveBuffer)(void* device, uint32_t packetIndex, void* buffer, uint32_t size);
  int32_t (*activity)(void* device);  // KEL_ETH_ACTIVITY_*
  int32_t (*poll)(void* device);
  int32_t (*prepareTransmit)(void* device);
  int32_t (*send)(void* device, const KEL_ETH_BUFFER* buffers, uint32_t count);
} KEL_ETH_DRIVER;

// Fills the driver record; 0 when the driver is ready.
typedef int32_t (*KEL_ETH_DRIVER_START)(KEL_ETH_DRIVER* driver);

// The platform's table of driver start routines and its length.
const KEL_ETH_DRIVER_START* kelEthDriverStarts(uint32_t* count);

#ifdef __cplusplus
}
#endif
