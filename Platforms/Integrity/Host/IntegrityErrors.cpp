// Texts of the kernel stand-in's error codes.
#include "INTEGRITY.h"

extern "C" {

// The result is a string literal: callers may keep the pointer and must not free it.
const char* ErrorText(Error error) {
  switch (error) {
    case Success:
      return "success";
    case Failure:
      return "failure";
    case ArgumentError:
      return "invalid argument";
    case IllegalObject:
      return "illegal object";
    case PermissionDenied:
      return "permission denied";
    case NotEnoughMemory:
      return "not enough memory";
    case TimedOut:
      return "timed out";
    case ResourceNotAvailable:
      return "no such object";
    // Error is a plain int, so other values can arrive; 7, for example, ends here.
    default:
      return "unknown error";
  }
}

}  // extern "C"
