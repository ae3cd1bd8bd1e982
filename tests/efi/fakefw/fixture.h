// A test fixture with a fresh fake firmware whose system table the stub sees
// through system_table_ptr. At the end of each test the fake's pool fences are
// checked and every misuse it recorded fails the test.
#pragma once

#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "uefi_services.h"

class fake_firmware_test : public ::testing::Test {
protected:
    void SetUp() override { system_table_ptr = fw.system_table(); }
    void TearDown() override {
        fw.check_pool_fences();
        for (const std::string& v : fw.violations()) {
            ADD_FAILURE() << "firmware misuse: " << v;
        }
        system_table_ptr = nullptr;
    }
    EFI_BOOT_SERVICES* bs() { return fw.boot_services(); }
    EFI_RUNTIME_SERVICES* rt() { return fw.runtime_services(); }

    fakefw::fake_firmware fw;
};
