# Boot-wrapper sources compiled into the image (paths relative to the
# repository).
set(BOOT_IMAGE_SOURCES
  boot/startup.S
  boot/handover.S
  boot/char_output.S
  boot/halt.S
  boot/startup_data.S
  boot/stack_guard.S
  boot/startup_got.cpp
  boot/driver.cpp
  boot/arena.cpp
  boot/hyp_stub.S
  boot/cpu_table.S
  boot/dt_memory_start.cpp
)
