/* The public header compiles as C, and its structures have the layout hosts
 * rely on. Checked at compile time. */
#include <stddef.h>

#include "corvane.h"

_Static_assert(sizeof(LibraryBuffer) == 24, "LibraryBuffer is capacity, len, data");
_Static_assert(offsetof(LibraryBuffer, capacity) == 0, "capacity first");
_Static_assert(offsetof(LibraryBuffer, len) == 8, "len second");
_Static_assert(offsetof(LibraryBuffer, data) == 16, "data third");
_Static_assert(sizeof(ForeignBytes) == 16 && offsetof(ForeignBytes, data) == 8, "ForeignBytes is len, data");
_Static_assert(offsetof(CallStatus, code) == 0 && offsetof(CallStatus, error_buf) == 8,
               "CallStatus is code, error_buf");
_Static_assert(sizeof(BindingsSlot) == 8, "a slot is 8 bytes");
