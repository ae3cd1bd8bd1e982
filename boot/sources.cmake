# Boot-wrapper sources compiled into the image (paths relative to the
# repository). interim_stubs.S stands in for the HYP stub and the processor
# table, interim_dt_pick.S for the device-tree memory start, until those
# are in.
set(BOOT_IMAGE_SOURCES
  boot/startup.S
  boot/handover.S
  boot/halt.S
  boot/startup_data.S
  boot/startup_got.cpp
  boot/driver.cpp
  boot/arena.cpp
  boot/uefi_entry_interim.cpp
  boot/interim_stubs.S
  boot/interim_dt_pick.S
)
