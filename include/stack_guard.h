// The device-tree library's stack-protected functions read __stack_chk_guard
// through a .got slot that the linker fills with the guard's link address,
// which is wrong wherever the image does not run at 0. fix_stack_guard_slot
// stores the guard's run-time address into that slot (found relative to the
// program counter; no stack, no global table; changes r0-r2 only). It is an
// assignment, so calling it again is harmless. Both live in boot/stack_guard.S.
//
// The boot-loader road calls it before the first device-tree call and again
// after the table fix-up. Code that calls the library on the UEFI road must
// call it first, before its first libfdt call.
#pragma once

extern "C" void fix_stack_guard_slot();
