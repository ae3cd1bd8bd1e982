// The decompression driver: records its arguments in bss and unpacks the
// payload in one call of the XZ step straight to the kernel address. Every
// failure ends in halt_with_message. Runs only after the start-up code has
// fixed up the global table.
#include "boot_driver.h"

#include "payload.h"
#include "startup_got.h"
#include "xz_step.h"

extern "C" int unpack_kernel_image(uint32_t kernel_address, uintptr_t arena_start_addr,
                                   uintptr_t arena_end_addr, uint32_t machine_number) {
    *got_pointer<uint32_t>(GOT_KERNEL_OUTPUT_ADDR) = kernel_address;
    *got_pointer<uintptr_t>(GOT_ARENA_START) = arena_start_addr;
    *got_pointer<uintptr_t>(GOT_ARENA_END) = arena_end_addr;
    *got_pointer<uint32_t>(GOT_BOOT_MACHINE_NUMBER) = machine_number;

    const auto halt = reinterpret_cast<decode_error_handler>(startup_got_base()[GOT_HALT]);
    boot_char_output("Uncompressing Velno...");

    const uint8_t* const payload = got_pointer<const uint8_t>(GOT_PAYLOAD_START);
    const uint8_t* const end = got_pointer<const uint8_t>(GOT_PAYLOAD_END);
    const uint32_t payload_len = static_cast<uint32_t>(end - payload);
    // The size word bounds the output: a stream that would write past it (over
    // whatever lies behind the kernel: the moved start-up code, its stack, the
    // device tree) stops instead, and one that ends short of it is refused.
    const uint32_t unpacked_size = payload_unpacked_size(end);
    uint8_t* const output = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(kernel_address));

    if (xz_single_call_decode(payload, payload_len, output, unpacked_size, halt) != 0) {
        halt("decompressor returned an error");
        return -1;  // only reached with a handler that returns (host tests)
    }
    boot_char_output(" done, booting the kernel.\n");
    return 0;
}
