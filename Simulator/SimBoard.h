// The simulated controller board: the platform firmware's services (service
// and kernel links, platform clock, debug text, I2C bus), the GPIO registers
// and the battery-backed SRAM, offered to the runtime as kernel resources.
#pragma once

#include <stdint.h>

#include <string>

// Claims the device directory for this process for as long as it lives, so
// that a second runtime on the same directory (which would share its files)
// is refused. Empty when claimed, else why not.
std::string SimBoardClaimDevice();

// Registers the board's resources with the kernel stand-in. Called by the
// resource manager on the first request; state lives in the device directory.
void SimBoardAttach();

// Fixed place of the SRAM in the address space (below 4 GiB, as the
// platform's parameter block carries it in 32 bits).
constexpr uintptr_t kSimSramBase = 0x20000000u;
constexpr uint32_t kSimSramSize = 512u * 1024u;

// Test and control access to the board's state.
uint32_t SimBoardRaisedByRuntime();            // notification bits the runtime raised
std::string SimBoardRtcImage();                // last image written to the RTC chip (16 bytes)
void SimBoardSetInputs(uint32_t bits);         // the board's input bits (switch, eject button, ...)
uint32_t SimBoardOutputs();                    // the output bits the runtime set (run LED)
void SimBoardSetBattery(uint32_t millivolts);  // the battery voltage
// Address and mask (network order, 0 = none) of adapter 0..2 ("et0".."et2")
// as the stack lists them; the saved settings stay as they are.
void SimBoardSetAdapter(uint32_t adapter, uint32_t address, uint32_t mask);
void SimBoardNotify(uint32_t bits);  // platform notifications towards the runtime
void SimBoardRaiseEpf();             // one EPF event
void SimBoardSetDriveState(uint32_t drive, uint32_t flags, uint32_t state);  // drive 1 or 2

// Control requests that reached the board's kernel service.
struct SimBoardKernelRequests {
  uint32_t restarts;
  uint32_t lastRestartType;
  uint32_t ipReloads;
  uint32_t others;
};
SimBoardKernelRequests SimBoardKernel();
