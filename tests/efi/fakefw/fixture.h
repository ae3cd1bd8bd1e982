// The fixture of every test against the fake firmware: a fresh fake per case
// (restartable with other options), whose system table the stub sees through
// system_table_ptr, and a ledger check when the case ends or the fake is
// replaced: the fake saw no misuse (double frees, unknown pointers, broken
// pool fences, services after the exit), and the only pool blocks and pages
// still allocated are those the fake held at its start and those the case
// declared it keeps on purpose (keep_pool, keep_pages). A suite whose cases
// hand their memory on and account for it themselves (the boot sequence
// gives the kernel what it allocated) calls allow_leftovers(): only misuse
// is then checked.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "uefi_services.h"

class fake_firmware_test : public ::testing::Test {
protected:
    void SetUp() override { start_firmware(); }
    void TearDown() override { finish_firmware(); }

    // Replaces the fake with a new one (after checking the old one's ledger).
    void start_firmware(const fakefw::options& opts = fakefw::options()) {
        finish_firmware();
        fw_.emplace(opts);
        system_table_ptr = fw_->system_table();
        start_pages_ = allocated_page_set();
        start_pool_.clear();
        for (const fakefw::pool_block& b : fw_->pool_blocks()) start_pool_.insert(b.address);
        kept_pool_.clear();
        kept_pages_.clear();
    }

    void finish_firmware() {
        if (!fw_) return;
        check_ledger();
        fw_.reset();
        system_table_ptr = nullptr;
    }

    fakefw::fake_firmware& fw() { return *fw_; }
    const fakefw::fake_firmware& fw() const { return *fw_; }
    EFI_BOOT_SERVICES* bs() { return fw_->boot_services(); }
    EFI_RUNTIME_SERVICES* rt() { return fw_->runtime_services(); }

    // The case expects this pool block, or these pages, to stay allocated.
    void keep_pool(const void* block) { kept_pool_.insert(reinterpret_cast<uintptr_t>(block)); }
    void keep_pages(uint64_t address, uint64_t pages) {
        for (uint64_t i = 0; i < pages; ++i) kept_pages_.insert(address + i * EFI_PAGE_SIZE);
    }
    void forget_pool(const void* block) { kept_pool_.erase(reinterpret_cast<uintptr_t>(block)); }

    void allow_leftovers() { leftovers_allowed_ = true; }

    // Gives back what the case kept, through the fake, so that the next
    // check starts clean (used by cases that run several sub-cases).
    void release_kept() {
        for (uintptr_t a : kept_pool_) fw_->boot_services()->FreePool(reinterpret_cast<void*>(a));
        for (uint64_t p : kept_pages_) fw_->boot_services()->FreePages(p, 1);
        kept_pool_.clear();
        kept_pages_.clear();
    }

    // Services in the order the firmware saw them, for order checks.
    std::vector<fakefw::svc> call_sequence() const {
        std::vector<fakefw::svc> out;
        for (const fakefw::call& c : fw_->calls()) out.push_back(c.service);
        return out;
    }

    // Index in the call log of the nth call of s, or -1.
    int call_index(fakefw::svc s, unsigned nth) const {
        const std::vector<fakefw::call>& log = fw_->calls();
        for (size_t i = 0; i < log.size(); ++i) {
            if (log[i].service == s && log[i].nth == nth) return static_cast<int>(i);
        }
        return -1;
    }

private:
    void check_ledger() {
        fw_->check_pool_fences();
        for (const std::string& v : fw_->violations()) ADD_FAILURE() << "firmware misuse: " << v;
        if (leftovers_allowed_) return;
        std::set<uintptr_t> live;
        for (const fakefw::pool_block& b : fw_->pool_blocks()) {
            if (!start_pool_.count(b.address)) live.insert(b.address);
        }
        for (uintptr_t a : live) {
            if (!kept_pool_.count(a)) {
                const fakefw::pool_block* b = fw_->find_pool_block(reinterpret_cast<void*>(a));
                ADD_FAILURE() << "pool block leaked: 0x" << std::hex << a << std::dec << " of "
                              << (b ? b->size : 0) << " bytes";
            }
        }
        for (uintptr_t a : kept_pool_) {
            if (!live.count(a)) ADD_FAILURE() << "kept pool block 0x" << std::hex << a << " was freed";
        }
        std::set<uint64_t> pages = allocated_page_set();
        for (uint64_t p : pages) {
            if (!start_pages_.count(p) && !kept_pages_.count(p)) {
                ADD_FAILURE() << "page leaked: 0x" << std::hex << p;
                break;
            }
        }
        for (uint64_t p : kept_pages_) {
            if (!pages.count(p)) {
                ADD_FAILURE() << "kept page 0x" << std::hex << p << " is not allocated";
                break;
            }
        }
    }

    std::set<uint64_t> allocated_page_set() const {
        std::set<uint64_t> s;
        for (const fakefw::page_range& r : fw_->allocated_pages()) {
            for (uint64_t i = 0; i < r.pages; ++i) s.insert(r.address + i * EFI_PAGE_SIZE);
        }
        return s;
    }

    std::optional<fakefw::fake_firmware> fw_;
    std::set<uint64_t> start_pages_;
    std::set<uintptr_t> start_pool_;
    std::set<uintptr_t> kept_pool_;
    std::set<uint64_t> kept_pages_;
    bool leftovers_allowed_ = false;
};
