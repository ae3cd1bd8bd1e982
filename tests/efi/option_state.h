// The stub's option variables and message threshold back at their start
// values, between test cases that run the option parser.
#pragma once

#include "cmdline.h"
#include "console.h"
#include "video.h"

inline void reset_option_state() {
    log_threshold = 7;
    flag_nokaslr = 1;
    flag_cleared_by_efi = 0;
    flag_noinitrd = 0;
    flag_nochunk = 0;
    flag_novamap = 0;
    flag_pci_dma_off = 0;
    video_mode_request = video_request{};
}
